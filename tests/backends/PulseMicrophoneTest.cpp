// SPDX-License-Identifier: MIT
// The microphone on the private sound server: formats, blocks, and the
// configuration-change notice for each way the input can change under us.
#include "backends/pulse/PulseMicrophone.h"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "services/ServiceError.h"
#include "services/runloop/AsioQueue.h"
#include "support/PulseServer.h"

namespace tolvex::pulse {
namespace {

using test::PulseServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// What the tap saw, filled on the engine's thread.
class BlockLog {
 public:
  void add(const CapturedBlock& captured) {
    const AudioBuffer& block = captured.audio;
    std::lock_guard lock(mutex_);
    ++blocks_;
    times_.push_back(captured.captureTimeNs);
    frames_ += block.frameLength();
    format_ = block.format();
    threads_.push_back(std::this_thread::get_id());
    const auto* planes = block.floatChannelData();
    peaks_.resize(block.format().channels, 0.0f);
    for (std::uint32_t c = 0; planes && c < block.format().channels; ++c) {
      for (std::uint32_t f = 0; f < block.frameLength(); ++f) peaks_[c] = std::max(peaks_[c], std::fabs(planes[c][f]));
    }
    changed_.notify_all();
  }
  // Waits until the peak of channel reaches at least level.
  bool waitForPeak(std::uint32_t channel, float level, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return channel < peaks_.size() && peaks_[channel] >= level; });
  }
  bool waitForFrames(std::int64_t frames, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return frames_ >= frames; });
  }
  std::vector<float> peaks() {
    std::lock_guard lock(mutex_);
    return peaks_;
  }
  AudioFormat format() {
    std::lock_guard lock(mutex_);
    return format_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::vector<std::optional<std::int64_t>> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t blocks_ = 0;
  std::int64_t frames_ = 0;
  AudioFormat format_{};
  std::vector<float> peaks_;
  std::vector<std::thread::id> threads_;
  std::vector<std::optional<std::int64_t>> times_;
};

std::int64_t monotonicNowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Counts configuration-change calls made on the observer's queue.
class ChangeLog {
 public:
  std::function<void()> callback(SerialQueue& queue) {
    return [this, &queue] {
      std::lock_guard lock(mutex_);
      onQueue_ = onQueue_ && queue.isCurrent();
      ++count_;
      changed_.notify_all();
    };
  }
  bool waitForCount(int count, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool allOnQueue() {
    std::lock_guard lock(mutex_);
    return onQueue_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  bool onQueue_ = true;
};

class PulseMicrophoneTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { PulseServer::instance(); }

  void TearDown() override {
    engine.reset();
    soundServer.reset();
    auto& server = PulseServer::instance();
    server.unloadModules(modules);
    server.setDefaultSource(PulseServer::kMic);
  }

  // A second microphone: a null sink's monitor remapped into a source.
  std::string addMicrophone(const std::string& name, std::uint32_t channels, std::uint32_t rate) {
    for (const auto index : PulseServer::instance().addMicrophone(name, channels, rate)) modules.push_back(index);
    return name;
  }

  void startRecording(BlockLog& into) {
    const auto format = engine->currentFormat();
    ASSERT_GT(format.sampleRate, 0);
    engine->start(format, [&into](const CapturedBlock& block) { into.add(block); });
  }

  // Declared before the queue and the engine, so that neither a tap block nor
  // a notice can reach them once they are gone.
  BlockLog log;
  ChangeLog changes;
  ChangeLog otherChanges;
  SerialQueue observerQueue{"test.observer"};
  static ServerOptions options(std::chrono::milliseconds gracePeriod = std::chrono::seconds(10)) {
    ServerOptions o;
    o.gracePeriod = gracePeriod;
    return o;
  }
  // A microphone on a server connection with that grace period, for the tests of a server loss.
  void useGracePeriod(std::chrono::milliseconds gracePeriod) {
    engine.reset();
    soundServer = SoundServer::make(options(gracePeriod));
    engine = std::make_unique<PulseMicrophone>(soundServer);
  }
  std::shared_ptr<SoundServer> soundServer = SoundServer::make(options());
  std::unique_ptr<PulseMicrophone> engine = std::make_unique<PulseMicrophone>(soundServer);
  std::vector<std::uint32_t> modules;
};

TEST_F(PulseMicrophoneTest, ReportsTheDefaultSourcesOwnRateAndChannelsAsFloatNonInterleaved) {
  EXPECT_EQ(engine->currentFormat(), AudioFormat::float32(48000, 1));

  auto& server = PulseServer::instance();
  server.setDefaultSource(addMicrophone("headset", 2, 44100));
  EXPECT_EQ(engine->currentFormat(), AudioFormat::float32(server.sourceRate(44100), 2));
}

TEST_F(PulseMicrophoneTest, AMonitorAsDefaultSourceIsNoUsableInput) {
  PulseServer::instance().setDefaultSource(std::string(PulseServer::kSpeakers) + ".monitor");
  const auto format = engine->currentFormat();
  EXPECT_EQ(format.sampleRate, 0);
  EXPECT_EQ(format.channels, 0u);
}

TEST_F(PulseMicrophoneTest, DeliversWhatTheMicHearsOnItsOwnThread) {
  startRecording(log);
  EXPECT_EQ(engine->recordingSourceName(), PulseServer::kMic);
  auto tone = PulseServer::instance().playTone(PulseServer::kMicFeed, 440, 1.0, 0.5f, 1);
  EXPECT_TRUE(log.waitForPeak(0, 0.45f));
  EXPECT_LT(log.peaks().at(0), 0.55f);
  EXPECT_EQ(log.format(), AudioFormat::float32(48000, 1));
  for (const auto& id : log.threads()) EXPECT_NE(id, std::this_thread::get_id());
  engine->stop();
  EXPECT_EQ(engine->recordingSourceName(), "");
}

TEST_F(PulseMicrophoneTest, SplitsAStereoSourceIntoOnePlanePerChannel) {
  PulseServer::instance().setDefaultSource(addMicrophone("stereo-mic", 2, 44100));
  startRecording(log);
  // Left loud, right quiet: a mix-up of the channels shows in the peaks.
  std::vector<float> samples(44100 * 2);
  for (std::size_t i = 0; i < samples.size() / 2; ++i) {
    const auto value = static_cast<float>(std::sin(2 * M_PI * 300 * static_cast<double>(i) / 44100));
    samples[2 * i] = 0.8f * value;
    samples[2 * i + 1] = 0.2f * value;
  }
  auto playback = PulseServer::instance().play("stereo-mic-feed", samples, 2, 44100);
  ASSERT_TRUE(log.waitForPeak(0, 0.75f));
  ASSERT_TRUE(log.waitForPeak(1, 0.15f));
  EXPECT_LT(log.peaks()[1], 0.25f);
  EXPECT_EQ(log.format(), AudioFormat::float32(PulseServer::instance().sourceRate(44100), 2));
}

TEST_F(PulseMicrophoneTest, SilenceStillFlowsAsBlocks) {
  startRecording(log);
  // The private server keeps its devices rendering, like real hardware: a
  // quiet room still delivers frames.
  EXPECT_TRUE(log.waitForFrames(48000));
}

TEST_F(PulseMicrophoneTest, StartingOnAVanishedSourceRaisesTheServersTextOrRecordsTheDefault) {
  auto& server = PulseServer::instance();
  server.setDefaultSource(addMicrophone("gone-mic", 1, 48000));
  const auto format = engine->currentFormat();
  server.unloadModule(modules.back());
  if (!server.isPipeWire()) {
    try {
      engine->start(format, [this](const CapturedBlock& block) { log.add(block); });
      FAIL() << "started on a source that no longer exists";
    } catch (const ServiceError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Couldn't start the microphone: "));
      EXPECT_THAT(e.what(), HasSubstr(pa_strerror(PA_ERR_NOENTITY)));
    }
    return;
  }
  // pipewire-pulse accepts a stream on a source that is gone, and WirePlumber
  // links it to the default source: the recording hears the remaining mic.
  ASSERT_NO_THROW(engine->start(format, [this](const CapturedBlock& block) { log.add(block); }));
  auto tone = server.playTone(PulseServer::kMicFeed, 440, 1.0, 0.5f, 1);
  EXPECT_TRUE(log.waitForPeak(0, 0.45f));
  // And the engine says where it really records.
  EXPECT_EQ(engine->recordingSourceName(), PulseServer::kMic);
}

// The server's index of the source called name ("" when there is none).
std::string sourceIndex(const std::string& name) {
  std::stringstream sources(PulseServer::instance().pactl({"list", "short", "sources"}));
  for (std::string index, found, rest; sources >> index >> found && std::getline(sources, rest);) {
    if (found == name) return index;
  }
  return {};
}

// The indices of the source outputs recording from the source with index source.
std::vector<std::string> sourceOutputsOn(const std::string& source) {
  std::vector<std::string> found;
  std::stringstream outputs(PulseServer::instance().pactl({"list", "short", "source-outputs"}));
  for (std::string index, on, rest; outputs >> index >> on && std::getline(outputs, rest);) {
    if (on == source) found.push_back(index);
  }
  return found;
}

// Each way the input can change under a running engine, and the action that
// causes it.
struct ChangeCase {
  const char* name;
  std::function<void(PulseMicrophoneTest&)> change;
};

class ConfigurationChangeTest : public PulseMicrophoneTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ConfigurationChangeTest, IsAnnouncedOnTheObserversQueue) {
  PulseServer::instance().setDefaultSource(addMicrophone("first-mic", 1, 48000));
  addMicrophone("second-mic", 2, 44100);
  startRecording(log);
  auto registration = engine->observeChanges(observerQueue, changes.callback(observerQueue));

  GetParam().change(*this);
  EXPECT_TRUE(changes.waitForCount(1));
  EXPECT_TRUE(changes.allOnQueue());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ConfigurationChangeTest,
    ::testing::Values(ChangeCase{"DefaultSourceSwitched",
                                 [](PulseMicrophoneTest&) { PulseServer::instance().setDefaultSource("second-mic"); }},
                      ChangeCase{"SourceRemoved",
                                 [](PulseMicrophoneTest& fixture) {
                                   // first-mic's remap module is the second module loaded.
                                   PulseServer::instance().unloadModule(fixture.modules.at(1));
                                 }},
                      ChangeCase{
                          "StreamMovedElsewhere",
                          [](PulseMicrophoneTest&) {
                            // Ours is the one source output recording from first-mic.
                            auto& server = PulseServer::instance();
                            const auto ours = sourceOutputsOn(sourceIndex("first-mic"));
                            ASSERT_EQ(ours.size(), 1u);
                            // WirePlumber (0.4.13) now and then drops a move made while it
                            // is still settling a new stream: the stream stays where it
                            // was. A user would move it again; so does the test, until
                            // the server shows it on the other microphone.
                            const auto secondMic = sourceIndex("second-mic");
                            const auto until = std::chrono::steady_clock::now() + 30s;
                            do {
                              server.pactl({"move-source-output", ours[0], "second-mic"});
                              const auto settle = std::chrono::steady_clock::now() + 3s;
                              while (std::chrono::steady_clock::now() < settle && sourceOutputsOn(secondMic) != ours)
                                std::this_thread::sleep_for(50ms);
                            } while (sourceOutputsOn(secondMic) != ours && std::chrono::steady_clock::now() < until);
                            ASSERT_EQ(sourceOutputsOn(secondMic), ours) << "the server never moved the stream";
                          }},
                      ChangeCase{"DefaultBecameAMonitor",
                                 [](PulseMicrophoneTest&) {
                                   PulseServer::instance().setDefaultSource(std::string(PulseServer::kSpeakers) +
                                                                            ".monitor");
                                 }}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(PulseMicrophoneTest, OneChangeIsAnnouncedOnceUntilTheInputIsReadAgain) {
  PulseServer::instance().setDefaultSource(addMicrophone("a-mic", 1, 48000));
  addMicrophone("b-mic", 1, 48000);
  startRecording(log);
  auto registration = engine->observeChanges(observerQueue, changes.callback(observerQueue));

  PulseServer::instance().setDefaultSource("b-mic");
  ASSERT_TRUE(changes.waitForCount(1));
  // Reading the input again (as a recovery does) re-arms the notice.
  engine->stop();
  EXPECT_EQ(engine->currentFormat(), AudioFormat::float32(48000, 1));
  PulseServer::instance().setDefaultSource("a-mic");
  EXPECT_TRUE(changes.waitForCount(2));
  // The first notice was not repeated in between by the server's other events.
  EXPECT_EQ(changes.count(), 2);
}

TEST_F(PulseMicrophoneTest, NoNoticeAfterTheRegistrationIsGone) {
  PulseServer::instance().setDefaultSource(addMicrophone("c-mic", 1, 48000));
  startRecording(log);
  auto gone = engine->observeChanges(observerQueue, otherChanges.callback(observerQueue));
  auto staying = engine->observeChanges(observerQueue, changes.callback(observerQueue));
  gone.reset();
  PulseServer::instance().setDefaultSource(PulseServer::kMic);
  ASSERT_TRUE(changes.waitForCount(1));
  // Both would have been posted together; drain the queue past them.
  runSync(observerQueue, [] {});
  EXPECT_EQ(otherChanges.count(), 0);
}

// A server restart is not a device change: while the connection is being
// made again nothing is announced, and the notice that comes once the
// microphone is back brings the recording back.
TEST_F(PulseMicrophoneTest, AServerThatComesBackInTimeIsOneNoticeOnceTheMicIsBack) {
  // "In time" whatever the machine's load: a restart can take seconds there.
  useGracePeriod(std::chrono::seconds(120));
  startRecording(log);
  auto registration = engine->observeChanges(observerQueue, changes.callback(observerQueue));

  PulseServer::instance().killServer();
  PulseServer::instance().restart();
  ASSERT_TRUE(changes.waitForCount(1, 60s));
  // The recovery: the microphone is there again.
  engine->stop();
  EXPECT_EQ(engine->currentFormat(), AudioFormat::float32(48000, 1));
  BlockLog after;
  // The engine outlives this test body: stop it before `after` goes away, or
  // a block delivered meanwhile would land in a dead log.
  struct StopFirst {
    PulseMicrophone& engine;
    ~StopFirst() { engine.stop(); }
  } stopFirst{*engine};
  startRecording(after);
  EXPECT_EQ(engine->recordingSourceName(), PulseServer::kMic);
  EXPECT_TRUE(after.waitForFrames(4800));
  EXPECT_EQ(changes.count(), 1);
}

TEST_F(PulseMicrophoneTest, AServerThatStaysAwayIsAnnouncedOnceTheGracePeriodIsOver) {
  // A grace period short enough to wait for in a test.
  constexpr std::chrono::seconds kGrace{3};
  useGracePeriod(kGrace);
  startRecording(log);
  auto registration = engine->observeChanges(observerQueue, changes.callback(observerQueue));

  const auto killed = std::chrono::steady_clock::now();
  PulseServer::instance().killServer();
  ASSERT_TRUE(changes.waitForCount(1, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - killed, kGrace);
  // What a recovery does while the server is away: nothing usable.
  engine->stop();
  EXPECT_EQ(engine->currentFormat().channels, 0u);

  PulseServer::instance().restart();
  // The server's connection keeps being made again; a usable input is news.
  ASSERT_TRUE(changes.waitForCount(2, 60s));
  startRecording(log);
  EXPECT_EQ(engine->recordingSourceName(), PulseServer::kMic);
}

TEST_F(PulseMicrophoneTest, BlocksCarryTheirCaptureTimeOnTheMonotonicClock) {
  const std::int64_t before = monotonicNowNs();
  startRecording(log);
  ASSERT_TRUE(log.waitForFrames(48000));
  const std::int64_t after = monotonicNowNs();
  const auto times = log.times();
  ASSERT_FALSE(times.empty());
  std::size_t known = 0;
  std::optional<std::int64_t> last;
  for (const auto& time : times) {
    if (!time) continue;
    ++known;
    // Captured while we recorded (the server's latency may reach back a little).
    EXPECT_GT(*time, before - 2'000'000'000);
    EXPECT_LT(*time, after);
    // Later blocks were captured later, give or take the timing estimate.
    if (last) {
      EXPECT_GT(*time, *last - 50'000'000);
    }
    last = time;
  }
  // Timing comes with the stream: all but the first few blocks know it.
  EXPECT_GE(known, times.size() / 2);
}

// Mixers and the call watch tell our stream by its client's name and id, on
// either server (on PipeWire the stream is made through its own API).
TEST_F(PulseMicrophoneTest, TheStreamCarriesTheApplicationsNameAndId) {
  startRecording(log);
  ASSERT_TRUE(log.waitForFrames(4800));
  const std::string outputs = PulseServer::instance().pactl({"list", "source-outputs"});
  EXPECT_THAT(outputs, HasSubstr("application.id = \"dev.tolvex.capture\""));
  EXPECT_THAT(outputs, HasSubstr("application.name = \"tolvex-capture\""));
}

TEST_F(PulseMicrophoneTest, CaptureTimesCanBeTurnedOff) {
  ::setenv("TOLVEX_CAPTURE_TIMES", "0", 1);
  struct Unset {
    ~Unset() { ::unsetenv("TOLVEX_CAPTURE_TIMES"); }
  } unset;
  startRecording(log);
  ASSERT_TRUE(log.waitForFrames(48000));
  const auto times = log.times();
  ASSERT_FALSE(times.empty());
  for (const auto& time : times) EXPECT_FALSE(time.has_value());
}

}  // namespace
}  // namespace tolvex::pulse
