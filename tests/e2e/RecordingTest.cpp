// SPDX-License-Identifier: MIT
// tolvex-capture recording a meeting from a private sound server, driven
// through its pipes the way the parent app drives it.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/EventWait.h"
#include "support/Ffprobe.h"
#include "support/PulseServer.h"
#include "support/TestAudio.h"

namespace tolvex::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr double kMicHz = 440.0;
constexpr double kSystemHz = 1250.0;
constexpr float kMicAmplitude = 0.3f;
constexpr float kSystemAmplitude = 0.2f;

std::optional<json> waitForEvent(ChildProcess& child, const std::string& kind, std::vector<json>& seen,
                                 std::chrono::milliseconds deadline = 30s) {
  return tolvex::test::waitForEvent(child, kind, &seen, deadline);
}

// Power of one frequency in samples (Goertzel), normalised by length.
double tonePower(const std::vector<float>& samples, std::size_t from, std::size_t to, double hz, double rate) {
  const double k = 2.0 * std::cos(2.0 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s0 = samples[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  const double n = static_cast<double>(to - from);
  return power / (n * n);
}

// A sine's amplitude (RMS x sqrt 2) in each 20 ms window where it sounds,
// sorted. A playback client starved by a busy machine leaves silent stretches
// in what the server renders; those windows are left out.
std::vector<float> soundingAmplitudes(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  constexpr std::size_t kWindow = 320;
  std::vector<float> amplitudes;
  for (std::size_t start = from; start + kWindow <= to; start += kWindow) {
    double sum = 0;
    for (std::size_t i = start; i < start + kWindow; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    const auto amplitude = static_cast<float>(std::sqrt(2.0 * sum / kWindow));
    if (amplitude > 0.05f) amplitudes.push_back(amplitude);
  }
  std::sort(amplitudes.begin(), amplitudes.end());
  return amplitudes;
}

class RecordingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PulseServer::instance(); }

  std::string startLine(const std::string& id) const {
    return json{{"cmd", "start"}, {"dir", dir.path().string()}, {"meetingId", id}}.dump();
  }

  TempDir dir;
};

TEST_F(RecordingTest, MeetingIsRecordedMergedAndReported) {
  auto& server = PulseServer::instance();
  auto micSound = server.playTone(PulseServer::kMicFeed, kMicHz, 30, kMicAmplitude, 1);
  auto systemSound = server.playTone(PulseServer::kSpeakers, kSystemHz, 30, kSystemAmplitude, 2);

  ChildProcess capture(TOLVEX_CAPTURE_BIN, {}, server.environment());
  std::vector<json> events;
  ASSERT_TRUE(waitForEvent(capture, "ready", events));
  const auto startSentAt = std::chrono::steady_clock::now();
  capture.writeLine(startLine("m1"));
  ASSERT_TRUE(waitForEvent(capture, "started", events)) << capture.stderrText();

  // Five seconds of level events.
  int levels = 0;
  int loudMic = 0;
  int loudSystem = 0;
  while (levels < 60) {
    const auto level = waitForEvent(capture, "level", events, 10s);
    ASSERT_TRUE(level) << capture.stderrText();
    ++levels;
    EXPECT_EQ(level->size(), 3u);
    const float mic = (*level)["mic"].get<float>();
    const float system = (*level)["system"].get<float>();
    if (mic > 0.05f) ++loudMic;
    if (system > 0.05f) ++loudSystem;
    // A block's level never exceeds the loudest sample played into it.
    EXPECT_LE(mic, kMicAmplitude + 0.01f);
    EXPECT_LE(system, kSystemAmplitude + 0.01f);
  }
  // Twelve a second: the timer is made after "start" was sent and its 60th
  // tick cannot come before 60/12 s later; a loaded machine only delays it.
  const auto levelSpan = std::chrono::steady_clock::now() - startSentAt;
  EXPECT_GE(levelSpan, 4990ms);
  EXPECT_LE(levelSpan, 30s);
  // Both sounds play the whole time. The server needs a moment before a new
  // stream's first data, and delivers in chunks that can straddle a tick, so
  // not every tick sees a block; most do.
  EXPECT_GE(loudMic, 30);
  EXPECT_GE(loudSystem, 30);

  capture.writeLine(R"({"cmd":"stop"})");
  const auto stopped = waitForEvent(capture, "stopped", events, 60s);
  ASSERT_TRUE(stopped) << capture.stderrText();
  capture.writeLine(R"({"cmd":"quit"})");
  for (const auto& line : capture.readAllLines(20s)) events.push_back(json::parse(line));
  const auto status = capture.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  // Order: ready, started, levels, stopped; nothing after stopped.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0]["event"], "ready");
  EXPECT_EQ(events[1]["event"], "started");
  EXPECT_EQ(events.back()["event"], "stopped");
  for (std::size_t i = 2; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["event"], "level") << events[i].dump();

  const json& report = *stopped;
  EXPECT_EQ(report.size(), 7u);
  const auto wavPath = dir.path() / "m1.wav";
  EXPECT_EQ(report["wav"], wavPath.string());
  for (const char* key : {"micDuty", "systemDuty", "micGain", "systemGain"})
    EXPECT_TRUE(report[key].is_number()) << key;
  EXPECT_EQ(report["deviceChanged"], false);
  const float micGain = report["micGain"].get<float>();
  const float systemGain = report["systemGain"].get<float>();

  // Only the merged file is left.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "m1-mic.caf"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "m1-system.caf"));
  const auto probed = ffprobeAudio(wavPath);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->codec, "pcm_s16le");
  EXPECT_EQ(probed->sampleRate, 16000);
  EXPECT_EQ(probed->channels, 2);

  const PcmFile wav = readPcmFile(wavPath);
  ASSERT_EQ(wav.channels, 2u);
  EXPECT_EQ(wav.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
  // About three seconds or more were recorded; judge the middle, away from the edges.
  ASSERT_GE(wav.frames(), 16000 * 2);
  const auto from = static_cast<std::size_t>(wav.frames() / 4);
  const auto to = static_cast<std::size_t>(wav.frames() * 3 / 4);
  const auto& left = wav.planes[0];
  const auto& right = wav.planes[1];
  // The microphone's tone is on the left only, the system's on the right only.
  const double leftMic = tonePower(left, from, to, kMicHz, 16000);
  const double leftSystem = tonePower(left, from, to, kSystemHz, 16000);
  const double rightMic = tonePower(right, from, to, kMicHz, 16000);
  const double rightSystem = tonePower(right, from, to, kSystemHz, 16000);
  EXPECT_GT(leftMic, 100 * leftSystem);
  EXPECT_GT(rightSystem, 100 * rightMic);
  // Each channel carries its source at the gain the report names: the median
  // amplitude of the windows where it sounds, which a stray click does not move.
  const auto leftAmplitudes = soundingAmplitudes(left, from, to);
  const auto rightAmplitudes = soundingAmplitudes(right, from, to);
  const std::size_t windows = (to - from) / 320;
  ASSERT_GE(leftAmplitudes.size(), windows / 3);
  ASSERT_GE(rightAmplitudes.size(), windows / 3);
  EXPECT_NEAR(leftAmplitudes[leftAmplitudes.size() / 2], std::min(1.0f, kMicAmplitude * micGain), 0.02f);
  EXPECT_NEAR(rightAmplitudes[rightAmplitudes.size() / 2], std::min(1.0f, kSystemAmplitude * systemGain), 0.02f);
}

TEST_F(RecordingTest, SalvageOfTheMeetingBeingRecordedIsRefusedAndTouchesNothing) {
  auto& server = PulseServer::instance();
  auto micSound = server.playTone(PulseServer::kMicFeed, kMicHz, 30, kMicAmplitude, 1);
  auto systemSound = server.playTone(PulseServer::kSpeakers, kSystemHz, 30, kSystemAmplitude, 2);
  ChildProcess capture(TOLVEX_CAPTURE_BIN, {}, server.environment());
  std::vector<json> events;
  ASSERT_TRUE(waitForEvent(capture, "ready", events));
  capture.writeLine(startLine("m4"));
  ASSERT_TRUE(waitForEvent(capture, "started", events)) << capture.stderrText();
  ASSERT_TRUE(waitForEvent(capture, "level", events));

  capture.writeLine(json{{"cmd", "salvage"}, {"dir", dir.path().string()}, {"meetingId", "m4"}}.dump());
  const auto refused = waitForEvent(capture, "error", events);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["source"], "merge");
  EXPECT_EQ((*refused)["message"].get<std::string>().rfind("Salvage failed: ", 0), 0u) << refused->dump();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "m4-mic.caf"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "m4.wav"));

  // The recording goes on and ends as usual.
  ASSERT_TRUE(waitForEvent(capture, "level", events));
  capture.writeLine(R"({"cmd":"stop"})");
  const auto stopped = waitForEvent(capture, "stopped", events, 60s);
  ASSERT_TRUE(stopped) << capture.stderrText();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "m4.wav"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "m4-mic.caf"));
  capture.writeLine(R"({"cmd":"quit"})");
  EXPECT_TRUE(capture.wait(20s));
}

TEST_F(RecordingTest, WithoutASoundServerTheMicrophoneIsReportedAndTheProgramGoesOn) {
  const auto env = std::map<std::string, std::string>{{"PULSE_SERVER", "unix:" + (dir.path() / "nowhere").string()}};
  ChildProcess capture(TOLVEX_CAPTURE_BIN, {}, env);
  std::vector<json> events;
  ASSERT_TRUE(waitForEvent(capture, "ready", events));
  capture.writeLine(startLine("m2"));
  const auto error = waitForEvent(capture, "error", events);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error,
            (json{{"event", "error"}, {"source", "mic"}, {"message", "No usable microphone input was found."}}));
  // Still answering commands.
  capture.writeLine(R"({"cmd":"nonsense"})");
  const auto answer = waitForEvent(capture, "error", events);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["message"], "Unknown command: nonsense");
  capture.writeLine(R"({"cmd":"quit"})");
  const auto status = capture.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "m2-mic.caf"));
}

TEST_F(RecordingTest, WithoutAnyOutputDeviceSystemAudioHasNoDisplay) {
  auto& server = PulseServer::instance();
  // However this test ends, the next one finds the usual devices.
  struct FreshServerAfterwards {
    PulseServer& server;
    ~FreshServerAfterwards() { server.restart(); }
  } restore{server};
  // A microphone that needs no output device (fed from a pipe nobody writes
  // to: a silent room), then no output device at all.
  const auto pipeMic =
      server.loadModule("module-pipe-source", "source_name=pipemic file=" + server.dir() +
                                                  "/pipemic.fifo format=float32le rate=48000 channels=1");
  server.setDefaultSource("pipemic");
  std::vector<std::uint32_t> sinkModules;
  {
    const std::string modules = server.pactl({"list", "short", "modules"});
    std::size_t start = 0;
    for (std::size_t end; (end = modules.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = modules.substr(start, end - start);
      if (line.find("module-null-sink") != std::string::npos)
        sinkModules.push_back(static_cast<std::uint32_t>(std::stoul(line)));
    }
  }
  ASSERT_FALSE(sinkModules.empty());
  for (const auto index : sinkModules) server.unloadModule(index);

  ChildProcess capture(TOLVEX_CAPTURE_BIN, {}, server.environment());
  std::vector<json> events;
  ASSERT_TRUE(waitForEvent(capture, "ready", events));
  capture.writeLine(startLine("m3"));
  const auto error = waitForEvent(capture, "error", events);
  ASSERT_TRUE(error) << capture.stderrText();
  EXPECT_EQ(*error, (json{{"event", "error"},
                          {"source", "system"},
                          {"message", "No display found to attach system-audio capture to."}}))
      << capture.stderrText();
  // The microphone was stopped and its file removed; nothing was started.
  EXPECT_TRUE(capture.waitForStderr("Mic tap stopped ("));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "m3-mic.caf"));
  capture.writeLine(R"({"cmd":"stop"})");
  const auto refused = waitForEvent(capture, "error", events);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["message"], "stop with no active session");
  for (const auto& e : events) EXPECT_NE(e["event"], "started");
  capture.writeLine(R"({"cmd":"quit"})");
  EXPECT_TRUE(capture.wait(20s));

  server.unloadModule(pipeMic);
}

TEST_F(RecordingTest, CheckModeAnswersWhetherTheOutputCanBeCaptured) {
  auto& server = PulseServer::instance();
  {
    ChildProcess check(TOLVEX_CAPTURE_BIN, {"--check-screen-access"}, server.environment());
    const auto lines = check.readAllLines(30s);
    ASSERT_EQ(lines.size(), 1u) << check.stderrText();
    EXPECT_EQ(json::parse(lines[0]), (json{{"event", "screen-access"}, {"preflight", true}}));
    const auto status = check.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  {
    const auto env = std::map<std::string, std::string>{{"PULSE_SERVER", "unix:" + (dir.path() / "nowhere").string()}};
    ChildProcess check(TOLVEX_CAPTURE_BIN, {"--check-screen-access"}, env);
    const auto lines = check.readAllLines(30s);
    ASSERT_EQ(lines.size(), 1u) << check.stderrText();
    EXPECT_EQ(json::parse(lines[0]), (json{{"event", "screen-access"}, {"preflight", false}}));
    const auto status = check.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
}

TEST_F(RecordingTest, RequestModeReportsTheContentAndEndsWithItsInput) {
  auto& server = PulseServer::instance();
  ChildProcess request(TOLVEX_CAPTURE_BIN, {"--request-screen-access"}, server.environment());
  const auto line = request.readLine(30s);
  ASSERT_TRUE(line) << request.stderrText();
  EXPECT_EQ(json::parse(*line), (json{{"event", "screen-access"},
                                      {"preflight", true},
                                      {"granted", true},
                                      {"shareableContent", true},
                                      {"error", ""}}));
  request.closeStdin();
  const auto status = request.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(request.readAllLines(1s).empty());
}

}  // namespace
}  // namespace tolvex::test
