// SPDX-License-Identifier: MIT
// Both channels of the merged WAV line up: one null sink is the recorded
// output and, through a remap source of its monitor, the microphone too, so a
// click played into it reaches both channels at the same server instant and
// the true offset between them is 0. Clicks at the start, after the
// microphone device changes and after the output stood still for 10 s must
// land together in the WAV; a recording killed with SIGKILL and salvaged lines
// up like a stopped one.
// Every wait is for an event or a log line, with a generous deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/PulseServer.h"
#include "support/TestAudio.h"

namespace tolvex::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr double kWavRate = 16000;
constexpr const char* kRef = "ref";
constexpr int kLevelsPerSecond = 12;
// A 20 ms shift must fail; a few ms of timestamp noise must not.
constexpr double kToleranceMs = 8.0;

// Stereo 48 kHz: clicks (three full-scale frames) every half second, the
// first a quarter second in.
std::vector<float> clickTrain(int clicks) {
  const std::size_t frames = static_cast<std::size_t>((0.25 + 0.5 * clicks) * 48000);
  std::vector<float> samples(frames * 2, 0.0f);
  for (int k = 0; k < clicks; ++k) {
    const auto at = static_cast<std::size_t>((0.25 + 0.5 * k) * 48000);
    for (std::size_t i = at; i < at + 3; ++i) samples[2 * i] = samples[2 * i + 1] = 0.8f;
  }
  return samples;
}

// Frames of the clicks in one channel: the loudest frame of each burst above
// a third of the channel's peak.
std::vector<std::size_t> clicksIn(const std::vector<float>& samples) {
  float peak = 0;
  for (const float s : samples) peak = std::max(peak, std::fabs(s));
  std::vector<std::size_t> found;
  if (peak <= 0.01f) return found;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < peak / 3) continue;
    std::size_t best = i;
    const std::size_t end = std::min(samples.size(), i + 800);  // 50 ms
    for (std::size_t j = i; j < end; ++j)
      if (std::fabs(samples[j]) > std::fabs(samples[best])) best = j;
    found.push_back(best);
    i = end;
  }
  return found;
}

// The offset of the system channel's clicks against the microphone's, in ms,
// one per click heard on both sides.
std::vector<double> clickOffsetsMs(const PcmFile& wav) {
  const auto mic = clicksIn(wav.planes.at(0));
  const auto system = clicksIn(wav.planes.at(1));
  std::vector<double> offsets;
  for (const std::size_t m : mic) {
    std::optional<double> nearest;
    for (const std::size_t s : system) {
      const double d = (static_cast<double>(s) - static_cast<double>(m)) * 1000.0 / kWavRate;
      if (!nearest || std::fabs(d) < std::fabs(*nearest)) nearest = d;
    }
    if (nearest && std::fabs(*nearest) < 200) offsets.push_back(*nearest);
  }
  return offsets;
}

std::map<std::string, std::string> timelineEnvironment() { return PulseServer::instance().environment(); }

class TimelineTest : public ::testing::Test {
 protected:
  static PulseServer& server() { return PulseServer::instance(); }

  void SetUp() override {
    // No rewinds and a keep-alive stream with a short buffer: PulseAudio's
    // null sink renders in small steps, so the latency both streams report
    // for the same click agrees to well under a millisecond. (PipeWire dates
    // each graph period by the graph's clock; it has no rewinds to turn off.)
    const std::string rewinds = server().isPipeWire() ? "" : " norewinds=1";
    modules.push_back(
        server().loadModule("module-null-sink", std::string("sink_name=") + kRef + " channels=2 rate=48000" + rewinds));
    modules.push_back(server().addRemapSource("refmic", std::string(kRef) + ".monitor", 1));
    modules.push_back(server().addRemapSource("refmic2", std::string(kRef) + ".monitor", 1));
    server().setDefaultSink(kRef);
    server().setDefaultSource("refmic");
    keepAlive = server().play(kRef, std::vector<float>(48000 * 2 * 120, 0.0f), 2, 48000, 5);
  }
  void TearDown() override {
    capture.reset();
    keepAlive.reset();
    server().restart();
  }

  void startRecording() {
    capture = std::make_unique<ChildProcess>(TOLVEX_CAPTURE_BIN, std::vector<std::string>{}, timelineEnvironment());
    ASSERT_TRUE(next("ready"));
    startSent = std::chrono::steady_clock::now();
    capture->writeLine(json{{"cmd", "start"}, {"dir", dir.path().string()}, {"meetingId", "m"}}.dump());
    ASSERT_TRUE(next("started")) << capture->stderrText();
    startedSeen = std::chrono::steady_clock::now();
    runFor(kLevelsPerSecond);
  }

  std::optional<json> next(const std::string& kind, std::chrono::milliseconds deadline = 30s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const auto line = capture->readLine(left);
      if (!line) return std::nullopt;
      const json event = json::parse(*line);
      if (event["event"] == kind) return event;
    }
  }

  // n level ticks of the recording's own clock.
  void runFor(int ticks) {
    for (int i = 0; i < ticks; ++i) ASSERT_TRUE(next("level", 10s)) << capture->stderrText();
  }

  void playClicks(int clicks) {
    const auto playback = server().play(kRef, clickTrain(clicks), 2);
    ASSERT_TRUE(playback->waitUntilPlayed(60s));
    runFor(kLevelsPerSecond / 2);  // the last click is through both streams
  }

  PcmFile stopAndRead() {
    stopSent = std::chrono::steady_clock::now();
    capture->writeLine(R"({"cmd":"stop"})");
    const auto stopped = next("stopped", 60s);
    if (!stopped) throw std::runtime_error("no stopped event; log:\n" + capture->stderrText());
    stoppedSeen = std::chrono::steady_clock::now();
    capture->writeLine(R"({"cmd":"quit"})");
    capture->wait(20s);
    return readPcmFile(dir.path() / "m.wav");
  }

  void expectAligned(const PcmFile& wav, std::size_t expectedClicks) {
    const auto offsets = clickOffsetsMs(wav);
    EXPECT_EQ(offsets.size(), expectedClicks) << capture->stderrText();
    bool aligned = true;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      EXPECT_LE(std::fabs(offsets[i]), kToleranceMs) << "click " << i << ": system " << offsets[i] << " ms off";
      aligned = aligned && std::fabs(offsets[i]) <= kToleranceMs;
    }
    if (!aligned) ADD_FAILURE() << "log:\n" << capture->stderrText();
  }

  // The recording ran from between the start command and the started event
  // to between the stop command and the stopped event.
  std::chrono::steady_clock::time_point startSent, startedSeen, stopSent, stoppedSeen;
  TempDir dir;
  std::vector<std::uint32_t> modules;
  std::unique_ptr<Playback> keepAlive;
  std::unique_ptr<ChildProcess> capture;
};

TEST_F(TimelineTest, ClicksLineUpAtTheStartAndAfterADeviceChange) {
  ASSERT_NO_FATAL_FAILURE(startRecording());
  ASSERT_NO_FATAL_FAILURE(playClicks(4));

  server().setDefaultSource("refmic2");
  ASSERT_TRUE(capture->waitForStderr("Mic recovered on new device", 30s)) << capture->stderrText();
  runFor(kLevelsPerSecond);
  ASSERT_NO_FATAL_FAILURE(playClicks(4));

  const PcmFile wav = stopAndRead();
  ASSERT_EQ(wav.channels, 2u);
  expectAligned(wav, 8);
}

// A suspended sink's monitor, and the microphone remapped from it, deliver
// nothing at all: both channels get the suspension as silence, so clicks after
// it still line up and the WAV is as long as the recording ran.
TEST_F(TimelineTest, ClicksLineUpAfterTheOutputStoodStillFor10Seconds) {
  ASSERT_NO_FATAL_FAILURE(startRecording());
  ASSERT_NO_FATAL_FAILURE(playClicks(4));

  server().pactl({"suspend-sink", kRef, "1"});
  runFor(10 * kLevelsPerSecond);
  server().pactl({"suspend-sink", kRef, "0"});
  // PipeWire resumes a suspended node that streams still record at once: a
  // period or so is missed, not 10 s.
  if (!server().isPipeWire()) {
    ASSERT_TRUE(capture->waitForStderr("Gap in system audio", 30s)) << capture->stderrText();
    ASSERT_TRUE(capture->waitForStderr("Gap in microphone audio", 30s)) << capture->stderrText();
  }
  runFor(kLevelsPerSecond);
  ASSERT_NO_FATAL_FAILURE(playClicks(4));

  const PcmFile wav = stopAndRead();
  ASSERT_EQ(wav.channels, 2u);
  expectAligned(wav, 8);
  // Without the suspension in the file it would be 10 s short; the figure to
  // the millisecond comes from the timeline bench, the bracket here holds on
  // any load. PipeWire hands audio over once per graph period (43 ms here):
  // what the last one had not delivered at the stop is not in the file.
  const double seconds = static_cast<double>(wav.planes.at(0).size()) / kWavRate;
  const auto span = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
  const double period = server().isPipeWire() ? 0.043 : 0.0;
  EXPECT_GE(seconds, span(startedSeen, stopSent) - 0.05 - period) << capture->stderrText();
  EXPECT_LE(seconds, span(startSent, stoppedSeen) + 0.05) << capture->stderrText();
}

TEST_F(TimelineTest, ASalvagedRecordingLinesUpLikeAStoppedOne) {
  ASSERT_NO_FATAL_FAILURE(startRecording());
  ASSERT_NO_FATAL_FAILURE(playClicks(4));
  // The timing figures are in the files once a second: give them two.
  runFor(2 * kLevelsPerSecond);
  capture->kill(SIGKILL);
  capture->wait(20s);

  capture = std::make_unique<ChildProcess>(TOLVEX_CAPTURE_BIN, std::vector<std::string>{}, timelineEnvironment());
  ASSERT_TRUE(next("ready"));
  capture->writeLine(json{{"cmd", "salvage"}, {"dir", dir.path().string()}, {"meetingId", "m"}}.dump());
  ASSERT_TRUE(next("salvaged", 60s)) << capture->stderrText();
  capture->writeLine(R"({"cmd":"quit"})");
  capture->wait(20s);
  expectAligned(readPcmFile(dir.path() / "m.wav"), 4);
}

}  // namespace
}  // namespace tolvex::test
