// SPDX-License-Identifier: MIT
#include "logic/capture/SystemAudioTap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include "fakes/FakeSystemAudioCapture.h"
#include "fakes/ManualQueue.h"
#include "logic/capture/TapError.h"
#include "support/LogCapture.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using test::FakeSampleBuffer;
using test::FakeSystemAudioCapture;

const AudioFormat kStereo48k = AudioFormat::float32(48000, 2);

float ramp(std::uint32_t frame, std::uint32_t channel) {
  return static_cast<float>((frame % 1000) + 1) / 2000.0f * (channel == 0 ? 1.0f : -1.0f);
}

class SystemAudioTapTest : public ::testing::Test {
 protected:
  SystemAudioTapTest() : tap(SystemAudioTap::make(service, mainQueue)) {
    tap->onFailure = [this](const std::string& message) { failures.push_back(message); };
    tap->onLevel = [this](float level) { levels.push_back(level); };
  }
  ~SystemAudioTapTest() override { tap->stop(); }

  std::filesystem::path file() const { return dir / "m1-system.caf"; }

  // Hands buffer to the running stream and waits until the tap has handled it.
  void deliver(const FakeSampleBuffer& buffer, SampleBufferType type = SampleBufferType::Audio) {
    ASSERT_TRUE(service.lastStream()->deliver(buffer, type));
    runSync(tap->writerQueue(), [] {});
  }
  std::uint32_t scratchCapacity() {
    std::uint32_t capacity = 0;
    runSync(tap->writerQueue(), [&] { capacity = tap->scratchCapacity(); });
    return capacity;
  }
  const AudioBuffer* scratch() {
    const AudioBuffer* buffer = nullptr;
    runSync(tap->writerQueue(), [&] { buffer = tap->scratchBuffer(); });
    return buffer;
  }

  test::TempDir dir;
  test::ManualQueue mainQueue;
  FakeSystemAudioCapture service;
  std::shared_ptr<SystemAudioTap> tap;
  std::vector<std::string> failures;
  std::vector<float> levels;
};

TEST_F(SystemAudioTapTest, StartMakesAnAudioOnlyStreamOnTheFirstDisplay) {
  service.setDisplays({{"speakers", "Speakers"}, {"hdmi", "HDMI"}});
  test::LogCapture log;
  tap->start(file());

  const auto stream = service.lastStream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->filter().display.id, "speakers");
  EXPECT_TRUE(stream->filter().excludedWindows.empty());
  const StreamConfiguration config = stream->configuration();
  EXPECT_TRUE(config.capturesAudio);
  EXPECT_TRUE(config.excludesCurrentProcessAudio);
  EXPECT_EQ(config.sampleRate, 48000);
  EXPECT_EQ(config.channelCount, 2);
  EXPECT_EQ(config.width, 2u);
  EXPECT_EQ(config.height, 2u);
  EXPECT_EQ(config.minimumFrameInterval.value, 1);
  EXPECT_EQ(config.minimumFrameInterval.timescale, 2);
  EXPECT_EQ(stream->outputType(), SampleBufferType::Audio);
  EXPECT_TRUE(stream->capturing());
  EXPECT_EQ(log.text(), "[capture] System audio tap started\n");
  // No buffer yet: no file.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

struct StartFailure {
  const char* name;
  std::function<void(FakeSystemAudioCapture&)> script;
  std::string message;
  bool isTapError;
  bool streamMade;
};

TEST(SystemAudioTapStart, EachFailureRaisesItsOwnText) {
  const StartFailure cases[] = {
      {"content query fails", [](auto& s) { s.failContentQuery("Connection refused"); }, "Connection refused", false,
       false},
      {"no display", [](auto& s) { s.setDisplays({}); }, "No display found to attach system-audio capture to.", true,
       false},
      {"audio output refused", [](auto& s) { s.failAddOutput("No such entity"); }, "No such entity", false, true},
      {"capture does not start", [](auto& s) { s.failStart("Access denied"); }, "Access denied", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ManualQueue mainQueue;
    FakeSystemAudioCapture service;
    c.script(service);
    auto tap = SystemAudioTap::make(service, mainQueue);
    test::LogCapture log;
    try {
      tap->start(dir / "x-system.caf");
      ADD_FAILURE() << "start did not fail";
    } catch (const TapError& error) {
      EXPECT_TRUE(c.isTapError);
      EXPECT_EQ(error.message, c.message);
    } catch (const ServiceError& error) {
      EXPECT_FALSE(c.isTapError);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(service.lastStream() != nullptr, c.streamMade);
    if (c.streamMade) {
      EXPECT_FALSE(service.lastStream()->handleAlive());  // the stream is dropped
      EXPECT_FALSE(service.lastStream()->capturing());
    }
    // A failed start leaves nothing for stop to do.
    tap->stop();
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "x-system.caf"));
  }
}

TEST_F(SystemAudioTapTest, FirstAudioBufferCreatesTheFileInItsOwnFormat) {
  tap->start(file());
  deliver(FakeSampleBuffer::make(kStereo48k, 480, ramp));
  deliver(FakeSampleBuffer::make(kStereo48k, 960, [](std::uint32_t i, std::uint32_t c) { return ramp(i + 480, c); }));
  EXPECT_EQ(tap->framesWritten(), 1440);
  EXPECT_EQ(tap->sampleRate(), 48000.0);
  test::LogCapture log;
  tap->stop();
  EXPECT_EQ(log.text(), "[capture] System audio tap stopped (1440 frames)\n");

  const auto pcm = test::readPcmFile(file());
  EXPECT_EQ(pcm.sampleRate, 48000.0);
  ASSERT_EQ(pcm.channels, 2u);
  ASSERT_EQ(pcm.frames(), 1440);
  for (std::uint32_t i = 0; i < 1440; i += 97) {
    EXPECT_FLOAT_EQ(pcm.planes[0][i], ramp(i, 0));
    EXPECT_FLOAT_EQ(pcm.planes[1][i], ramp(i, 1));
  }
}

TEST_F(SystemAudioTapTest, AFileMadeFromAnotherFormatKeepsThatFormat) {
  const AudioFormat mono441 = AudioFormat::float32(44100, 1);
  tap->start(file());
  deliver(FakeSampleBuffer::make(mono441, 441, ramp));
  EXPECT_EQ(tap->sampleRate(), 44100.0);
  // A later buffer in another format never goes into the file.
  deliver(FakeSampleBuffer::make(kStereo48k, 480, ramp));
  EXPECT_EQ(tap->framesWritten(), 441);
  mainQueue.runReady();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind("Writing system audio failed: ", 0), 0u) << failures[0];
  tap->stop();
  const auto pcm = test::readPcmFile(file());
  EXPECT_EQ(pcm.sampleRate, 44100.0);
  EXPECT_EQ(pcm.channels, 1u);
  EXPECT_EQ(pcm.frames(), 441);
}

TEST_F(SystemAudioTapTest, BuffersThatAreNotUsableAudioAreIgnored) {
  tap->start(file());
  struct Case {
    const char* name;
    std::function<void(FakeSampleBuffer&)> spoil;
    SampleBufferType type = SampleBufferType::Audio;
  };
  const Case cases[] = {
      {"screen buffer", [](auto&) {}, SampleBufferType::Screen},
      {"invalid", [](auto& b) { b.valid = false; }},
      {"no stream description", [](auto& b) { b.description.reset(); }},
      {"zero frames", [](auto& b) { b.samples = 0; }},
      {"negative frames", [](auto& b) { b.samples = -5; }},
      {"more frames than a signed 32-bit count", [](auto& b) {
         b.samples = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
       }},
      {"format we cannot hold", [](auto& b) { b.description->formatId = 0x61616320; }},  // 'aac '
      {"copy fails", [](auto& b) { b.copyStatus = -12737; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = FakeSampleBuffer::make(kStereo48k, 256, ramp);
    c.spoil(buffer);
    deliver(buffer, c.type);
  }
  mainQueue.runReady();
  EXPECT_EQ(tap->framesWritten(), 0);
  EXPECT_FLOAT_EQ(tap->peak(), 0.0f);
  EXPECT_TRUE(levels.empty());
  EXPECT_TRUE(failures.empty());
  tap->stop();
  // Only the failed copy got as far as the file; nothing was written into it.
  EXPECT_EQ(test::readPcmFile(file()).frames(), 0);
}

TEST_F(SystemAudioTapTest, ScreenBuffersNeverTouchTheScratchBuffer) {
  tap->start(file());
  deliver(FakeSampleBuffer::make(kStereo48k, 256, ramp), SampleBufferType::Screen);
  EXPECT_EQ(scratchCapacity(), 0u);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SystemAudioTapTest, ScratchBufferIsReusedUntilTheFormatChangesOrABufferDoesNotFit) {
  tap->start(file());
  deliver(FakeSampleBuffer::make(kStereo48k, 1024, ramp));
  const AudioBuffer* first = scratch();
  EXPECT_EQ(scratchCapacity(), 4096u);
  deliver(FakeSampleBuffer::make(kStereo48k, 1024, ramp));
  deliver(FakeSampleBuffer::make(kStereo48k, 4096, ramp));
  EXPECT_EQ(scratch(), first);

  // Differs only in the reserved field: still the same format.
  auto reserved = FakeSampleBuffer::make(kStereo48k, 1024, ramp);
  reserved.description->reserved = 7;
  deliver(reserved);
  EXPECT_EQ(scratch(), first);

  deliver(FakeSampleBuffer::make(kStereo48k, 5000, ramp));
  const AudioBuffer* larger = scratch();
  EXPECT_EQ(scratchCapacity(), 5000u);
  deliver(FakeSampleBuffer::make(kStereo48k, 1024, ramp));
  EXPECT_EQ(scratch(), larger);

  // Another format makes a new one (and the file refuses it).
  deliver(FakeSampleBuffer::make(AudioFormat::float32(44100, 2), 100, ramp));
  EXPECT_EQ(scratchCapacity(), 4096u);
  EXPECT_EQ(tap->framesWritten(), 1024 + 1024 + 4096 + 1024 + 5000 + 1024);

  tap->stop();
  EXPECT_EQ(scratch(), nullptr);
}

TEST_F(SystemAudioTapTest, LevelsArePostedToTheMainQueueAndPeakRuns) {
  tap->start(file());
  deliver(FakeSampleBuffer::make(kStereo48k, 1024, [](auto, std::uint32_t c) { return c == 0 ? 0.5f : 0.0f; }));
  deliver(FakeSampleBuffer::make(kStereo48k, 512, [](std::uint32_t i, auto) { return i == 7 ? -0.9f : 0.0f; }));
  deliver(FakeSampleBuffer::make(kStereo48k, 512, [](auto, auto) { return 0.0f; }));
  EXPECT_TRUE(levels.empty());  // never called on the writer queue
  mainQueue.runReady();
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_NEAR(levels[0], 0.3536f, 1e-4f);
  EXPECT_NEAR(levels[1], std::sqrt(2 * 0.81f / (512 * 2)), 1e-6f);  // both channels carry it
  EXPECT_EQ(levels[2], 0.0f);
  EXPECT_FLOAT_EQ(tap->peak(), 0.9f);
}

TEST_F(SystemAudioTapTest, WithoutALevelCallbackPeakAndFramesStillAdvance) {
  tap->onLevel = nullptr;
  tap->start(file());
  deliver(FakeSampleBuffer::make(kStereo48k, 300, [](auto, auto) { return 0.25f; }));
  mainQueue.runReady();
  EXPECT_EQ(tap->framesWritten(), 300);
  EXPECT_FLOAT_EQ(tap->peak(), 0.25f);
  EXPECT_TRUE(levels.empty());
}

TEST_F(SystemAudioTapTest, AFileThatCannotBeCreatedIsReportedForEveryBufferUntilItCanBe) {
  const auto missing = dir / "later" / "m1-system.caf";
  tap->start(missing);
  deliver(FakeSampleBuffer::make(kStereo48k, 100, ramp));
  deliver(FakeSampleBuffer::make(kStereo48k, 100, ramp));
  mainQueue.runReady();
  EXPECT_EQ(failures, (std::vector<std::string>{"Couldn't create the system-audio file.",
                                                "Couldn't create the system-audio file."}));
  EXPECT_EQ(tap->framesWritten(), 0);
  std::filesystem::create_directory(dir / "later");
  deliver(FakeSampleBuffer::make(kStereo48k, 100, [](std::uint32_t i, auto) { return i * 0.001f; }));
  tap->stop();
  const auto pcm = test::readPcmFile(missing);
  ASSERT_EQ(pcm.frames(), 100);
  EXPECT_FLOAT_EQ(pcm.planes[0][0], 0.0f);  // the file starts with the buffer that created it
  EXPECT_FLOAT_EQ(pcm.planes[0][99], 0.099f);
}

TEST_F(SystemAudioTapTest, StreamDeathIsLoggedAndReportedWithTheDescriptionAlone) {
  test::LogCapture log;
  tap->start(file());
  deliver(FakeSampleBuffer::make(kStereo48k, 200, ramp));
  service.lastStream()->die("Connection terminated");
  service.drain();
  EXPECT_TRUE(log.waitFor("[capture] ERROR System audio stream died: Connection terminated\n"));
  mainQueue.runReady();
  EXPECT_EQ(failures, std::vector<std::string>{"Connection terminated"});
  // The owner's stop still closes the file with what was written.
  tap->stop();
  EXPECT_TRUE(log.waitFor("[capture] System audio tap stopped (200 frames)\n"));
  EXPECT_EQ(test::readPcmFile(file()).frames(), 200);
}

TEST_F(SystemAudioTapTest, DeathReportedAfterTheStopBeganIsIgnored) {
  tap->start(file());
  const auto stream = service.lastStream();
  tap->stop();
  test::LogCapture log;
  // The service may still report a death it saw during the stop.
  tap->didStopWithError(ServiceError("late"));
  mainQueue.runReady();
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(SystemAudioTapTest, SecondStopDoesNothing) {
  tap->start(file());
  tap->stop();
  test::LogCapture log;
  tap->stop();
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(service.lastStream()->stopCalls(), 1);
}

TEST_F(SystemAudioTapTest, StopErrorsAreIgnored) {
  service.failStop("Bad state");
  tap->start(file());
  deliver(FakeSampleBuffer::make(kStereo48k, 10, ramp));
  test::LogCapture log;
  tap->stop();
  EXPECT_EQ(log.text(), "[capture] System audio tap stopped (10 frames)\n");
}

TEST_F(SystemAudioTapTest, StopThatComesDuringTheStartEndsTheStreamThatStartMade) {
  service.holdStarts();
  auto starting = std::async(std::launch::async, [&] { tap->start(file()); });
  // Wait (with a deadline) until the start is waiting for the service.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (service.startsWaiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(service.startsWaiting(), 1);
  std::atomic<bool> stopEntered{false};
  auto stopping = std::async(std::launch::async, [&] {
    stopEntered = true;
    tap->stop();
  });
  while (!stopEntered && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  service.releaseStarts();
  starting.get();
  stopping.get();
  const auto stream = service.lastStream();
  EXPECT_EQ(stream->stopCalls(), 1);
  EXPECT_FALSE(stream->capturing());
}

TEST_F(SystemAudioTapTest, FailureScheduledBeforeTheTapWentIsDropped) {
  tap->start(file());
  service.lastStream()->die("gone");
  service.drain();
  tap->stop();
  tap.reset();  // the owner let go before the main queue ran
  mainQueue.runReady();
  EXPECT_TRUE(failures.empty());
  tap = SystemAudioTap::make(service, mainQueue);  // for the fixture's own stop
}

TEST_F(SystemAudioTapTest, RestartingResetsCountersButKeepsSampleRate) {
  tap->start(file());
  deliver(FakeSampleBuffer::make(AudioFormat::float32(44100, 2), 100, [](auto, auto) { return 0.5f; }));
  tap->stop();
  tap->start(dir / "again-system.caf");
  EXPECT_EQ(tap->framesWritten(), 0);
  EXPECT_FLOAT_EQ(tap->peak(), 0.0f);
  EXPECT_EQ(tap->sampleRate(), 44100.0);
}

}  // namespace
}  // namespace tolvex
