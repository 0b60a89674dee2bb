// SPDX-License-Identifier: MIT
// tolvex-callwatch against the private sound server, driven as the parent
// does: read its event lines, close its standard input, check the exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/PulseServer.h"

namespace tolvex {
namespace {

using test::ChildProcess;
using test::findProgram;
using test::PulseServer;
using namespace std::chrono_literals;
using Apps = std::vector<std::string>;

class CallwatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PulseServer::instance(); }

  static std::unique_ptr<ChildProcess> startCallwatch(const std::map<std::string, std::string>& env = {}) {
    return std::make_unique<ChildProcess>(TOLVEX_CALLWATCH_BIN, std::vector<std::string>{}, env);
  }

  // parec recording device to /dev/null as application appId.
  static std::unique_ptr<ChildProcess> record(const std::string& device, const std::string& appId) {
    return std::make_unique<ChildProcess>(
        findProgram("parec"),
        std::vector<std::string>{"--device=" + device, "--property=application.id=" + appId, "/dev/null"});
  }

  // The next event line, which must be a "mic" event with exactly the keys "event" and "apps".
  static std::optional<Apps> nextMicEvent(ChildProcess& callwatch, std::chrono::milliseconds deadline = 30s) {
    const auto line = callwatch.readLine(deadline);
    if (!line) {
      ADD_FAILURE() << "no event line; stderr: " << callwatch.stderrText();
      return std::nullopt;
    }
    const auto event = nlohmann::json::parse(*line);
    EXPECT_EQ(event.size(), 2u) << *line;
    EXPECT_EQ(event.value("event", ""), "mic") << *line;
    if (!event.contains("apps") || !event["apps"].is_array()) {
      ADD_FAILURE() << "no apps array: " << *line;
      return std::nullopt;
    }
    return event["apps"].get<Apps>();
  }

  // Waits until the server lists count record streams of application appId.
  static bool waitForStreams(const std::string& appId, int count, std::chrono::milliseconds deadline = 20s) {
    const std::string needle = "application.id = \"" + appId + "\"";
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const std::string listing = PulseServer::instance().pactl({"list", "source-outputs"});
      int found = 0;
      for (auto at = listing.find(needle); at != std::string::npos; at = listing.find(needle, at + 1)) ++found;
      if (found == count) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  static void expectExit(ChildProcess& child, int expected) {
    const auto status = child.wait(30s);
    ASSERT_TRUE(status) << "still running";
    ASSERT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), expected);
  }
};

TEST_F(CallwatchTest, StartsWithTheEmptyListAndEndsWhenItsInputCloses) {
  auto callwatch = startCallwatch();
  const auto line = callwatch->readLine(30s);
  ASSERT_TRUE(line) << callwatch->stderrText();
  EXPECT_EQ(*line, R"({"event":"mic","apps":[]})");

  callwatch->closeStdin();
  expectExit(*callwatch, 0);
  EXPECT_TRUE(callwatch->readAllLines(5s).empty());
  EXPECT_EQ(callwatch->stderrText(), "");
}

TEST_F(CallwatchTest, ReportsMicrophoneUsersAsTheyComeAndGo) {
  auto callwatch = startCallwatch();
  ASSERT_EQ(nextMicEvent(*callwatch), Apps{});

  auto caller = record(PulseServer::kMic, "org.example.Caller");
  ASSERT_EQ(nextMicEvent(*callwatch), Apps{"org.example.Caller"});

  // A second process of the same app, and an app recording the speakers'
  // monitor: neither changes the list, so neither sends an event. The next
  // event proves it: it comes straight after, with a third app added.
  auto secondCaller = record(PulseServer::kMic, "org.example.Caller");
  auto monitorRecorder = record(std::string(PulseServer::kSpeakers) + ".monitor", "org.example.Recorder");
  ASSERT_TRUE(waitForStreams("org.example.Caller", 2));
  ASSERT_TRUE(waitForStreams("org.example.Recorder", 1));
  auto other = record(PulseServer::kMic, "com.example.Other");
  ASSERT_EQ(nextMicEvent(*callwatch), (Apps{"com.example.Other", "org.example.Caller"}));

  other.reset();
  ASSERT_EQ(nextMicEvent(*callwatch), Apps{"org.example.Caller"});
  caller.reset();
  secondCaller.reset();
  // Every event on the way out lists only apps that were recording; the last one is empty.
  for (;;) {
    const auto apps = nextMicEvent(*callwatch);
    ASSERT_TRUE(apps);
    if (apps->empty()) break;
    EXPECT_EQ(*apps, Apps{"org.example.Caller"});
  }

  // Closing stdin ends it also while the mic is (again) in use.
  auto again = record(PulseServer::kMic, "org.example.Caller");
  ASSERT_EQ(nextMicEvent(*callwatch), Apps{"org.example.Caller"});
  callwatch->closeStdin();
  expectExit(*callwatch, 0);
  EXPECT_EQ(callwatch->stderrText(), "");
}

TEST_F(CallwatchTest, KeepsReportingAfterTheSoundServerCrashedAndCameBack) {
  auto callwatch = startCallwatch();
  ASSERT_EQ(nextMicEvent(*callwatch), Apps{});

  PulseServer::instance().killServer();
  PulseServer::instance().restart();
  auto caller = record(PulseServer::kMic, "org.example.Caller");
  // The call watch reconnects by itself. The private server's start-up check
  // records the microphone for a moment (parec, which shows as "pacat"), and a
  // watch that is back quickly may see it: a real capture, reported as such.
  std::optional<Apps> apps;
  while ((apps = nextMicEvent(*callwatch, 60s)) && *apps != Apps{"org.example.Caller"}) {
    ASSERT_TRUE(*apps == Apps{} || *apps == Apps{"pacat"}) << testing::PrintToString(*apps);
  }
  ASSERT_EQ(apps, Apps{"org.example.Caller"});
  caller.reset();
  ASSERT_EQ(nextMicEvent(*callwatch), Apps{});

  callwatch->closeStdin();
  expectExit(*callwatch, 0);
  EXPECT_EQ(callwatch->stderrText(), "");
}

TEST_F(CallwatchTest, WithoutASoundServerItSaysSoOnceAndExitsWithOne) {
  auto callwatch = startCallwatch({{"PULSE_SERVER", "unix:" + PulseServer::instance().dir() + "/no-such-socket"}});
  const auto lines = callwatch->readAllLines(30s);
  expectExit(*callwatch, 1);
  ASSERT_EQ(lines.size(), 1u);
  const auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event, nlohmann::json::parse(
                       R"({"event":"error","message":"This Mac cannot say which app is using the microphone."})"));
  EXPECT_EQ(callwatch->stderrText(), "");
}

}  // namespace
}  // namespace tolvex
