// SPDX-License-Identifier: MIT
// The taps keep their channel files on the timeline: whatever the stream did
// (a hole, frames that never came, a device change, an output switch, a
// server restart), a click lands in the file at its capture time after the
// channel's recorded start, and timing jitter alone never inserts silence.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fakes/FakeMicrophone.h"
#include "fakes/FakeSystemAudioSource.h"
#include "fakes/ManualQueue.h"
#include "logic/capture/CapturePeers.h"
#include "logic/capture/MicTap.h"
#include "logic/capture/SystemAudioTap.h"
#include "services/audio/AudioFile.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// The devices' first frames come an hour after the taps start (on the real
// clock, which the taps read when they start): too late to be a stream's
// start-up, so no silence goes before them and a file starts with its device.
const std::int64_t kStartNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count() +
    3'600 * kSecond;

// A device with its own clock: hands out blocks whose capture times follow
// its frames, with timestamp noise of up to jitterNs either way, and clicks
// (one full-scale frame) at the capture times asked for.
class Device {
 public:
  Device(double rate, std::int64_t startNs, std::int64_t jitterNs)
      : rate_(rate), startNs_(startNs), jitter_(jitterNs) {}

  // The next block of frames: its capture time, and a sample function with a
  // click on every frame that holds one of clicksNs.
  struct Block {
    std::int64_t captureNs;
    std::vector<std::uint32_t> clickFrames;
  };
  Block next(std::uint32_t frames, const std::vector<std::int64_t>& clicksNs) {
    Block block;
    const std::int64_t exact = timeOf(frame_);
    std::uniform_int_distribution<std::int64_t> noise(-jitter_, jitter_);
    block.captureNs = exact + (jitter_ > 0 ? noise(random_) : 0);
    for (const std::int64_t click : clicksNs) {
      const auto at = static_cast<std::int64_t>(std::llround(static_cast<double>(click - startNs_) * rate_ / 1e9));
      if (at >= frame_ && at < frame_ + frames) block.clickFrames.push_back(static_cast<std::uint32_t>(at - frame_));
    }
    frame_ += frames;
    return block;
  }
  // Frames that are never handed over (a hole, an overflow, a gap).
  void lose(std::int64_t frames) { frame_ += frames; }
  // Starts again (a new stream) at startNs, at rate.
  void restartAt(std::int64_t startNs, double rate) {
    startNs_ = startNs;
    rate_ = rate;
    frame_ = 0;
  }
  std::int64_t timeOf(std::int64_t frame) const {
    return startNs_ + static_cast<std::int64_t>(std::llround(static_cast<double>(frame) * 1e9 / rate_));
  }
  std::int64_t now() const { return timeOf(frame_); }
  double rate() const { return rate_; }

 private:
  double rate_;
  std::int64_t startNs_;
  std::int64_t jitter_;
  std::int64_t frame_ = 0;
  std::mt19937 random_{20261217};
};

std::function<float(std::uint32_t, std::uint32_t)> clicksAt(std::vector<std::uint32_t> frames) {
  return [frames = std::move(frames)](std::uint32_t i, std::uint32_t) {
    for (const std::uint32_t at : frames)
      if (at == i) return 0.9f;
    return 0.0f;
  };
}

struct ReadBack {
  std::vector<float> samples;  // first channel
  std::optional<ChannelTiming> timing;
  double rate = 0;
};

ReadBack readBack(const std::filesystem::path& path) {
  ReadBack result;
  const auto reader = AudioFileReader::open(path);
  result.timing = reader->timing();
  result.rate = reader->processingFormat().sampleRate;
  const auto buffer = AudioBuffer::make(reader->processingFormat(), 4096);
  while (reader->framePosition() < reader->length()) {
    reader->read(*buffer, 4096);
    if (buffer->frameLength() == 0) break;
    result.samples.insert(result.samples.end(), buffer->floatChannelData()[0],
                          buffer->floatChannelData()[0] + buffer->frameLength());
  }
  return result;
}

// Frames of the clicks in the file: the loudest frame of each burst above 0.3.
std::vector<std::int64_t> clickFrames(const std::vector<float>& samples) {
  std::vector<std::int64_t> found;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < 0.3f) continue;
    std::size_t best = i;
    std::size_t end = i;
    while (end < samples.size() && end < i + 200) {
      if (std::fabs(samples[end]) > std::fabs(samples[best])) best = end;
      ++end;
    }
    found.push_back(static_cast<std::int64_t>(best));
    i = end;
  }
  return found;
}

// Where each click should be: its capture time after the recorded start.
void expectClicksInPlace(const ReadBack& file, const std::vector<std::int64_t>& clicksNs, double toleranceMs) {
  ASSERT_TRUE(file.timing.has_value());
  const std::vector<std::int64_t> found = clickFrames(file.samples);
  ASSERT_EQ(found.size(), clicksNs.size());
  for (std::size_t i = 0; i < clicksNs.size(); ++i) {
    const double expected = static_cast<double>(clicksNs[i] - file.timing->startNs) * file.rate / 1e9;
    EXPECT_NEAR(static_cast<double>(found[i]), expected, toleranceMs * file.rate / 1000.0)
        << "click " << i << " at " << static_cast<double>(clicksNs[i] - kStartNs) / 1e6 << " ms";
  }
}

class MicTimeline : public ::testing::Test {
 protected:
  MicTimeline() {
    auto fake = std::make_unique<test::FakeMicrophone>();
    input = fake.get();
    CaptureOutput output;
    output.emit = [](const Event&) {};
    output.log = [this](std::string_view line) { log.emplace_back(line); };
    tap = MicTap::make(std::move(fake), mainQueue, realChannelFiles(), output);
    tap->channel().onFailure = [this](const std::string& message) { failures.push_back(message); };
  }

  // Hands over duration of device audio in blocks of blockFrames.
  void play(Device& device, std::int64_t durationNs, std::uint32_t blockFrames, const std::vector<std::int64_t>& clicks,
            std::int64_t missingFirst = 0) {
    const std::int64_t end = device.now() + durationNs;
    while (device.now() < end) {
      const Device::Block block = device.next(blockFrames, clicks);
      input->deliver(blockFrames, clicksAt(block.clickFrames), block.captureNs, missingFirst);
      missingFirst = 0;
    }
    input->drain();
    mainQueue.runReady();
  }
  void changeDevice(const AudioFormat& format) {
    input->setInputFormat(format);
    input->announceChange();
    mainQueue.runReady();
  }
  bool logged(const std::string& needle) const {
    for (const std::string& line : log)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }

  test::TempDir dir;
  test::ManualQueue mainQueue;
  test::FakeMicrophone* input = nullptr;
  std::shared_ptr<MicTap> tap;
  std::vector<std::string> log;
  std::vector<std::string> failures;
};

TEST_F(MicTimeline, JitterAloneInsertsNoSilenceAndTheStartIsRecorded) {
  Device device(48000, kStartNs, 3'000'000);
  const std::vector<std::int64_t> clicks{kStartNs + kSecond / 2, kStartNs + 7 * kSecond, kStartNs + 59 * kSecond};
  tap->start(dir / "mic.caf");
  play(device, 60 * kSecond, 960, clicks);
  // Written while recording, for a recorder that gets killed.
  const ReadBack live = readBack(dir / "mic.caf");
  ASSERT_TRUE(live.timing.has_value());
  EXPECT_NEAR(static_cast<double>(live.timing->startNs - kStartNs), 0.0, 3e6);
  tap->stop();

  const ReadBack file = readBack(dir / "mic.caf");
  EXPECT_EQ(static_cast<std::int64_t>(file.samples.size()), 60 * 48000);
  EXPECT_EQ(tap->framesWritten(), 60 * 48000);
  ASSERT_TRUE(file.timing.has_value());
  EXPECT_NEAR(static_cast<double>(file.timing->startNs - kStartNs), 0.0, 1e6);
  EXPECT_NEAR(file.timing->measuredRate, 48000.0, 0.5);
  expectClicksInPlace(file, clicks, 1.0);
  EXPECT_FALSE(logged("Gap in"));
  EXPECT_TRUE(failures.empty());
}

// What happens to the stream in the middle, and what the log says about it.
struct GapCase {
  const char* name;
  std::int64_t lostNs;  // device time never handed over
  bool reportedAsHole;  // the server said so (a hole) or not (frames never came)
  const char* logged;   // the cause in the log line
};

class MicGaps : public MicTimeline, public ::testing::WithParamInterface<GapCase> {};

// A gap is measured by the capture time of the first block after it, so its
// timestamp noise is the error of the silence inserted: the gap cases use
// half a millisecond of noise and hold the clicks to a millisecond.
constexpr std::int64_t kGapJitterNs = 500'000;

TEST_P(MicGaps, LostAudioBecomesSilenceOfTheSameLength) {
  const GapCase& c = GetParam();
  Device device(48000, kStartNs, kGapJitterNs);
  const std::int64_t gapAt = kStartNs + 2 * kSecond;
  const std::vector<std::int64_t> clicks{kStartNs + kSecond, gapAt + c.lostNs + kSecond / 2,
                                         gapAt + c.lostNs + 3 * kSecond};
  tap->start(dir / "mic.caf");
  play(device, 2 * kSecond, 960, clicks);
  const auto lostFrames = static_cast<std::int64_t>(std::llround(static_cast<double>(c.lostNs) * 48e-6));
  device.lose(lostFrames);
  play(device, 4 * kSecond, 960, clicks, c.reportedAsHole ? lostFrames : 0);
  tap->stop();

  const ReadBack file = readBack(dir / "mic.caf");
  EXPECT_NEAR(static_cast<double>(file.samples.size()), 6 * 48000.0 + static_cast<double>(lostFrames), 48.0);
  expectClicksInPlace(file, clicks, 1.0);
  EXPECT_TRUE(logged(std::string("Gap in microphone audio at ")) && logged(c.logged)) << testing::PrintToString(log);
}

INSTANTIATE_TEST_SUITE_P(Causes, MicGaps,
                         ::testing::Values(GapCase{"Hole", 100'000'000, true, "(hole in the stream)"},
                                           GapCase{"LongHole", 1'500'000'000, true, "1500.0 ms"},
                                           GapCase{"NothingDelivered", 250'000'000, false, "(no audio delivered)"},
                                           GapCase{"IdleOutputTenSeconds", 10'000'000'000, false,
                                                   "(no audio delivered)"}),
                         [](const ::testing::TestParamInfo<GapCase>& param) { return std::string(param.param.name); });

TEST_F(MicTimeline, DeviceChangeGapIsSilenceAndLoggedAsSuch) {
  Device device(48000, kStartNs, kGapJitterNs);
  tap->start(dir / "mic.caf");
  std::vector<std::int64_t> clicks{kStartNs + kSecond};
  play(device, 2 * kSecond, 960, clicks);
  changeDevice(AudioFormat::float32(48000, 1));
  // The new device records from 400 ms after the old one's last frame.
  const std::int64_t resumed = device.now() + 400'000'000;
  device.restartAt(resumed, 48000);
  clicks.push_back(resumed + kSecond / 3);
  clicks.push_back(resumed + 2 * kSecond);
  play(device, 3 * kSecond, 960, clicks);
  tap->stop();

  const ReadBack file = readBack(dir / "mic.caf");
  expectClicksInPlace(file, clicks, 1.0);
  EXPECT_TRUE(logged("(device change)")) << testing::PrintToString(log);
  EXPECT_TRUE(logged("Gap in microphone audio at 2.000 s: 4")) << testing::PrintToString(log);
}

TEST_F(MicTimeline, ConvertedDeviceLandsWhereItWasCapturedDespiteTheConvertersDelay) {
  Device device(48000, kStartNs, kGapJitterNs);
  tap->start(dir / "mic.caf");
  std::vector<std::int64_t> clicks{kStartNs + kSecond};
  play(device, 2 * kSecond, 960, clicks);
  changeDevice(AudioFormat::float32(44100, 1));
  const std::int64_t resumed = device.now() + 300'000'000;
  device.restartAt(resumed, 44100);
  clicks.push_back(resumed + 5 * kSecond / 100);  // inside what the converter holds back at first
  clicks.push_back(resumed + kSecond);
  clicks.push_back(resumed + 3 * kSecond);
  play(device, 4 * kSecond, 441, clicks);
  tap->stop();

  const ReadBack file = readBack(dir / "mic.caf");
  EXPECT_EQ(file.rate, 48000.0);
  expectClicksInPlace(file, clicks, 1.0);
  EXPECT_TRUE(failures.empty());
}

class SystemTimeline : public ::testing::Test {
 protected:
  SystemTimeline() {
    CaptureOutput output;
    output.emit = [](const Event&) {};
    output.log = [this](std::string_view line) { log.emplace_back(line); };
    tap = SystemAudioTap::make(source, mainQueue, output);
  }
  ~SystemTimeline() override { tap->stop(); }

  void play(Device& device, std::int64_t durationNs, const std::vector<std::int64_t>& clicks,
            StreamBreak first = StreamBreak::None) {
    const std::int64_t end = device.now() + durationNs;
    while (device.now() < end) {
      const Device::Block block = device.next(480, clicks);
      ASSERT_TRUE(source.lastCapture()->deliver(kFormat, 480, clicksAt(block.clickFrames), block.captureNs, 0, first));
      first = StreamBreak::None;
    }
    SystemAudioTapPeer::drain(*tap);
    mainQueue.runReady();
  }
  bool logged(const std::string& needle) const {
    for (const std::string& line : log)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }

  const AudioFormat kFormat = AudioFormat::float32(48000, 2);
  test::TempDir dir;
  test::ManualQueue mainQueue;
  test::FakeSystemAudioSource source;
  std::shared_ptr<SystemAudioTap> tap;
  std::vector<std::string> log;
};

TEST_F(SystemTimeline, FollowedOutputAndServerRestartAreSilenceOfTheirLength) {
  struct Case {
    StreamBreak what;
    std::int64_t awayNs;
    const char* logged;
  };
  for (const Case& c : {Case{StreamBreak::OutputSwitch, 180'000'000, "ms of silence inserted (output switch)"},
                        Case{StreamBreak::ServerRestart, 2'500'000'000, "(sound server restart)"}}) {
    log.clear();
    Device device(48000, kStartNs, kGapJitterNs);
    tap->start(dir / "system.caf");
    std::vector<std::int64_t> clicks{kStartNs + kSecond};
    play(device, 2 * kSecond, clicks);
    const std::int64_t resumed = device.now() + c.awayNs;
    device.restartAt(resumed, 48000);
    clicks.push_back(resumed + kSecond / 4);
    clicks.push_back(resumed + 2 * kSecond);
    play(device, 3 * kSecond, clicks, c.what);
    tap->stop();
    const ReadBack file = readBack(dir / "system.caf");
    expectClicksInPlace(file, clicks, 1.0);
    EXPECT_TRUE(logged("Gap in system audio at 2.000 s")) << testing::PrintToString(log);
    EXPECT_TRUE(logged(c.logged)) << testing::PrintToString(log);
  }
}

TEST_F(SystemTimeline, ANewStreamThatOverlapsTheOldOneLeavesOutWhatWasCapturedTwice) {
  Device device(48000, kStartNs, 0);
  tap->start(dir / "system.caf");
  std::vector<std::int64_t> clicks{kStartNs + kSecond};
  play(device, 2 * kSecond, clicks);
  // The new output's monitor hands over 40 ms that the old one had already.
  const std::int64_t resumed = device.now() - 40'000'000;
  device.restartAt(resumed, 48000);
  clicks.push_back(resumed + kSecond);
  play(device, 2 * kSecond, clicks, StreamBreak::OutputSwitch);
  tap->stop();

  const ReadBack file = readBack(dir / "system.caf");
  EXPECT_NEAR(static_cast<double>(file.samples.size()), 4 * 48000.0 - 0.040 * 48000, 48.0);
  expectClicksInPlace(file, clicks, 1.0);
  EXPECT_TRUE(logged("Overlap in system audio at 2.000 s: 40.0 ms captured twice, left out (output switch)"))
      << testing::PrintToString(log);
}

}  // namespace
}  // namespace tolvex
