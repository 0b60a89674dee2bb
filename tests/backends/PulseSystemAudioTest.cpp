// SPDX-License-Identifier: MIT
// System-audio capture and the capture-access check on the private sound server.
#include "backends/pulse/PulseSystemAudio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "backends/pulse/PulseConnection.h"
#include "backends/pulse/PulseScreenAccess.h"
#include "services/ServiceError.h"
#include "services/runloop/AsioQueue.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/PulseServer.h"

namespace tolvex::pulse {
namespace {

using test::PulseServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const AudioFormat kStereo48k = AudioFormat::float32(48000, 2);

// Keeps what a tap would see of a capture: its blocks and its death, both
// handled on the writer queue.
class Recorder {
 public:
  explicit Recorder(SerialQueue& queue) : queue_(queue) {}

  BlockHandler handler() {
    return [this](const CapturedBlock& block) {
      std::lock_guard lock(mutex_);
      ++blocks_;
      onQueue_ = onQueue_ && queue_.isCurrent();
      format_ = block.audio.format();
      frames_ += block.audio.frameLength();
      longestBlock_ = std::max<std::int64_t>(longestBlock_, block.audio.frameLength());
      peaks_.resize(format_.channels, 0.0f);
      for (std::uint32_t c = 0; c < format_.channels; ++c) {
        for (std::uint32_t f = 0; f < block.audio.frameLength(); ++f) {
          peaks_[c] = std::max(peaks_[c], std::fabs(block.audio.floatChannelData()[c][f]));
        }
      }
      changed_.notify_all();
    };
  }
  SystemAudioSource::DeathHandler deaths() {
    return [this](const std::string& reason) {
      std::lock_guard lock(mutex_);
      onQueue_ = onQueue_ && queue_.isCurrent();
      errors_.push_back(reason);
      changed_.notify_all();
    };
  }

  bool waitForPeak(std::uint32_t channel, float level, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return channel < peaks_.size() && peaks_[channel] >= level; });
  }
  bool waitForFrames(std::int64_t frames, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return frames_ >= frames; });
  }
  std::optional<std::string> waitForError(std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, deadline, [&] { return !errors_.empty(); })) return std::nullopt;
    return errors_.front();
  }
  std::int64_t blocks() {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  std::int64_t frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<float> peaks() {
    std::lock_guard lock(mutex_);
    return peaks_;
  }
  std::int64_t longestBlock() {
    std::lock_guard lock(mutex_);
    return longestBlock_;
  }
  AudioFormat format() {
    std::lock_guard lock(mutex_);
    return format_;
  }
  bool allOnQueue() {
    std::lock_guard lock(mutex_);
    return onQueue_;
  }
  std::size_t errorCount() {
    std::lock_guard lock(mutex_);
    return errors_.size();
  }

 private:
  SerialQueue& queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t blocks_ = 0;
  std::int64_t frames_ = 0;
  std::int64_t longestBlock_ = 0;
  std::vector<float> peaks_;
  AudioFormat format_{};
  bool onQueue_ = true;
  std::vector<std::string> errors_;
};

class PulseSystemAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PulseServer::instance(); }

  void TearDown() override {
    capture.reset();
    runSync(writerQueue, [] {});
    auto& server = PulseServer::instance();
    server.unloadModules(modules);
    server.setDefaultSink(PulseServer::kSpeakers);
  }

  static ServerOptions options(std::chrono::milliseconds gracePeriod = std::chrono::seconds(10)) {
    ServerOptions o;
    o.gracePeriod = gracePeriod;
    return o;
  }

  // A capture of output (empty: following the default) in 48 kHz stereo.
  void start(const std::optional<std::string>& output) {
    capture = source->start(output, kStereo48k, writerQueue, recorder.handler(), recorder.deaths());
  }

  // Index of our record stream on the server (the one recording a monitor of
  // a sink called sink).
  std::string ourSourceOutput(const std::string& sink) {
    auto& server = PulseServer::instance();
    std::string monitor;
    std::stringstream sources(server.pactl({"list", "short", "sources"}));
    for (std::string index, name, rest; sources >> index >> name && std::getline(sources, rest);) {
      if (name == sink + ".monitor") monitor = index;
    }
    std::stringstream outputs(server.pactl({"list", "short", "source-outputs"}));
    for (std::string index, name, rest; outputs >> index >> name && std::getline(outputs, rest);) {
      if (name == monitor) return index;
    }
    return {};
  }

  // Declared before the capture, so no block reaches them once they are gone.
  SerialQueue writerQueue{"test.system-audio-writer"};
  Recorder recorder{writerQueue};
  // A source on a server connection with that grace period, for the tests of a server loss.
  void useGracePeriod(std::chrono::milliseconds gracePeriod) {
    soundServer = SoundServer::make(options(gracePeriod));
    source = std::make_unique<PulseSystemAudio>(soundServer);
  }
  std::shared_ptr<SoundServer> soundServer = SoundServer::make(options());
  std::unique_ptr<SystemAudioSource> source = std::make_unique<PulseSystemAudio>(soundServer);
  std::unique_ptr<SystemAudioCapture> capture;
  std::vector<std::uint32_t> modules;
};

TEST_F(PulseSystemAudioTest, ListsOutputDevicesWithTheDefaultFirst) {
  auto outputs = source->outputs();
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.front().id, PulseServer::kSpeakers);
  EXPECT_EQ(outputs.front().name, "Speakers");

  modules.push_back(PulseServer::instance().addNullSink("headphones"));
  PulseServer::instance().setDefaultSink("headphones");
  // pipewire-pulse may still name the old default to another client for a
  // moment after pactl saw the new one (its session manager settles it).
  test::eventually(
      [&] {
        outputs = source->outputs();
        return !outputs.empty() && outputs.front().id == "headphones";
      },
      10s);
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.front().id, "headphones");
  EXPECT_THAT(outputs, ::testing::Contains(::testing::Field(&AudioOutput::id, std::string(PulseServer::kSpeakers))));
}

TEST_F(PulseSystemAudioTest, DeliversWhatPlaysAs48kStereoFloatBlocksOnTheGivenQueue) {
  start(std::nullopt);

  // Left loud, right quiet: swapped or mixed channels show in the peaks.
  std::vector<float> samples(48000 * 2);
  for (std::size_t i = 0; i < 48000; ++i) {
    const auto value = static_cast<float>(std::sin(2 * M_PI * 500 * static_cast<double>(i) / 48000));
    samples[2 * i] = 0.7f * value;
    samples[2 * i + 1] = 0.3f * value;
  }
  auto playback = PulseServer::instance().play(PulseServer::kSpeakers, samples, 2);
  ASSERT_TRUE(recorder.waitForPeak(0, 0.65f));
  ASSERT_TRUE(recorder.waitForPeak(1, 0.25f));
  EXPECT_LT(recorder.peaks()[1], 0.35f);
  EXPECT_EQ(recorder.format(), kStereo48k);
  EXPECT_TRUE(recorder.allOnQueue());
  EXPECT_EQ(PulseSystemAudio::recordingSourceName(*capture), "speakers.monitor");
  capture->stop();
}

// The server hands monitor data over a few ms at a time; each hand-over to
// the writer queue costs a wake-up, so pieces are gathered into 40 ms blocks.
TEST_F(PulseSystemAudioTest, HandsOverBlocksOf40msNotEveryPieceTheServerSends) {
  start(std::nullopt);
  auto tone = PulseServer::instance().playTone(PulseServer::kSpeakers, 440, 1.0, 0.5f, 2);
  ASSERT_TRUE(recorder.waitForFrames(48000));
  capture->stop();
  runSync(writerQueue, [] {});
  EXPECT_EQ(recorder.longestBlock(), 1920);
  // Shorter blocks come only where the stream was cut (a hole, the stop).
  EXPECT_GE(recorder.frames() / recorder.blocks(), 960) << recorder.blocks() << " blocks";
}

TEST_F(PulseSystemAudioTest, NothingIsPostedOnceTheStopHasReturned) {
  start(std::nullopt);
  ASSERT_TRUE(recorder.waitForFrames(4800));
  capture->stop();
  runSync(writerQueue, [] {});  // what was posted before the stop has been handled
  const auto before = recorder.blocks();
  // Audio goes on playing into the device for a while; none of it may arrive.
  auto tone = PulseServer::instance().playTone(PulseServer::kSpeakers, 440, 0.3, 0.5f, 2);
  ASSERT_TRUE(tone->waitUntilPlayed());
  runSync(writerQueue, [] {});
  EXPECT_EQ(recorder.blocks(), before);
  EXPECT_EQ(recorder.errorCount(), 0u);
}

TEST_F(PulseSystemAudioTest, StartOnAMissingDeviceFailsWithTheServersText) {
  try {
    start("no-such-output");
    FAIL() << "started on an output that does not exist";
  } catch (const ServiceError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Couldn't start system-audio capture: "));
    EXPECT_THAT(e.what(), HasSubstr(pa_strerror(PA_ERR_NOENTITY)));
  }
}

// Ways a capture on a named output can end without us, and the server's words
// for each.
struct DeathCase {
  const char* name;
  std::function<void(PulseSystemAudioTest&)> kill;
  int paError;
};

class CaptureDeathTest : public PulseSystemAudioTest, public ::testing::WithParamInterface<DeathCase> {
 public:
  // As a mixer application would (pactl has no such command).
  void killStream() {
    const std::string listed = ourSourceOutput("doomed");
    ASSERT_FALSE(listed.empty());
    const auto index = static_cast<std::uint32_t>(std::stoul(listed));
    PulseConnection mixer("test-mixer", "dev.tolvex.test.mixer");
    // pipewire-pulse 0.3.65 acknowledges a kill before the graph has removed
    // the stream, and now and then the stream stays (seen: 2 kills in 20 left
    // it in place for 20 s): ask again until it is gone. PulseAudio removes it
    // at the first request.
    const auto until = std::chrono::steady_clock::now() + 60s;
    do {
      try {
        PulseConnection::Lock lock(mixer);
        mixer.wait(pa_context_kill_source_output(mixer.context(), index, &PulseConnection::signalCallback, &mixer),
                   "kill-source-output");
      } catch (const ServiceError&) {
        if (ourSourceOutput("doomed") == listed) throw;  // gone meanwhile: a late kill is refused
      }
      const auto retry = std::chrono::steady_clock::now() + 3s;
      while (ourSourceOutput("doomed") == listed && std::chrono::steady_clock::now() < retry) {
        std::this_thread::sleep_for(50ms);
      }
    } while (ourSourceOutput("doomed") == listed && std::chrono::steady_clock::now() < until);
  }
  void unloadDevice() { PulseServer::instance().unloadModule(modules.at(0)); }
};

TEST_P(CaptureDeathTest, IsPostedOnceWithTheServersText) {
  modules.push_back(PulseServer::instance().addNullSink("doomed"));
  start("doomed");
  GetParam().kill(*this);
  const auto error = recorder.waitForError();
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, HasSubstr("The sound server ended the system-audio stream: "));
  EXPECT_THAT(*error, HasSubstr(pa_strerror(GetParam().paError)));
  capture->stop();
  runSync(writerQueue, [] {});
  EXPECT_EQ(recorder.errorCount(), 1u);
  EXPECT_TRUE(recorder.allOnQueue());
}

INSTANTIATE_TEST_SUITE_P(Deaths, CaptureDeathTest,
                         ::testing::Values(DeathCase{"Killed",
                                                     [](PulseSystemAudioTest& fixture) {
                                                       static_cast<CaptureDeathTest&>(fixture).killStream();
                                                     },
                                                     PA_ERR_KILLED},
                                           DeathCase{"DeviceRemoved",
                                                     [](PulseSystemAudioTest& fixture) {
                                                       static_cast<CaptureDeathTest&>(fixture).unloadDevice();
                                                     },
                                                     PA_ERR_KILLED}),
                         [](const auto& param) { return std::string(param.param.name); });

// A server restart under a meeting: the capture on the default output comes
// back by itself, and nobody is told of a death that did not last.
TEST_F(PulseSystemAudioTest, ACaptureOnTheDefaultOutputResumesAfterAServerRestart) {
  // A grace period no restart outlasts, however loaded the machine: what is
  // tested here is the resumption (the grace period has its own test).
  useGracePeriod(std::chrono::seconds(120));
  test::LogCapture logs;
  start(std::nullopt);
  ASSERT_TRUE(recorder.waitForFrames(4800));
  PulseServer::instance().killServer();
  PulseServer::instance().restart();
  // Played once the capture is back: reconnecting may take a few seconds on a busy machine.
  ASSERT_TRUE(logs.waitFor("System audio resumed on ", 60s));
  auto tone = PulseServer::instance().playTone(PulseServer::kSpeakers, 440, 3.0, 0.5f, 2);
  ASSERT_TRUE(recorder.waitForPeak(0, 0.45f, 60s));
  EXPECT_EQ(PulseSystemAudio::recordingSourceName(*capture), "speakers.monitor");
  capture->stop();
  runSync(writerQueue, [] {});
  EXPECT_EQ(recorder.errorCount(), 0u);
  EXPECT_EQ(soundServer->linksMade(), 2);  // one connection, made again once
}

TEST_F(PulseSystemAudioTest, AServerThatStaysAwayEndsTheCaptureAfterTheGracePeriod) {
  constexpr std::chrono::seconds kGrace{3};
  useGracePeriod(kGrace);
  start(std::nullopt);
  ASSERT_TRUE(recorder.waitForFrames(4800));
  const auto killed = std::chrono::steady_clock::now();
  PulseServer::instance().killServer();
  const auto error = recorder.waitForError(60s);
  ASSERT_TRUE(error);
  EXPECT_GE(std::chrono::steady_clock::now() - killed, kGrace);
  EXPECT_THAT(*error, HasSubstr(pa_strerror(PA_ERR_CONNECTIONTERMINATED)));
  capture->stop();
  runSync(writerQueue, [] {});
  EXPECT_EQ(recorder.errorCount(), 1u);
  PulseServer::instance().restart();
}

TEST_F(PulseSystemAudioTest, ACaptureOnANamedOutputEndsWithTheServer) {
  start(PulseServer::kSpeakers);
  ASSERT_TRUE(recorder.waitForFrames(4800));
  PulseServer::instance().killServer();
  const auto error = recorder.waitForError();
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, HasSubstr(pa_strerror(PA_ERR_CONNECTIONTERMINATED)));
  capture->stop();

  PulseServer::instance().restart();
  EXPECT_EQ(source->outputs().front().id, PulseServer::kSpeakers);
  Recorder next(writerQueue);
  capture = source->start(PulseServer::kSpeakers, kStereo48k, writerQueue, next.handler(), next.deaths());
  EXPECT_TRUE(next.waitForFrames(4800));
  capture.reset();
  runSync(writerQueue, [] {});
}

TEST(PulseScreenAccessTest, GrantedWhenTheDefaultOutputCanBeRecorded) {
  PulseServer::instance();
  PulseScreenAccess access;
  EXPECT_TRUE(access.preflight());
  EXPECT_TRUE(access.request());
}

TEST(PulseScreenAccessTest, RefusedWithoutAServer) {
  PulseScreenAccess::Options options;
  options.server = "unix:/nonexistent/tolvex/native";
  PulseScreenAccess access(options);
  EXPECT_FALSE(access.preflight());
  EXPECT_FALSE(access.request());
}

}  // namespace
}  // namespace tolvex::pulse
