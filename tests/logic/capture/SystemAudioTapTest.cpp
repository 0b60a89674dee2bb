// SPDX-License-Identifier: MIT
#include "logic/capture/SystemAudioTap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "fakes/FakeSystemAudioSource.h"
#include "fakes/ManualQueue.h"
#include "logic/RecorderError.h"
#include "logic/capture/CapturePeers.h"
#include "services/ServiceError.h"
#include "support/LogCapture.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using test::FakeSystemAudioSource;

const AudioFormat kStereo48k = AudioFormat::float32(48000, 2);

// Runs from 0.0005 at frame 0 to 0.5 at frame 999, then repeats. It is never zero, so a lost frame
// can't pass for silence, and the second channel is negated so that swapped channels show.
float ramp(std::uint32_t frame, std::uint32_t channel) {
  return static_cast<float>((frame % 1000) + 1) / 2000.0f * (channel == 0 ? 1.0f : -1.0f);
}

// Holds a tap between a fake source and a main queue that runs only when a test calls runReady, so
// failures stays empty until then. Member order matters: the tap gets the source and the queue at
// construction and is destroyed before both, and dir, declared first, goes last.
class SystemAudioTapTest : public ::testing::Test {
 protected:
  SystemAudioTapTest() : tap(SystemAudioTap::make(source, mainQueue)) {
    tap->channel().onFailure = [this](const std::string& message) { failures.push_back(message); };
  }
  // Ends a capture the test left running while the source, the queue and the directory still
  // exist. Tests that stopped the tap themselves get one more stop here, and tap must not be null.
  ~SystemAudioTapTest() override { tap->stop(); }

  std::filesystem::path file() const { return dir / "m1-system.caf"; }

  // Hands a block to the running capture and waits until the tap has handled it.
  void deliver(const AudioFormat& format, std::uint32_t frames,
               const std::function<float(std::uint32_t, std::uint32_t)>& sample) {
    ASSERT_TRUE(source.lastCapture()->deliver(format, frames, sample));
    // The block is handled on the writer queue, so without the drain the counters and the file
    // could still lag behind the caller's next check.
    SystemAudioTapPeer::drain(*tap);
  }

  test::TempDir dir;
  test::ManualQueue mainQueue;
  FakeSystemAudioSource source;
  std::shared_ptr<SystemAudioTap> tap;
  std::vector<std::string> failures;
};

TEST_F(SystemAudioTapTest, StartCapturesTheDefaultOutputIn48kStereo) {
  // With two outputs on offer, an empty outputId shows that the capture was not pinned to one of
  // them.
  source.setOutputs({{"speakers", "Speakers"}, {"hdmi", "HDMI"}});
  test::LogCapture log;
  tap->start(file());

  const auto capture = source.lastCapture();
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(capture->outputId(), std::nullopt);  // follows the default output
  EXPECT_EQ(capture->format(), kStereo48k);
  EXPECT_TRUE(capture->capturing());
  EXPECT_EQ(log.text(), "[capture] System audio tap started\n");
  // No block yet: no file.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

struct StartFailure {
  const char* name;
  std::function<void(FakeSystemAudioSource&)> script;
  std::string message;
  // Picks which exception type must carry the message. Only the empty output list gives a
  // RecorderError, with a text the script doesn't supply; the other two pass on the scripted text.
  bool isRecorderError;
};

TEST(SystemAudioTapStart, EachFailureRaisesItsOwnText) {
  const StartFailure cases[] = {
      {"output list fails", [](auto& s) { s.failOutputs("Connection refused"); }, "Connection refused", false},
      {"no output", [](auto& s) { s.setOutputs({}); }, "No display found to attach system-audio capture to.", true},
      {"capture does not start", [](auto& s) { s.failStart("Access denied"); }, "Access denied", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ManualQueue mainQueue;
    FakeSystemAudioSource source;
    c.script(source);
    auto tap = SystemAudioTap::make(source, mainQueue);
    test::LogCapture log;
    try {
      tap->start(dir / "x-system.caf");
      // Records the failure without leaving the loop, so the checks below and the remaining cases
      // still run.
      ADD_FAILURE() << "start did not fail";
    } catch (const RecorderError& error) {
      EXPECT_TRUE(c.isRecorderError);
      EXPECT_EQ(error.message, c.message);
    } catch (const ServiceError& error) {
      EXPECT_FALSE(c.isRecorderError);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(source.lastCapture(), nullptr);
    // A failed start leaves nothing for stop to do.
    tap->stop();
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "x-system.caf"));
  }
}

TEST_F(SystemAudioTapTest, FirstBlockCreatesTheFileInItsOwnFormat) {
  tap->start(file());
  deliver(kStereo48k, 480, ramp);
  // Shifted by 480 so that the two blocks form one ramp: file frame 480 must equal ramp(480),
  // which lets the loop below compare by file position alone.
  deliver(kStereo48k, 960, [](std::uint32_t i, std::uint32_t c) { return ramp(i + 480, c); });
  EXPECT_EQ(tap->framesWritten(), 1440);
  EXPECT_EQ(tap->sampleRate(), 48000.0);
  // Begun after the start, so the exact comparison sees the stop's line alone.
  test::LogCapture log;
  tap->stop();
  EXPECT_EQ(log.text(), "[capture] System audio tap stopped (1440 frames)\n");

  const auto pcm = test::readPcmFile(file());
  EXPECT_EQ(pcm.sampleRate, 48000.0);
  ASSERT_EQ(pcm.channels, 2u);
  ASSERT_EQ(pcm.frames(), 1440);
  // A step of 97 checks 15 frames and lands on both sides of the seam between the blocks, at 388
  // and 485.
  for (std::uint32_t i = 0; i < 1440; i += 97) {
    EXPECT_FLOAT_EQ(pcm.planes[0][i], ramp(i, 0));
    EXPECT_FLOAT_EQ(pcm.planes[1][i], ramp(i, 1));
  }
}

TEST_F(SystemAudioTapTest, AFileMadeFromAnotherFormatKeepsThatFormat) {
  const AudioFormat mono441 = AudioFormat::float32(44100, 1);
  tap->start(file());
  deliver(mono441, 441, ramp);
  EXPECT_EQ(tap->sampleRate(), 44100.0);
  // A later block in another format never goes into the file.
  deliver(kStereo48k, 480, ramp);
  EXPECT_EQ(tap->framesWritten(), 441);
  mainQueue.runReady();
  ASSERT_EQ(failures.size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(failures[0].rfind("Writing system audio failed: ", 0), 0u) << failures[0];
  tap->stop();
  const auto pcm = test::readPcmFile(file());
  EXPECT_EQ(pcm.sampleRate, 44100.0);
  EXPECT_EQ(pcm.channels, 1u);
  EXPECT_EQ(pcm.frames(), 441);
}

// The level is the root mean square over both channels: 0.5 in one channel only gives sqrt(0.25 /
// 2) = 0.3536, while a lone 0.9 spike in 512 stereo frames gives about 0.04.
TEST_F(SystemAudioTapTest, EachTakeHasTheLoudestBlockSinceTheLastAndPeakRuns) {
  tap->start(file());
  const auto level = [this] { return tap->channel().takeLevel(); };
  deliver(kStereo48k, 1024, [](auto, std::uint32_t c) { return c == 0 ? 0.5f : 0.0f; });
  // Empties the level, so the next take covers just the two blocks that follow: the louder 0.3536
  // must win although the quieter block came last.
  ASSERT_TRUE(level());
  deliver(kStereo48k, 1024, [](auto, std::uint32_t c) { return c == 0 ? 0.5f : 0.0f; });
  deliver(kStereo48k, 512, [](std::uint32_t i, auto) { return i == 7 ? -0.9f : 0.0f; });
  EXPECT_NEAR(level().value_or(-1), 0.3536f, 1e-4f);
  deliver(kStereo48k, 512, [](std::uint32_t i, auto) { return i == 7 ? -0.9f : 0.0f; });
  // Would still be 0.3536 if a take didn't reset the maximum.
  EXPECT_NEAR(level().value_or(-1), std::sqrt(2 * 0.81f / (512 * 2)), 1e-6f);  // both channels carry it
  deliver(kStereo48k, 512, [](auto, auto) { return 0.0f; });
  // A silent block is a level of 0, whereas no block since the last take is no level at all.
  EXPECT_EQ(level(), 0.0f);
  EXPECT_EQ(level(), std::nullopt);
  EXPECT_FALSE(mainQueue.hasPendingWork());  // nothing is posted per block
  // Peak is the largest absolute sample, here from -0.9, and takes don't reset it.
  EXPECT_FLOAT_EQ(tap->peak(), 0.9f);
}

TEST_F(SystemAudioTapTest, LevelsNobodyTakesDoNotHoldBackPeakOrFrames) {
  tap->start(file());
  for (int i = 0; i < 3; ++i) deliver(kStereo48k, 300, [](auto, auto) { return 0.25f; });
  EXPECT_EQ(tap->framesWritten(), 900);
  EXPECT_FLOAT_EQ(tap->peak(), 0.25f);
  EXPECT_EQ(tap->channel().takeLevel(), 0.25f);
}

TEST_F(SystemAudioTapTest, AFileThatCannotBeCreatedIsReportedForEveryBlockUntilItCanBe) {
  // The parent directory doesn't exist yet, which is what makes creating the file fail.
  const auto missing = dir / "later" / "m1-system.caf";
  tap->start(missing);
  deliver(kStereo48k, 100, ramp);
  deliver(kStereo48k, 100, ramp);
  mainQueue.runReady();
  EXPECT_EQ(failures, (std::vector<std::string>{"Couldn't create the system-audio file.",
                                                "Couldn't create the system-audio file."}));
  EXPECT_EQ(tap->framesWritten(), 0);
  std::filesystem::create_directory(dir / "later");
  deliver(kStereo48k, 100, [](std::uint32_t i, auto) { return i * 0.001f; });
  tap->stop();
  const auto pcm = test::readPcmFile(missing);
  ASSERT_EQ(pcm.frames(), 100);
  EXPECT_FLOAT_EQ(pcm.planes[0][0], 0.0f);  // the file starts with the block that created it
  EXPECT_FLOAT_EQ(pcm.planes[0][99], 0.099f);
}

TEST_F(SystemAudioTapTest, CaptureDeathIsLoggedAndReportedWithTheReasonAlone) {
  test::LogCapture log;
  tap->start(file());
  deliver(kStereo48k, 200, ramp);
  source.lastCapture()->die("Connection terminated");
  SystemAudioTapPeer::drain(*tap);
  EXPECT_TRUE(log.waitFor("[capture] ERROR System audio stream died: Connection terminated\n"));
  mainQueue.runReady();
  // The log line carries a prefix; the owner gets just the source's own text.
  EXPECT_EQ(failures, std::vector<std::string>{"Connection terminated"});
  // The owner's stop still closes the file with what was written.
  tap->stop();
  EXPECT_TRUE(log.waitFor("[capture] System audio tap stopped (200 frames)\n"));
  EXPECT_EQ(test::readPcmFile(file()).frames(), 200);
}

TEST_F(SystemAudioTapTest, DeathHandledAfterTheStopBeganIsIgnored) {
  tap->start(file());
  const auto capture = source.lastCapture();
  // Hold the writer queue so the death waits there while the stop begins.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  SystemAudioTapPeer::writerQueue(*tap).post([open] { open.wait(); });
  capture->die("late");
  // Runs on its own thread so that this one stays free to open the gate even if stop waits for the
  // writer queue.
  auto stopping = std::async(std::launch::async, [&] { tap->stop(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (capture->stopCalls() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // The stop has now reached the capture while the death still sits behind the gate, which is the
  // order under test.
  ASSERT_EQ(capture->stopCalls(), 1);
  test::LogCapture log;
  gate.set_value();
  stopping.get();
  mainQueue.runReady();
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(log.text(), "[capture] System audio tap stopped (0 frames)\n");
}

TEST_F(SystemAudioTapTest, SecondStopDoesNothing) {
  tap->start(file());
  tap->stop();
  test::LogCapture log;
  tap->stop();
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(source.lastCapture()->stopCalls(), 1);
}

TEST_F(SystemAudioTapTest, StopThatComesDuringTheStartEndsTheCaptureThatStartMade) {
  source.holdStarts();
  auto starting = std::async(std::launch::async, [&] { tap->start(file()); });
  // Wait (with a deadline) until the start is waiting for the source.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (source.startsWaiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(source.startsWaiting(), 1);
  // Set just before the call, so the stop may come while the start is held or shortly after its
  // release; the checks at the end hold for both.
  std::atomic<bool> stopEntered{false};
  auto stopping = std::async(std::launch::async, [&] {
    stopEntered = true;
    tap->stop();
  });
  while (!stopEntered && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  source.releaseStarts();
  starting.get();
  stopping.get();
  const auto capture = source.lastCapture();
  EXPECT_EQ(capture->stopCalls(), 1);
  EXPECT_FALSE(capture->capturing());
}

TEST_F(SystemAudioTapTest, FailureScheduledBeforeTheTapWentIsDropped) {
  tap->start(file());
  source.lastCapture()->die("gone");
  // Makes sure the failure is already waiting in the main queue. A death handled after the stop
  // began would be ignored, and the test would pass without testing the drop.
  SystemAudioTapPeer::drain(*tap);
  tap->stop();
  tap.reset();  // the owner let go before the main queue ran
  mainQueue.runReady();
  EXPECT_TRUE(failures.empty());
  tap = SystemAudioTap::make(source, mainQueue);  // for the fixture's own stop
}

TEST_F(SystemAudioTapTest, RestartingResetsCountersButKeepsSampleRate) {
  tap->start(file());
  // A rate other than 48000, so that the last check can tell a kept rate from a default one; no
  // block arrives after the restart.
  deliver(AudioFormat::float32(44100, 2), 100, [](auto, auto) { return 0.5f; });
  tap->stop();
  tap->start(dir / "again-system.caf");
  EXPECT_EQ(tap->framesWritten(), 0);
  EXPECT_FLOAT_EQ(tap->peak(), 0.0f);
  EXPECT_EQ(tap->sampleRate(), 44100.0);
}

}  // namespace
}  // namespace tolvex
