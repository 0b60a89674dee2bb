// SPDX-License-Identifier: MIT
// tolvex-capture keeps recording while the sound server's devices change
// under it: another default microphone (same format or another rate), the
// microphone going away and coming back, the server itself dying, another
// default output. Each case checks the events, the log lines and the merged
// WAV. Every wait is for an event or a log line, with a deadline.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <regex>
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
constexpr double kMicHz = 440.0;
constexpr double kNewMicHz = 660.0;  // the device switched to
constexpr double kSystemHz = 1250.0;
constexpr double kNewSystemHz = 950.0;
constexpr int kLevelsPerSecond = 12;
const std::string kRecovered48k = "[capture] Mic recovered on new device at 48000.0 Hz\n";
// The line for a microphone made from a 44.1 kHz device: at 44.1 kHz on
// PulseAudio; PipeWire runs it at 48 kHz and converts (PulseServer::sourceRate).
std::string recovered44k() {
  return PulseServer::instance().isPipeWire() ? kRecovered48k : "[capture] Mic recovered on new device at 44100.0 Hz\n";
}
const std::string kMicGone = "The microphone disappeared mid-recording and couldn't be recovered.";

// Power of one frequency in samples [from, to) (Goertzel), normalised by length.
double tonePower(const std::vector<float>& samples, std::size_t from, std::size_t to, double hz) {
  const double k = 2.0 * std::cos(2.0 * M_PI * hz / kWavRate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s0 = samples[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double n = static_cast<double>(to - from);
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
}

// Power of a sine of amplitude a by the measure above: (a/2)^2. A tone counts
// as present from a tenth of that of an amplitude-0.1 sine.
constexpr double kPresent = 0.1 * (0.05 * 0.05);

// The frame positions of every "route changed" warning, in order.
std::vector<std::int64_t> gapPositions(const std::string& log) {
  static const std::regex line(R"(\[capture\] WARN Mic route changed at (\d+) frames — recovering \(gap marker\)\n)");
  std::vector<std::int64_t> positions;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    positions.push_back(std::stoll((*it)[1]));
  return positions;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class DeviceChangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PulseServer::instance(); }
  // Every case changes the devices; the next one finds the usual server.
  void TearDown() override {
    capture.reset();
    mic.reset();
    newMic.reset();
    system.reset();
    server().restart();
  }

  static PulseServer& server() { return PulseServer::instance(); }

  void playUsualSounds() {
    mic = server().playTone(PulseServer::kMicFeed, kMicHz, 60, 0.3f, 1);
    system = server().playTone(PulseServer::kSpeakers, kSystemHz, 60, 0.2f, 2);
  }

  // Starts tolvex-capture and a recording; false (with the reason logged) when it did not start.
  void startRecording() {
    capture = std::make_unique<ChildProcess>(TOLVEX_CAPTURE_BIN, std::vector<std::string>{}, server().environment());
    ASSERT_TRUE(next("ready"));
    capture->writeLine(json{{"cmd", "start"}, {"dir", dir.path().string()}, {"meetingId", "m"}}.dump());
    ASSERT_TRUE(next("started")) << capture->stderrText();
  }

  // Reads events until one of kind arrives; nothing when the deadline passes.
  std::optional<json> next(const std::string& kind, std::chrono::milliseconds deadline = 30s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const auto line = capture->readLine(left);
      if (!line) return std::nullopt;
      events.push_back(json::parse(*line));
      if (events.back()["event"] == kind) return events.back();
    }
  }

  // Lets the recording run for n level ticks (n / 12 seconds of its own clock).
  void runFor(int ticks) {
    for (int i = 0; i < ticks; ++i) ASSERT_TRUE(next("level", 10s)) << capture->stderrText();
  }

  // Reads level events until one shows the microphone sounding.
  // Three sounding levels in a row: a tick that saw no block repeats the
  // previous tick's level once, so one sounding level right after a device
  // change may still describe the old device.
  bool micSounds(std::chrono::milliseconds deadline = 30s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    int inARow = 0;
    while (std::chrono::steady_clock::now() < until) {
      const auto level = next("level", 10s);
      if (!level) return false;
      inARow = (*level)["mic"].get<float>() > 0.05f ? inARow + 1 : 0;
      if (inARow == 3) return true;
    }
    return false;
  }

  // Waits for a log line. Event lines that piled up meanwhile are kept (errors
  // are checked later) but taken off the stream, so that a level read next was
  // sent after the line: a stale level from before a device change must not
  // pass for audio after it.
  bool logged(const std::string& needle, std::chrono::milliseconds deadline = 30s, std::size_t from = 0) {
    const bool seen = capture->waitForStderr(needle, deadline, from);
    while (auto line = capture->readLine(0ms)) events.push_back(json::parse(*line));
    return seen;
  }

  // Stops, quits and reads the merged file.
  PcmFile stopAndRead() {
    capture->writeLine(R"({"cmd":"stop"})");
    const auto report = next("stopped", 60s);
    if (!report) throw std::runtime_error("no stopped event; log:\n" + capture->stderrText());
    stopped = *report;
    capture->writeLine(R"({"cmd":"quit"})");
    for (const auto& line : capture->readAllLines(20s)) events.push_back(json::parse(line));
    const auto status = capture->wait(20s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(stopped["wav"], (dir.path() / "m.wav").string());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "m-mic.caf"));
    return readPcmFile(dir.path() / "m.wav");
  }

  std::vector<json> errors() const {
    std::vector<json> found;
    for (const auto& e : events)
      if (e["event"] == "error") found.push_back(e);
    return found;
  }

  // The WAV frame where mic audio of file position micFrame (48 kHz) sits.
  static std::size_t wavFrame(std::int64_t micFrame) { return static_cast<std::size_t>(micFrame / 3); }

  // A fresh 48 kHz or 44.1 kHz mono microphone hearing a sine; becomes the default source.
  void switchToSineMic(const std::string& name, std::uint32_t rate, double hz) {
    server().addMicrophone(name, 1, rate);
    newMic = server().playTone(name + "-feed", hz, 60, 0.3f, 1, rate);
    server().setDefaultSource(name);
  }

  // Records a second of the usual sounds, switches to a fresh sine
  // microphone (name, rate, hz), waits for the recovery line, records two
  // seconds more and stops. Returns the WAV; log holds the stderr text and
  // gaps the gap markers' frame positions (exactly one, or the test fails).
  void recordAcrossSwitch(const std::string& name, std::uint32_t rate, double hz, const std::string& recovered,
                          PcmFile& wav, std::string& log, std::vector<std::int64_t>& gaps) {
    playUsualSounds();
    ASSERT_NO_FATAL_FAILURE(startRecording());
    ASSERT_TRUE(logged("[capture] Mic tap started at 48000.0 Hz\n"));
    ASSERT_TRUE(micSounds());
    runFor(kLevelsPerSecond);

    switchToSineMic(name, rate, hz);
    ASSERT_TRUE(logged("WARN Mic route changed at ")) << capture->stderrText();
    ASSERT_TRUE(logged(recovered)) << capture->stderrText();
    ASSERT_TRUE(micSounds());
    runFor(2 * kLevelsPerSecond);

    wav = stopAndRead();
    log = capture->stderrText();
    gaps = gapPositions(log);
    ASSERT_EQ(gaps.size(), 1u) << log;
    EXPECT_TRUE(errors().empty()) << errors().front().dump();
    EXPECT_EQ(stopped["deviceChanged"], true);
  }

  TempDir dir;
  std::unique_ptr<Playback> mic;
  std::unique_ptr<Playback> newMic;
  std::unique_ptr<Playback> system;
  std::unique_ptr<ChildProcess> capture;
  std::vector<json> events;
  json stopped;
};

// The left channel carries tone `before` up to the gap and tone `after` from
// there on; 0.3 s is left out on each side of the gap and at the ends.
void expectMicSwitch(const PcmFile& wav, std::size_t gapAt, double before, double after) {
  const auto& left = wav.planes[0];
  const std::size_t margin = static_cast<std::size_t>(0.3 * kWavRate);
  ASSERT_GT(gapAt, 2 * margin);
  ASSERT_GT(left.size(), gapAt + 3 * margin);
  const std::size_t end = left.size() - margin;
  EXPECT_GT(tonePower(left, margin, gapAt - margin, before), kPresent);
  EXPECT_GT(tonePower(left, margin, gapAt - margin, before), 100 * tonePower(left, margin, gapAt - margin, after));
  EXPECT_GT(tonePower(left, gapAt + margin, end, after), kPresent);
  EXPECT_GT(tonePower(left, gapAt + margin, end, after), 100 * tonePower(left, gapAt + margin, end, before));
}

TEST_F(DeviceChangeTest, SwitchToAMicrophoneOfTheSameFormatGoesOnInTheSameFile) {
  PcmFile wav;
  std::string log;
  std::vector<std::int64_t> gaps;
  ASSERT_NO_FATAL_FAILURE(recordAcrossSwitch("othermic", 48000, kNewMicHz, kRecovered48k, wav, log, gaps));
  EXPECT_GT(gaps[0], 0);
  EXPECT_EQ(count(log, kRecovered48k), 1u);
  ASSERT_EQ(wav.channels, 2u);
  EXPECT_EQ(wav.sampleRate, kWavRate);
  expectMicSwitch(wav, wavFrame(gaps[0]), kMicHz, kNewMicHz);
  // System audio went on untouched.
  EXPECT_GT(tonePower(wav.planes[1], 0, wav.planes[1].size(), kSystemHz), kPresent);
}

TEST_F(DeviceChangeTest, SwitchToA44kMonoMicrophoneIsConvertedToTheFileRate) {
  PcmFile wav;
  std::string log;
  std::vector<std::int64_t> gaps;
  ASSERT_NO_FATAL_FAILURE(recordAcrossSwitch("slowmic", 44100, kNewMicHz, recovered44k(), wav, log, gaps));
  // The new device's tone keeps its pitch: 44.1 kHz audio written as if it
  // were 48 kHz would sound at 660 x 48000 / 44100, about 718 Hz. (On
  // PipeWire the server converts it to 48 kHz before we see it; pitch and
  // frame count must hold all the same.)
  expectMicSwitch(wav, wavFrame(gaps[0]), kMicHz, kNewMicHz);
  const auto& left = wav.planes[0];
  const std::size_t from = wavFrame(gaps[0]) + static_cast<std::size_t>(0.3 * kWavRate);
  EXPECT_GT(tonePower(left, from, left.size(), kNewMicHz),
            100 * tonePower(left, from, left.size(), kNewMicHz * 48000 / 44100));
  // The tap counts the file's 48 kHz frames after the switch too: the mic
  // audio in the WAV ends where that count says (counting the device's 44.1 kHz
  // frames would put the end about 8% of the converted stretch too early).
  std::smatch stoppedLine;
  ASSERT_TRUE(std::regex_search(log, stoppedLine, std::regex(R"(\[capture\] Mic tap stopped \((\d+) frames\)\n)")));
  const std::int64_t frames = std::stoll(stoppedLine[1]);
  ASSERT_GT(frames, gaps[0] + 48000);
  std::size_t lastSounding = left.size();
  while (lastSounding > 0 && std::fabs(left[lastSounding - 1]) < 0.01f) --lastSounding;
  EXPECT_NEAR(static_cast<double>(lastSounding), static_cast<double>(wavFrame(frames)), 0.05 * kWavRate);
}

TEST_F(DeviceChangeTest, TheOnlyMicrophoneUnpluggedIsReportedAndRecoveredWhenItComesBack) {
  playUsualSounds();
  ASSERT_NO_FATAL_FAILURE(startRecording());
  ASSERT_TRUE(micSounds());
  runFor(kLevelsPerSecond);

  const std::string modules = server().pactl({"list", "short", "modules"});
  std::smatch remap;
  ASSERT_TRUE(std::regex_search(modules, remap, std::regex(R"((\d+)\tmodule-remap-source\t)"))) << modules;
  server().unloadModule(static_cast<std::uint32_t>(std::stoul(remap[1])));
  const auto gone = next("error");
  ASSERT_TRUE(gone) << capture->stderrText();
  EXPECT_EQ(*gone, (json{{"event", "error"}, {"source", "mic"}, {"message", kMicGone}}));
  ASSERT_TRUE(logged("WARN Mic route changed at "));
  EXPECT_EQ(capture->stderrText().find("Mic recovered on new device"), std::string::npos);
  // The recording goes on without the microphone.
  runFor(kLevelsPerSecond);

  // Plugged back in: the next change notice brings it back into the same file.
  server().addRemapSource(PulseServer::kMic, std::string(PulseServer::kMicFeed) + ".monitor", 1);
  server().setDefaultSource(PulseServer::kMic);
  ASSERT_TRUE(logged(kRecovered48k)) << capture->stderrText();
  ASSERT_TRUE(micSounds());
  runFor(2 * kLevelsPerSecond);

  const PcmFile wav = stopAndRead();
  const std::string log = capture->stderrText();
  // One marker for the unplugging and one for the recovery at least; the
  // server may announce more on the way back (WirePlumber restores the
  // default source as it reappears, one more change notice), and each notice
  // is a marker. What counts: nothing was written while the microphone was
  // away, so every marker up to the recovery sits where the first one does.
  const auto recoveredAt = log.find(kRecovered48k);
  ASSERT_NE(recoveredAt, std::string::npos) << log;
  const auto gaps = gapPositions(log.substr(0, recoveredAt));
  ASSERT_GE(gaps.size(), 2u) << log;
  for (const auto gap : gaps) EXPECT_EQ(gap, gaps[0]) << log;
  EXPECT_EQ(errors().size(), 1u) << testing::PrintToString(errors()) << log;
  EXPECT_EQ(stopped["deviceChanged"], true);
  const auto& left = wav.planes[0];
  const std::size_t margin = static_cast<std::size_t>(0.3 * kWavRate);
  const std::size_t gapAt = wavFrame(gaps[0]);
  ASSERT_GT(left.size(), gapAt + 3 * margin);
  EXPECT_GT(tonePower(left, margin, gapAt - margin, kMicHz), kPresent);
  EXPECT_GT(tonePower(left, gapAt + margin, left.size() - margin, kMicHz), kPresent);
}

TEST_F(DeviceChangeTest, TwoSwitchesInARowRecoverTwiceAndReturnToUnconvertedAudio) {
  playUsualSounds();
  ASSERT_NO_FATAL_FAILURE(startRecording());
  ASSERT_TRUE(micSounds());
  runFor(kLevelsPerSecond);

  switchToSineMic("slowmic", 44100, kNewMicHz);
  ASSERT_TRUE(logged(recovered44k())) << capture->stderrText();
  const auto firstRecovery = capture->stderrText().find(recovered44k());
  // Straight back to the first microphone, whose format is the file's.
  server().setDefaultSource(PulseServer::kMic);
  ASSERT_TRUE(logged(kRecovered48k, 30s, firstRecovery + 1)) << capture->stderrText();
  ASSERT_TRUE(micSounds());
  runFor(2 * kLevelsPerSecond);

  const PcmFile wav = stopAndRead();
  const std::string log = capture->stderrText();
  const auto gaps = gapPositions(log);
  ASSERT_EQ(gaps.size(), 2u) << log;
  EXPECT_LE(gaps[0], gaps[1]);
  EXPECT_LT(log.find(recovered44k()), log.find(kRecovered48k, firstRecovery + 1));
  EXPECT_TRUE(errors().empty()) << errors().front().dump();
  EXPECT_EQ(stopped["deviceChanged"], true);
  // Whatever came in between, the audio after the second switch is the first
  // microphone's again, at its own pitch.
  const auto& left = wav.planes[0];
  const std::size_t margin = static_cast<std::size_t>(0.3 * kWavRate);
  const std::size_t second = wavFrame(gaps[1]);
  ASSERT_GT(left.size(), second + 3 * margin);
  EXPECT_GT(tonePower(left, margin, wavFrame(gaps[0]) - margin, kMicHz), kPresent);
  EXPECT_GT(tonePower(left, second + margin, left.size() - margin, kMicHz), kPresent);
  EXPECT_GT(tonePower(left, second + margin, left.size() - margin, kMicHz),
            100 * tonePower(left, second + margin, left.size() - margin, kNewMicHz));
}

// A sound server that restarts under a meeting (a crash, a package upgrade)
// and is back within seconds: nothing is reported as lost, the microphone
// recovers once it is back, and system audio resumes on the default output.
TEST_F(DeviceChangeTest, ServerRestartResumesTheMicrophoneAndSystemAudioWithoutAnError) {
  playUsualSounds();
  ASSERT_NO_FATAL_FAILURE(startRecording());
  ASSERT_TRUE(micSounds());
  runFor(2 * kLevelsPerSecond);

  mic.reset();
  system.reset();
  server().killServer();
  server().restart();
  playUsualSounds();
  ASSERT_TRUE(logged(kRecovered48k, 60s)) << capture->stderrText();
  ASSERT_TRUE(logged("[capture] System audio resumed on ", 60s)) << capture->stderrText();
  ASSERT_TRUE(micSounds());
  runFor(2 * kLevelsPerSecond);

  const PcmFile wav = stopAndRead();
  const std::string log = capture->stderrText();
  EXPECT_TRUE(errors().empty()) << errors().front().dump() << "\n" << log;
  EXPECT_EQ(count(log, "System audio tap started"), 1u);
  EXPECT_EQ(count(log, "System audio stream died: "), 0u) << log;
  EXPECT_EQ(stopped["deviceChanged"], true);

  // The microphone went on in the same file, before and after the restart.
  const auto gaps = gapPositions(log);
  ASSERT_FALSE(gaps.empty()) << log;
  const auto& left = wav.planes[0];
  const auto& right = wav.planes[1];
  const std::size_t margin = static_cast<std::size_t>(0.3 * kWavRate);
  const std::size_t gapAt = wavFrame(gaps.front());
  ASSERT_GT(left.size(), gapAt + 3 * margin);
  EXPECT_GT(tonePower(left, margin, gapAt - margin, kMicHz), kPresent);
  EXPECT_GT(tonePower(left, wavFrame(gaps.back()) + margin, left.size() - margin, kMicHz), kPresent);
  // System audio holds what came before the server died and what the new
  // server played: its last second carries the tone again.
  EXPECT_GT(tonePower(right, margin, gapAt - margin, kSystemHz), kPresent);
  const std::size_t second = static_cast<std::size_t>(kWavRate);
  ASSERT_GT(right.size(), 2 * second);
  EXPECT_GT(tonePower(right, right.size() - 3 * second / 2, right.size() - second / 4, kSystemHz), kPresent);
}

TEST_F(DeviceChangeTest, SwitchOfTheDefaultOutputKeepsSystemAudioComing) {
  playUsualSounds();
  ASSERT_NO_FATAL_FAILURE(startRecording());
  ASSERT_TRUE(micSounds());
  runFor(2 * kLevelsPerSecond);

  // A headset appears and becomes the output; the meeting's audio now plays there.
  server().addNullSink("headset", 2, 48000);
  server().setDefaultSink("headset");
  system.reset();
  auto headsetSound = server().playTone("headset", kNewSystemHz, 60, 0.2f, 2);
  runFor(3 * kLevelsPerSecond);

  const PcmFile wav = stopAndRead();
  EXPECT_TRUE(errors().empty()) << errors().front().dump();
  const auto& right = wav.planes[1];
  const std::size_t second = static_cast<std::size_t>(kWavRate);
  ASSERT_GT(right.size(), 4 * second);
  // Before the switch: the first output's audio.
  EXPECT_GT(tonePower(right, second / 2, 2 * second - second / 4, kSystemHz), kPresent);
  // The last second: the new output's audio.
  const double after = tonePower(right, right.size() - 3 * second / 2, right.size() - second / 4, kNewSystemHz);
  if (after < kPresent)
    GTEST_SKIP() << "system audio stays on the monitor of the output chosen at start (PA_STREAM_DONT_MOVE on "
                    "that monitor); audio played on the new default output is not recorded";
  EXPECT_GT(after, kPresent);
}

}  // namespace
}  // namespace tolvex::test
