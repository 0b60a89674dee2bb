// SPDX-License-Identifier: MIT
#include "logic/capture/MicTap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "fakes/FakeMicrophone.h"
#include "fakes/ManualQueue.h"
#include "logic/RecorderError.h"
#include "services/ServiceError.h"
#include "support/LogCapture.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using test::FakeMicrophone;

// Drives a microphone tap from a fake input and a main queue run by hand, then checks the recorded
// file, the log, the fake's call list and the reported failures. The tap owns the fake; the tests
// keep a raw pointer to it to deliver blocks, change its format and announce a device change.
// Blocks are handled away from the test's own flow, so the input is drained before counts or
// levels are read. Device changes and failure messages travel over the main queue and take effect
// when the test runs it.
const AudioFormat kMono48k = AudioFormat::float32(48000, 1);

// A sample value that tells its frame and channel, so that lost, repeated or swapped frames show
// in the file. Frame 750 of channel 1 gives 250 / 1000 + 0.25 = 0.5. The pattern repeats every 500
// frames, and for two channels it stays below 0.75, clear of full scale.
float ramp(std::uint32_t frame, std::uint32_t channel) {
  return static_cast<float>(frame % 500) / 1000.0f + 0.25f * static_cast<float>(channel);
}

// A writer that fails every write, like a full disk.
class FullDiskWriter final : public AudioFileWriter {
 public:
  explicit FullDiskWriter(const AudioFormat& format) : format_(format) {}
  // Both formats are the one it was made with, so the tap has nothing to convert and each block
  // gets as far as write.
  const AudioFormat& storedFormat() const override { return format_; }
  const AudioFormat& processingFormat() const override { return format_; }
  // The text comes back word for word in the failure messages the full-disk tests expect.
  void write(const AudioBuffer&) override { throw ServiceError("/x/m1-mic.caf: No space left on device"); }
  std::int64_t framesWritten() const override { return 0; }

 private:
  AudioFormat format_;
};

class MicTapTest : public ::testing::Test {
 protected:
  // Takes the file maker as a parameter so that a derived fixture can swap in a writer that fails.
  explicit MicTapTest(ChannelFileMaker makeFile = realChannelFiles()) {
    auto fake = std::make_unique<FakeMicrophone>();
    // Taken before the move below, which leaves fake empty. The pointer is good for as long as the
    // tap lives.
    input = fake.get();
    tap = MicTap::make(std::move(fake), mainQueue, std::move(makeFile));
    // Collects messages in the order they arrive. They come by way of mainQueue, so failures stays
    // empty until a test runs the queue.
    tap->channel().onFailure = [this](const std::string& message) { failures.push_back(message); };
  }

  std::filesystem::path file() const { return dir / "m1-mic.caf"; }

  // Blocks of the given sizes, frame numbers running on from first.
  void deliver(std::initializer_list<std::uint32_t> sizes, std::uint32_t first = 0) {
    std::uint32_t at = first;
    for (const std::uint32_t frames : sizes) {
      // The lambda copies at, so each block keeps its own first frame although at moves on.
      // deliver({1, 100}) gives frame 0, then frames 1 to 100.
      input->deliver(frames, [at](std::uint32_t i, std::uint32_t c) { return ramp(at + i, c); });
      at += frames;
    }
    // Waits for the blocks to be dealt with, so the caller may read counts, levels and the file's
    // contents right after.
    input->drain();
  }
  // Runs the configuration change through the main queue.
  void changeDevice(const AudioFormat& format) {
    // The new format has to be in place before the notice goes out, because the recovery starts
    // the input in whatever format it finds.
    input->setInputFormat(format);
    input->announceChange();
    // The announcement only queues the recovery; this run carries it out.
    mainQueue.runReady();
  }

  test::TempDir dir;
  test::ManualQueue mainQueue;
  FakeMicrophone* input = nullptr;  // owned by the tap
  std::shared_ptr<MicTap> tap;
  std::vector<std::string> failures;
};

TEST_F(MicTapTest, RecordsBlocksOfAnySizeInTheInputsOwnFormat) {
  // Set before the start, since the file takes its format from what the input offers at that
  // moment.
  input->setInputFormat(AudioFormat::float32(44100, 2));
  test::LogCapture log;
  tap->start(file());
  EXPECT_EQ(log.text(), "[capture] Mic tap started at 44100.0 Hz\n");
  EXPECT_EQ(input->startedFormat(), AudioFormat::float32(44100, 2));
  EXPECT_TRUE(input->running());
  EXPECT_EQ(tap->sampleRate(), 44100.0);

  deliver({1, 100, 4096, 5000});
  // 1 + 100 + 4096 + 5000 frames: no block is dropped, padded or cut to a fixed size.
  EXPECT_EQ(tap->framesWritten(), 9197);
  tap->stop();
  EXPECT_TRUE(log.waitFor("[capture] Mic tap stopped (9197 frames)\n"));
  EXPECT_FALSE(input->running());
  // A registration left behind would let a later device change reach a stopped tap.
  EXPECT_EQ(input->liveObservers(), 0u);

  const auto pcm = test::readPcmFile(file());
  EXPECT_EQ(pcm.sampleRate, 44100.0);
  ASSERT_EQ(pcm.channels, 2u);
  ASSERT_EQ(pcm.frames(), 9197);
  // 131 shares no factor with 500, so the 71 frames looked at all fall on different places of the
  // ramp.
  for (std::uint32_t i = 0; i < 9197; i += 131) {
    EXPECT_FLOAT_EQ(pcm.planes[0][i], ramp(i, 0));
    EXPECT_FLOAT_EQ(pcm.planes[1][i], ramp(i, 1));
  }
}

TEST_F(MicTapTest, NoUsableInputFailsBeforeAnythingIsMade) {
  // A first recording at 44.1 kHz sets the rate that a failed start must keep.
  input->setInputFormat(AudioFormat::float32(44100, 1));
  tap->start(dir / "first-mic.caf");
  tap->stop();

  // Zero rate, zero channels, NaN and a negative rate. NaN needs its own case because it is
  // neither below nor above zero.
  const AudioFormat unusable[] = {
      AudioFormat::float32(0, 1),
      AudioFormat::float32(48000, 0),
      AudioFormat::float32(std::numeric_limits<double>::quiet_NaN(), 1),
      AudioFormat::float32(-48000, 1),
  };
  for (const auto& format : unusable) {
    SCOPED_TRACE(format.describe());
    input->setInputFormat(format);
    const auto callsBefore = input->calls();
    // The first recording already left a "start" in the list, so the count is compared with this
    // one and not with zero.
    const auto startsBefore = std::count(callsBefore.begin(), callsBefore.end(), "start");
    try {
      tap->start(file());
      ADD_FAILURE() << "start did not fail";
    } catch (const RecorderError& error) {
      EXPECT_EQ(error.message, "No usable microphone input was found.");
    }
    // The format is judged before any side effect: no file, no start of the input, no observer,
    // and sampleRate still reports the last good recording.
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(tap->sampleRate(), 44100.0);
    const auto calls = input->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), startsBefore);
    EXPECT_FALSE(input->running());
    EXPECT_EQ(input->liveObservers(), 0u);
  }
}

TEST_F(MicTapTest, FileThatCannotBeCreatedRaisesThePlatformError) {
  try {
    // The parent directory does not exist, so making the file fails. This comes before the input
    // is touched, hence no observer and nothing running afterwards.
    tap->start(dir / "missing" / "m1-mic.caf");
    ADD_FAILURE() << "start did not fail";
  } catch (const ServiceError& error) {
    EXPECT_NE(std::string(error.what()).find("missing/m1-mic.caf"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(input->running());
  EXPECT_EQ(input->liveObservers(), 0u);
}

// The file is made and the observer registered before the input starts, so a failing start leaves
// both behind. The caller must still call stop, which removes the observer and closes a readable
// file of zero frames.
TEST_F(MicTapTest, InputThatDoesNotStartLeavesTheTapHalfStartedUntilStop) {
  input->failStarts("Input/output error");
  test::LogCapture log;
  try {
    tap->start(file());
    ADD_FAILURE() << "start did not fail";
  } catch (const ServiceError& error) {
    EXPECT_EQ(std::string(error.what()), "Input/output error");
  }
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_FALSE(input->running());
  // Still registered, unlike after a file that could not be created.
  EXPECT_EQ(input->liveObservers(), 1u);
  EXPECT_EQ(log.text(), "");  // no start line
  tap->stop();
  EXPECT_EQ(log.text(), "[capture] Mic tap stopped (0 frames)\n");
  EXPECT_FALSE(input->running());
  EXPECT_EQ(input->liveObservers(), 0u);
  EXPECT_EQ(test::readPcmFile(file()).frames(), 0);
}

TEST_F(MicTapTest, StopOnANeverStartedTapDoesNoHarm) {
  test::LogCapture log;
  // Each call logs its line with zero frames; a second stop is no special case.
  tap->stop();
  tap->stop();
  EXPECT_EQ(log.text(), "[capture] Mic tap stopped (0 frames)\n[capture] Mic tap stopped (0 frames)\n");
}

TEST_F(MicTapTest, EachTakeHasTheLoudestBlockSinceTheLastAndPeakRunsUntilTheNextStart) {
  tap->start(file());
  EXPECT_EQ(tap->channel().takeLevel(), std::nullopt);  // no block yet
  input->deliver(2048, [](auto, auto) { return 0.0f; });
  input->drain();
  // A silent block counts as heard and gives 0.0, which differs from the empty answer before it.
  EXPECT_EQ(tap->channel().takeLevel(), 0.0f);
  input->deliver(10, [](auto, auto) { return 0.05f; });
  // The loud frame is negative and comes last, so the peak must use absolute values and look at
  // the whole block. The level is the root mean square: (999 × 0.01 + 0.81) / 1000 = 0.0108, whose
  // root is about 0.104, while the peak is 0.9.
  input->deliver(1000, [](std::uint32_t i, auto) { return i == 999 ? -0.9f : 0.1f; });
  // Quiet blocks stand on both sides of the loud one, so neither the first nor the last level
  // would pass for the loudest.
  input->deliver(10, [](auto, auto) { return 0.05f; });
  input->drain();
  const auto loudest = tap->channel().takeLevel();
  ASSERT_TRUE(loudest);
  EXPECT_NEAR(*loudest, std::sqrt((999 * 0.01f + 0.81f) / 1000), 1e-5f);
  EXPECT_EQ(tap->channel().takeLevel(), std::nullopt);  // taken: never reported twice
  EXPECT_FALSE(mainQueue.hasPendingWork());             // nothing is posted per block
  EXPECT_FLOAT_EQ(tap->peak(), 0.9f);
  input->deliver(10, [](auto, auto) { return 0.2f; });  // its level never taken
  input->drain();
  tap->stop();
  EXPECT_FLOAT_EQ(tap->peak(), 0.9f);
  // A new start clears the level left waiting by the 0.2 block as well as the peak and the frame
  // count; otherwise the new recording would open with sound from the old one.
  tap->start(dir / "again-mic.caf");
  EXPECT_EQ(tap->channel().takeLevel(), std::nullopt);
  EXPECT_FLOAT_EQ(tap->peak(), 0.0f);
  EXPECT_EQ(tap->framesWritten(), 0);
  tap->stop();
}

TEST_F(MicTapTest, LevelsNobodyTakesDoNotHoldBackPeakOrFrames) {
  tap->start(file());
  // Three blocks with no take between them still count in full: 3 × 64 = 192 frames.
  for (int i = 0; i < 3; ++i) input->deliver(64, [](auto, auto) { return -0.5f; });
  input->drain();
  EXPECT_EQ(tap->framesWritten(), 192);
  EXPECT_FLOAT_EQ(tap->peak(), 0.5f);
  EXPECT_EQ(tap->channel().takeLevel(), 0.5f);
  tap->stop();
}

class MicTapOnFullDisk : public MicTapTest {
 protected:
  // Ignores the path, so no file is made, and hands the stored format to the failing writer.
  MicTapOnFullDisk()
      : MicTapTest([](const std::filesystem::path&, const AudioFormat& stored, const AudioFormat&) {
          return std::make_unique<FullDiskWriter>(stored);
        }) {}
};

TEST_F(MicTapOnFullDisk, EveryFailingWriteIsReportedOnItsOwnAndNotCounted) {
  tap->start(file());
  // Three blocks give three messages; they are not merged into one, and none of the 600 frames is
  // counted.
  deliver({100, 200, 300});
  EXPECT_TRUE(failures.empty());  // not on the tap thread
  mainQueue.runReady();
  EXPECT_EQ(failures,
            std::vector<std::string>(3, "Writing microphone audio failed: /x/m1-mic.caf: No space left on device"));
  EXPECT_EQ(tap->framesWritten(), 0);
  EXPECT_EQ(tap->channel().takeLevel(), std::nullopt);  // a block not written has no level
  EXPECT_TRUE(input->running());                        // recording goes on
  tap->stop();
}

TEST_F(MicTapTest, NotificationWhileIdleOrAfterStopDoesNothing) {
  tap->start(file());
  deliver({480});
  tap->stop();
  // Captured only now, so the start and stop lines of the recording are not in it.
  test::LogCapture log;
  // The registration ended with the stop; the input has nobody to tell.
  changeDevice(AudioFormat::float32(44100, 1));
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(tap->deviceChangedMidRecording());
  EXPECT_FALSE(input->running());
}

TEST_F(MicTapTest, ChangeToADeviceOfTheSameFormatGoesOnWithoutAConverter) {
  tap->start(file());
  deliver({1000});
  test::LogCapture log;
  changeDevice(kMono48k);
  EXPECT_EQ(log.text(),
            "[capture] WARN Mic route changed at 1000 frames \xE2\x80\x94 recovering (gap marker)\n"
            "[capture] Mic recovered on new device at 48000.0 Hz\n");
  EXPECT_TRUE(tap->deviceChangedMidRecording());
  EXPECT_TRUE(input->running());
  const std::vector<std::string> expected{"stop", "start"};
  const auto calls = input->calls();
  ASSERT_GE(calls.size(), expected.size());
  // Only the last two calls belong to the change. The input is stopped before it is started again,
  // even though the format is the same.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), expected);

  // Numbering goes on at 1000, so one unbroken ramp must run through the file across the change.
  deliver({500}, 1000);
  tap->stop();
  EXPECT_TRUE(tap->deviceChangedMidRecording());
  const auto pcm = test::readPcmFile(file());
  ASSERT_EQ(pcm.frames(), 1500);
  // Unconverted: sample for sample what the device gave.
  for (std::uint32_t i = 0; i < 1500; i += 37) EXPECT_FLOAT_EQ(pcm.planes[0][i], ramp(i, 0));
}

TEST_F(MicTapTest, ChangeToAnotherRateConvertsIntoTheFilesFormat) {
  tap->start(file());
  deliver({4800});
  changeDevice(AudioFormat::float32(44100, 2));
  EXPECT_EQ(input->startedFormat(), AudioFormat::float32(44100, 2));
  // One second of a 441 Hz tone from the new device, in blocks of odd sizes.
  std::uint32_t at = 0;
  // The sizes add up to 44,100 frames, one second at the new rate.
  for (const std::uint32_t frames : {441u, 4410u, 13230u, 26019u}) {
    // The phase runs on through at, so the block borders put no clicks in the tone. Channel 1 is a
    // steady 0.9, which would push the measured level far off if it were mixed in.
    input->deliver(frames, [at](std::uint32_t i, std::uint32_t c) {
      return c == 0 ? 0.5f * static_cast<float>(std::sin(2 * M_PI * 441.0 * (at + i) / 44100.0)) : 0.9f;
    });
    at += frames;
  }
  input->drain();
  mainQueue.runReady();
  EXPECT_TRUE(failures.empty());
  // The file keeps the rate it was started with; the converter adapts the new device to it.
  EXPECT_EQ(tap->sampleRate(), 48000.0);
  const std::int64_t written = tap->framesWritten();
  // 44 100 frames in make about 48 000 frames out, less what the resampler holds back.
  EXPECT_GT(written, 4800 + 47000);
  EXPECT_LE(written, 4800 + 48000);
  tap->stop();

  const auto pcm = test::readPcmFile(file());
  EXPECT_EQ(pcm.sampleRate, 48000.0);
  ASSERT_EQ(pcm.channels, 1u);
  EXPECT_EQ(pcm.frames(), written);
  // The file's one channel carries the new device's first channel (the tone), not the second.
  double sum = 0;
  // Skips the 4800 frames recorded before the change and another 0.1 s at each end of the tone,
  // where the resampler may still be settling.
  const std::int64_t from = 4800 + 4800, to = written - 4800;
  for (std::int64_t i = from; i < to; ++i) sum += pcm.planes[0][i] * pcm.planes[0][i];
  // A sine of amplitude 0.5 has a root mean square of 0.5 / √2, about 0.354.
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(to - from)), 0.5 / std::sqrt(2.0), 0.01);
}

TEST_F(MicTapTest, BackOnTheFilesFormatTheConverterIsDropped) {
  tap->start(file());
  deliver({1000});
  changeDevice(AudioFormat::float32(44100, 1));
  input->deliver(4410, [](auto, auto) { return 0.1f; });
  input->drain();
  changeDevice(kMono48k);
  // Read after the change back, so the 700 frames that follow must start exactly here in the file.
  const std::int64_t before = tap->framesWritten();
  deliver({700}, 1000);
  tap->stop();
  const auto pcm = test::readPcmFile(file());
  ASSERT_EQ(pcm.frames(), before + 700);
  // The last 700 frames are exactly what the device gave.
  for (std::uint32_t i = 0; i < 700; i += 13) EXPECT_FLOAT_EQ(pcm.planes[0][before + i], ramp(1000 + i, 0));
}

TEST_F(MicTapTest, DisappearedMicrophoneIsReportedAndTheFileKept) {
  tap->start(file());
  deliver({2400});
  test::LogCapture log;
  // Zero rate and zero channels stand for no microphone at all. The recovery logs the route change
  // but no "recovered" line.
  changeDevice(AudioFormat::float32(0, 0));
  EXPECT_EQ(log.text(), "[capture] WARN Mic route changed at 2400 frames \xE2\x80\x94 recovering (gap marker)\n");
  mainQueue.runReady();
  EXPECT_EQ(failures, std::vector<std::string>{"The microphone disappeared mid-recording and couldn't be recovered."});
  EXPECT_FALSE(input->running());
  // The count must stay at 2400 in the stop line and in the file.
  deliver({100});  // nothing listens
  tap->stop();
  EXPECT_TRUE(log.waitFor("[capture] Mic tap stopped (2400 frames)\n"));
  EXPECT_TRUE(tap->deviceChangedMidRecording());
  EXPECT_EQ(test::readPcmFile(file()).frames(), 2400);
}

TEST_F(MicTapTest, AnAbsenceIsReportedOnceHoweverManyNoticesComeUntilTheMicIsBack) {
  const std::string gone = "The microphone disappeared mid-recording and couldn't be recovered.";
  tap->start(file());
  deliver({100});
  changeDevice(AudioFormat::float32(0, 0));
  changeDevice(AudioFormat::float32(0, 0));  // the server restoring its default, say
  mainQueue.runReady();
  EXPECT_EQ(failures, std::vector<std::string>{gone});
  // A recovery that works ends the absence, so the next loss is reported again: three empty
  // notices in all, two messages.
  changeDevice(kMono48k);
  EXPECT_TRUE(input->running());
  // Unplugged again after coming back: that is a new absence.
  changeDevice(AudioFormat::float32(0, 0));
  mainQueue.runReady();
  EXPECT_EQ(failures, (std::vector<std::string>{gone, gone}));
  tap->stop();
}

TEST_F(MicTapTest, RestartFailureIsReportedWithThePlatformText) {
  tap->start(file());
  // Set after the first start has worked, so only the restart fails.
  input->failStarts("Device or resource busy");
  changeDevice(kMono48k);
  mainQueue.runReady();
  EXPECT_EQ(failures,
            std::vector<std::string>{"Couldn't restart the microphone after a device change: Device or resource busy"});
  EXPECT_FALSE(input->running());

  // A later notification may bring the audio back.
  input->failStarts(std::nullopt);
  test::LogCapture log;
  changeDevice(kMono48k);
  EXPECT_TRUE(input->running());
  EXPECT_NE(log.text().find("Mic recovered on new device at 48000.0 Hz"), std::string::npos);
  tap->stop();
}

TEST_F(MicTapTest, TwoNotificationsMakeTwoRecoveries) {
  tap->start(file());
  deliver({100});
  test::LogCapture log;
  input->setInputFormat(AudioFormat::float32(44100, 1));
  // Both notices are queued before the queue runs, and the second is not folded into the first.
  input->announceChange();
  input->announceChange();
  mainQueue.runReady();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[capture] WARN Mic route changed at 100 frames \xE2\x80\x94 recovering (gap marker)");
  EXPECT_EQ(lines[1], "[capture] Mic recovered on new device at 44100.0 Hz");
  // Still 100 frames, as no audio came between the two recoveries.
  EXPECT_EQ(lines[2], "[capture] WARN Mic route changed at 100 frames \xE2\x80\x94 recovering (gap marker)");
  EXPECT_EQ(lines[3], "[capture] Mic recovered on new device at 44100.0 Hz");
  input->deliver(4410, [](auto, auto) { return 0.3f; });
  input->drain();
  // The tap still writes after being restarted twice in a row, and the file stays at its first
  // rate of 48 kHz.
  EXPECT_GT(tap->framesWritten(), 100);
  tap->stop();
  EXPECT_EQ(test::readPcmFile(file()).sampleRate, 48000.0);
}

TEST_F(MicTapOnFullDisk, FailureScheduledForAGoneTapIsDropped) {
  tap->start(file());
  deliver({10});  // schedules the failure
  tap->stop();
  // The queued report outlives the tap, so it has to find out that the tap is gone before it calls
  // onFailure.
  tap.reset();
  mainQueue.runReady();
  EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace tolvex
