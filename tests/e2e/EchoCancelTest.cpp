// SPDX-License-Identifier: MIT
// Echo cancellation through the real capture program on the private sound
// server: a laptop-speakers scene (scripts/echo-scene.sh, real speech) plays
// the far end into the output and its room echo plus the near-end voice
// into the microphone while a meeting is recorded with "echoCancel".
//
// Both play as one stereo stream into a two-channel output ("room"): its
// left channel is the far end, the first channel the system-audio tap keeps;
// its right channel is what the microphone hears, through a source made of
// that channel alone. Two separate players would drift apart whenever a busy
// machine starves one of them, which no real room does.
//
// The channel files are kept (hard links, the writer finishes them in place)
// so the same recording is also salvaged with and without the option: that
// gives the uncancelled merge to measure against, sample for sample.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/EventWait.h"
#include "support/PulseServer.h"
#include "support/TestAudio.h"

namespace tolvex::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::optional<json> waitForEvent(ChildProcess& child, const std::string& kind, std::chrono::milliseconds deadline) {
  return tolvex::test::waitForEvent(child, kind, nullptr, deadline);
}

std::string bytesOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Stretch {
  std::string kind;  // far, near, double
  double start = 0;
  double end = 0;
};

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to && i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

// 10 ms frame energies: enough to place a scene on a recording's timeline.
std::vector<double> envelope(const std::vector<float>& x, std::size_t frame) {
  std::vector<double> out(x.size() / frame);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::sqrt(energy(x, i * frame, (i + 1) * frame) / frame);
  return out;
}

// Where the scene's far end starts in the recorded system channel, in seconds.
double sceneOffset(const std::vector<float>& farAt48k, const std::vector<float>& recordedAt16k) {
  const std::vector<double> scene = envelope(farAt48k, 480);
  const std::vector<double> recorded = envelope(recordedAt16k, 160);
  double best = -1.0;
  std::size_t bestShift = 0;
  for (std::size_t shift = 0; shift + scene.size() / 2 < recorded.size(); ++shift) {
    double sum = 0.0;
    for (std::size_t i = 0; i < scene.size() && i + shift < recorded.size(); ++i) sum += scene[i] * recorded[i + shift];
    if (sum > best) {
      best = sum;
      bestShift = shift;
    }
  }
  return static_cast<double>(bestShift) * 0.01;
}

class EchoCancelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PulseServer::instance();
    scene_ = new TempDir;
    ChildProcess make("/bin/bash",
                      {std::string(TOLVEX_SOURCE_DIR) + "/scripts/echo-scene.sh", scene_->path().string()});
    make.closeStdin();
    const auto status = make.wait(180s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << make.stderrText();
  }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }

  static std::vector<Stretch> stretches() {
    std::ifstream in(scene_->path() / "stretches.txt");
    std::vector<Stretch> out;
    Stretch s;
    while (in >> s.kind >> s.start >> s.end) out.push_back(s);
    return out;
  }

  static TempDir* scene_;
  TempDir dir;
};
TempDir* EchoCancelTest::scene_ = nullptr;

TEST_F(EchoCancelTest, SpeakersSceneLosesTheFarEndAndKeepsTheNearEnd) {
  auto& server = PulseServer::instance();
  const PcmFile far = readPcmFile(scene_->path() / "far.wav");
  const PcmFile mic = readPcmFile(scene_->path() / "mic.wav");
  const PcmFile near = readPcmFile(scene_->path() / "near.wav");

  // Like real speakers, the output reports its timing to within a
  // millisecond or so: no rewinds, and a keep-alive stream with a short buffer
  // so it renders in small steps (a null sink rendering in 20 ms steps dates
  // its monitor's audio several ms apart from one timing figure to the next).
  const std::vector<std::uint32_t> modules = {
      server.isPipeWire() ? server.addNullSink("room", 2)
                          : server.loadModule("module-null-sink", "sink_name=room channels=2 rate=48000 norewinds=1"),
      server.loadModule("module-remap-source",
                        "source_name=roommic master=room.monitor master_channel_map=front-right channel_map=mono")};
  server.setDefaultSink("room");
  server.setDefaultSource("roommic");
  struct Restore {
    PulseServer& server;
    const std::vector<std::uint32_t>& modules;
    ~Restore() {
      server.setDefaultSink(PulseServer::kSpeakers);
      server.setDefaultSource(PulseServer::kMic);
      server.unloadModules(modules);
    }
  } restore{server, modules};
  std::vector<float> scene(2 * far.planes[0].size());
  for (std::size_t i = 0; i < far.planes[0].size(); ++i) {
    scene[2 * i] = far.planes[0][i];
    scene[2 * i + 1] = i < mic.planes[0].size() ? mic.planes[0][i] : 0.0f;
  }

  const auto keepAlive = server.play("room", std::vector<float>(48000 * 2 * 120, 0.0f), 2, 48000, 5);

  ChildProcess capture(TOLVEX_CAPTURE_BIN, {}, server.environment());
  ASSERT_TRUE(waitForEvent(capture, "ready", 30s));
  capture.writeLine(
      json{{"cmd", "start"}, {"dir", dir.path().string()}, {"meetingId", "m"}, {"echoCancel", true}}.dump());
  ASSERT_TRUE(waitForEvent(capture, "started", 60s)) << capture.stderrText();
  ASSERT_TRUE(server.play("room", scene, 2)->waitUntilPlayed(120s));
  // The same channel files, kept for the salvages below.
  for (const char* copy : {"on", "absent", "false", "text"}) {
    std::filesystem::create_directory(dir / copy);
    for (const char* tail : {"-mic.caf", "-system.caf"}) {
      ASSERT_EQ(::link((dir / ("m" + std::string(tail))).c_str(), (dir / copy / ("m" + std::string(tail))).c_str()), 0);
    }
  }
  capture.writeLine(R"({"cmd":"stop"})");
  const auto stopped = waitForEvent(capture, "stopped", 180s);
  ASSERT_TRUE(stopped) << capture.stderrText();

  // Salvages of the same files: with the option, without it, and with values
  // that are not true.
  const std::vector<std::pair<std::string, json>> salvages = {
      {"on", true}, {"absent", nullptr}, {"false", false}, {"text", "true"}};
  for (const auto& [copy, value] : salvages) {
    json line{{"cmd", "salvage"}, {"dir", (dir / copy).string()}, {"meetingId", "m"}};
    if (!value.is_null()) line["echoCancel"] = value;
    capture.writeLine(line.dump());
    ASSERT_TRUE(waitForEvent(capture, "salvaged", 180s)) << copy << ": " << capture.stderrText();
  }
  capture.writeLine(R"({"cmd":"quit"})");
  ASSERT_TRUE(capture.wait(30s));
  const std::string log = capture.stderrText();

  // Salvage with the option gives exactly the stop's WAV; anything but true
  // gives today's merge, the same whatever the value.
  const std::string cancelledBytes = bytesOf(dir / "m.wav");
  EXPECT_EQ(bytesOf(dir / "on" / "m.wav"), cancelledBytes);
  const std::string plainBytes = bytesOf(dir / "absent" / "m.wav");
  EXPECT_EQ(bytesOf(dir / "false" / "m.wav"), plainBytes);
  EXPECT_EQ(bytesOf(dir / "text" / "m.wav"), plainBytes);
  EXPECT_NE(plainBytes, cancelledBytes);
  // One line per merge with the option: the stop's and the salvage's.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("[capture] Echo cancellation: far end reduced by ", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << log;

  const PcmFile cancelled = readPcmFile(dir / "m.wav");
  const PcmFile plain = readPcmFile(dir / "absent" / "m.wav");
  ASSERT_EQ(cancelled.channels, 2u);
  ASSERT_EQ(cancelled.frames(), plain.frames());
  // The system channel is never touched.
  EXPECT_EQ(cancelled.planes[1], plain.planes[1]);

  // Stretches of the scene on the recording's timeline, kept clear of their
  // edges.
  const double offset = sceneOffset(far.planes[0], cancelled.planes[1]);
  const auto span = [&](const Stretch& s) {
    return std::pair<std::size_t, std::size_t>(static_cast<std::size_t>((offset + s.start + 0.25) * 16000),
                                               static_cast<std::size_t>((offset + s.end - 0.25) * 16000));
  };
  const std::vector<float>& left = cancelled.planes[0];
  const std::vector<float>& before = plain.planes[0];
  // Echo reduction in half-second windows where only the far end speaks. A
  // starved player or a dropped server block on a busy machine throws the
  // filter off for a moment, so the windows' median is what is judged.
  std::vector<double> farWindows;
  std::vector<double> firstStretch;
  int nearStretches = 0, doubleStretches = 0;
  for (const Stretch& s : stretches()) {
    const auto [from, to] = span(s);
    if (to <= from + 1600) continue;
    if (s.kind == "far") {
      for (std::size_t w = from; w + 8000 <= to; w += 8000) {
        const double reduction =
            10 * std::log10(energy(before, w, w + 8000) / std::max(energy(left, w, w + 8000), 1e-20));
        farWindows.push_back(reduction);
        if (s.start < 1.0) firstStretch.push_back(reduction);
      }
    } else if (s.kind == "near") {
      // The near end alone: as loud as without cancellation.
      ++nearStretches;
      EXPECT_NEAR(10 * std::log10(energy(left, from, to) / energy(before, from, to)), 0.0, 1.0) << s.start;
    } else {
      // Double talk: the near voice stays; the far end's echo goes.
      ++doubleStretches;
      // What of the microphone's energy there is the near voice, from the scene's own files.
      const auto a = static_cast<std::size_t>((s.start + 0.25) * 48000),
                 b = static_cast<std::size_t>((s.end - 0.25) * 48000);
      const double nearOnly = energy(before, from, to) * energy(near.planes[0], a, b) / energy(mic.planes[0], a, b);
      EXPECT_NEAR(10 * std::log10(energy(left, from, to) / nearOnly), 0.0, 3.0) << s.start;
    }
  }
  EXPECT_EQ(nearStretches, 2);
  EXPECT_EQ(doubleStretches, 1);
  std::string windows;
  for (const double w : farWindows) windows += std::to_string(static_cast<int>(w)) + " ";
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  // The first echo of the meeting goes as well as the later ones.
  ASSERT_GE(firstStretch.size(), 5u);
  EXPECT_GE(median(firstStretch), 12.0) << windows;
  ASSERT_GE(farWindows.size(), 15u);
  EXPECT_GE(median(farWindows), 12.0) << windows << "\n" << log;
}

}  // namespace
}  // namespace tolvex::test
