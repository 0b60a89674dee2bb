// SPDX-License-Identifier: MIT
// System-audio capture and the capture-access check on the private sound server.
#include "backends/pulse/PulseSystemAudioCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>

#include "backends/pulse/PulseCaptureStream.h"
#include "backends/pulse/PulseScreenAccess.h"
#include "services/runloop/AsioQueue.h"
#include "support/CaptureStreamCalls.h"
#include "support/PulseServer.h"

namespace tolvex::pulse {
namespace {

using ::testing::HasSubstr;
using test::PulseServer;

// Receives sample buffers on the writer queue and keeps what a tap would see.
class RecordingOutput final : public StreamOutput {
 public:
  explicit RecordingOutput(SerialQueue& queue) : queue_(queue) {}

  // A buffer without a description or usable format, or one that fails to copy, returns early: it
  // counts in buffers_ but adds no frames or peaks and wakes no waiter.
  void didOutputSampleBuffer(const SampleBuffer& buffer, SampleBufferType type) override {
    std::lock_guard lock(mutex_);
    ++buffers_;
    // Both flags latch: one call on the wrong queue or with another type leaves them false for
    // good.
    onQueue_ = onQueue_ && queue_.isCurrent();
    types_ = types_ && type == SampleBufferType::Audio;
    const auto description = buffer.streamDescription();
    if (!description) return;
    description_ = *description;
    const auto format = formatFrom(*description);
    if (!format) return;
    auto copy = AudioBuffer::make(*format, static_cast<std::uint32_t>(buffer.numSamples()));
    // The peak loop below runs up to frameLength(), so the length is set to the full sample count
    // before the copy.
    copy->setFrameLength(static_cast<std::uint32_t>(buffer.numSamples()));
    if (buffer.copyPCMDataInto(0, buffer.numSamples(), *copy) != 0) {
      ++copyFailures_;
      return;
    }
    frames_ += buffer.numSamples();
    // Resizing keeps the peaks found so far and starts new channels at zero, so each entry is the
    // loudest sample since the recorder was made, not that of the latest buffer.
    peaks_.resize(format->channels, 0.0f);
    for (std::uint32_t c = 0; c < format->channels; ++c) {
      for (std::uint32_t f = 0; f < copy->frameLength(); ++f) {
        peaks_[c] = std::max(peaks_[c], std::fabs(copy->floatChannelData()[c][f]));
      }
    }
    changed_.notify_all();
  }

  // Returns at once if the level was already reached, and false when the deadline passes. The size
  // check covers the time before the first good buffer, when peaks_ is still empty.
  bool waitForPeak(std::uint32_t channel, float level, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return channel < peaks_.size() && peaks_[channel] >= level; });
  }
  // Compares a running total since the recorder was made; at 48 kHz, 4800 frames are 100 ms of
  // audio.
  bool waitForFrames(std::int64_t frames, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return frames_ >= frames; });
  }
  std::int64_t buffers() {
    std::lock_guard lock(mutex_);
    return buffers_;
  }
  std::vector<float> peaks() {
    std::lock_guard lock(mutex_);
    return peaks_;
  }
  StreamDescription description() {
    std::lock_guard lock(mutex_);
    return description_;
  }
  // Also true when nothing has arrived, so it proves something only after a successful wait.
  bool allOnQueueAndAudio() {
    std::lock_guard lock(mutex_);
    return onQueue_ && types_;
  }
  int copyFailures() {
    std::lock_guard lock(mutex_);
    return copyFailures_;
  }

 private:
  SerialQueue& queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t buffers_ = 0;
  std::int64_t frames_ = 0;
  std::vector<float> peaks_;
  StreamDescription description_{};
  bool onQueue_ = true;
  bool types_ = true;
  int copyFailures_ = 0;
};

class RecordingDelegate final : public StreamDelegate {
 public:
  void didStopWithError(const ServiceError& error) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(error.what());
    changed_.notify_all();
  }
  // Gives the first error and leaves it in the list, so count() still includes it; nullopt means
  // the deadline passed without one.
  std::optional<std::string> waitForError(std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, deadline, [&] { return !errors_.empty(); })) return std::nullopt;
    return errors_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return errors_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> errors_;
};

using test::startAndWait;
using test::stopAndWait;
using test::systemAudioSettings;

// The sound server is shared between tests, so whatever a test changes there, its sinks and the
// default output, is undone in TearDown.
class PulseSystemAudioCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PulseServer::instance(); }

  void TearDown() override {
    // The stream goes first, so that unloading a sink it records from is not taken for a stream
    // that died.
    stream.reset();
    auto& server = PulseServer::instance();
    server.unloadModules(modules);
    server.setDefaultSink(PulseServer::kSpeakers);
  }

  // Turns the callback into a blocking call. The lambda refers to the local promise, so get() must
  // return before this scope ends, and a second callback would make set_value throw. On an error
  // the expectation fails and the caller gets empty content.
  ShareableContent content() {
    std::promise<std::pair<std::optional<ShareableContent>, std::optional<ServiceError>>> done;
    service.getShareableContent(false, false, [&](const auto& found, const auto& error) {
      done.set_value({found, error});
    });
    auto [found, error] = done.get_future().get();
    EXPECT_FALSE(error) << error->what();
    return found.value_or(ShareableContent{});
  }

  // A capture stream on display (a sink name) wired to output and delegate.
  void makeStream(const std::string& display) {
    // The sink name serves as both id and name of the display. A second call replaces the earlier
    // stream but keeps the same output and delegate, so their records carry on.
    stream = service.makeStream(ContentFilter{Display{display, display}, {}}, systemAudioSettings(), delegate);
    stream->addStreamOutput(output, SampleBufferType::Audio, writerQueue);
  }

  // Index of our record stream on the server (the one recording a monitor of
  // a sink called sink).
  std::string ourSourceOutput(const std::string& sink) {
    // Two lookups, because the record streams are listed with the index of their source, not its
    // name. With a source row "3 doomed.monitor" and a stream row "7 3", monitor becomes "3" and
    // the result is "7". Without a match the result is empty.
    auto& server = PulseServer::instance();
    std::string monitor;
    std::stringstream sources(server.pactl({"list", "short", "sources"}));
    // Two fields are read and getline drops the rest of the row, so the next pass starts on a
    // fresh line.
    for (std::string index, name, rest; sources >> index >> name && std::getline(sources, rest);) {
      if (name == sink + ".monitor") monitor = index;
    }
    std::stringstream outputs(server.pactl({"list", "short", "source-outputs"}));
    for (std::string index, source, rest; outputs >> index >> source && std::getline(outputs, rest);) {
      if (source == monitor) return index;
    }
    return {};
  }

  PulseSystemAudioCapture service;
  SerialQueue writerQueue{"test.system-audio-writer"};
  // Holds a reference to writerQueue, which therefore has to be declared before it.
  std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>(writerQueue);
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::unique_ptr<CaptureStream> stream;
  std::vector<std::uint32_t> modules;
};

TEST_F(PulseSystemAudioCaptureTest, ListsOutputDevicesWithTheDefaultFirst) {
  auto displays = content().displays;
  ASSERT_FALSE(displays.empty());
  EXPECT_EQ(displays.front().id, PulseServer::kSpeakers);
  EXPECT_EQ(displays.front().name, "Speakers");

  // A second sink made the default shows that the order follows the default output; the old
  // default must still be listed.
  modules.push_back(PulseServer::instance().addNullSink("headphones"));
  PulseServer::instance().setDefaultSink("headphones");
  displays = content().displays;
  ASSERT_FALSE(displays.empty());
  EXPECT_EQ(displays.front().id, "headphones");
  EXPECT_THAT(displays, ::testing::Contains(::testing::Field(&Display::id, std::string(PulseServer::kSpeakers))));
}

TEST_F(PulseSystemAudioCaptureTest, DeliversWhatPlaysAs48kStereoFloatBuffersOnTheWriterQueue) {
  makeStream(PulseServer::kSpeakers);
  const auto error = startAndWait(*stream);
  ASSERT_FALSE(error) << error->what();

  // Left loud, right quiet: swapped or mixed channels show in the peaks.
  std::vector<float> samples(48000 * 2);
  // One second of interleaved stereo at 500 Hz. A period is 96 samples, so sample 24 hits the
  // crest and the peaks are 0.7 and 0.3. Swapped channels would leave the left at 0.3, and an even
  // mix would put both at 0.5; either way the wait for 0.65 on the left times out.
  for (std::size_t i = 0; i < 48000; ++i) {
    const auto value = static_cast<float>(std::sin(2 * M_PI * 500 * static_cast<double>(i) / 48000));
    samples[2 * i] = 0.7f * value;
    samples[2 * i + 1] = 0.3f * value;
  }
  auto playback = PulseServer::instance().play(PulseServer::kSpeakers, samples, 2);
  ASSERT_TRUE(output->waitForPeak(0, 0.65f));
  ASSERT_TRUE(output->waitForPeak(1, 0.25f));
  EXPECT_LT(output->peaks()[1], 0.35f);
  EXPECT_EQ(formatFrom(output->description()), AudioFormat::float32(48000, 2));
  EXPECT_TRUE(output->allOnQueueAndAudio());
  EXPECT_EQ(output->copyFailures(), 0);
  EXPECT_EQ(dynamic_cast<PulseCaptureStream&>(*stream).recordingSourceName(), "speakers.monitor");
  EXPECT_FALSE(stopAndWait(*stream));
}

TEST_F(PulseSystemAudioCaptureTest, NothingIsPostedOnceTheStopHasCompleted) {
  makeStream(PulseServer::kSpeakers);
  ASSERT_FALSE(startAndWait(*stream));
  // Shows that the stream was delivering, without which the silence after the stop would prove
  // nothing.
  ASSERT_TRUE(output->waitForFrames(4800));
  EXPECT_FALSE(stopAndWait(*stream));
  runSync(writerQueue, [] {});  // what was posted before the stop has been handled
  const auto before = output->buffers();
  // Audio goes on playing into the device for a while; none of it may arrive.
  auto tone = PulseServer::instance().playTone(PulseServer::kSpeakers, 440, 0.3, 0.5f, 2);
  ASSERT_TRUE(tone->waitUntilPlayed());
  // Drains the queue again, so that a buffer posted late would be counted before the comparison.
  runSync(writerQueue, [] {});
  EXPECT_EQ(output->buffers(), before);
  // A stop we asked for is not reported to the delegate as an error.
  EXPECT_EQ(delegate->count(), 0u);
}

TEST_F(PulseSystemAudioCaptureTest, StartOnAMissingDeviceFailsWithTheServersText) {
  makeStream("no-such-output");
  const auto error = startAndWait(*stream);
  ASSERT_TRUE(error);
  EXPECT_THAT(error->what(), HasSubstr("Couldn't start system-audio capture: "));
  // The expected text comes from the library itself, so the test does not depend on its exact
  // wording.
  EXPECT_THAT(error->what(), HasSubstr(pa_strerror(PA_ERR_NOENTITY)));
  // A stop after a failed start still completes.
  EXPECT_FALSE(stopAndWait(*stream));
}

// Ways the stream can end without us, and the server's words for each.
struct DeathCase {
  // Becomes the suffix of the test's name, so it must be made of characters allowed there.
  const char* name;
  // Takes the base fixture because StreamDeathTest is declared further down; the lambdas cast to
  // it.
  std::function<void(PulseSystemAudioCaptureTest&)> kill;
  int paError;
};

class StreamDeathTest : public PulseSystemAudioCaptureTest, public ::testing::WithParamInterface<DeathCase> {
 public:
  // As a mixer application would (pactl has no such command).
  void killStream() {
    // Needs a started stream on "doomed": stoul throws on the empty string that a failed lookup
    // returns.
    const auto index = static_cast<std::uint32_t>(std::stoul(ourSourceOutput("doomed")));
    PulseConnection mixer("test-mixer", "dev.tolvex.test.mixer");
    // Declared after mixer, so the lock is released before the connection is destroyed.
    PulseConnection::Lock lock(mixer);
    mixer.wait(pa_context_kill_source_output(mixer.context(), index, &PulseConnection::signalCallback, &mixer),
               "kill-source-output");
  }
  // Relies on the test having added its sink as the first module.
  void unloadDevice() { PulseServer::instance().unloadModule(modules.at(0)); }
};

TEST_P(StreamDeathTest, IsReportedToTheDelegateWithTheServersText) {
  modules.push_back(PulseServer::instance().addNullSink("doomed"));
  makeStream("doomed");
  ASSERT_FALSE(startAndWait(*stream));
  GetParam().kill(*this);
  const auto error = delegate->waitForError();
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, HasSubstr(pa_strerror(GetParam().paError)));
  EXPECT_FALSE(stopAndWait(*stream));
  // Checked after the stop, so it also shows that stopping a dead stream adds no second report.
  EXPECT_EQ(delegate->count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, StreamDeathTest,
    ::testing::Values(DeathCase{"Killed", [](PulseSystemAudioCaptureTest& fixture) {
                                  // The cast holds because the tests of this suite are built on
                                  // StreamDeathTest.
                                  static_cast<StreamDeathTest&>(fixture).killStream();
                                }, PA_ERR_KILLED},
                      DeathCase{"DeviceRemoved", [](PulseSystemAudioCaptureTest& fixture) {
                                  static_cast<StreamDeathTest&>(fixture).unloadDevice();
                                }, PA_ERR_KILLED}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(PulseSystemAudioCaptureTest, ServerLossIsReportedAndTheNextStreamConnectsAgain) {
  makeStream(PulseServer::kSpeakers);
  ASSERT_FALSE(startAndWait(*stream));
  PulseServer::instance().killServer();
  const auto error = delegate->waitForError();
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, HasSubstr(pa_strerror(PA_ERR_CONNECTIONTERMINATED)));
  // The stop has to complete without an error even though the server is gone.
  EXPECT_FALSE(stopAndWait(*stream));

  // The same service object is used from here on, so listing and starting succeed only if it
  // connects anew after the loss.
  PulseServer::instance().restart();
  EXPECT_EQ(content().displays.front().id, PulseServer::kSpeakers);
  makeStream(PulseServer::kSpeakers);
  ASSERT_FALSE(startAndWait(*stream));
  EXPECT_TRUE(output->waitForFrames(4800));
}

TEST(PulseScreenAccessTest, GrantedWhenTheDefaultOutputCanBeRecorded) {
  // There is no fixture here to bring in the private server, so the test asks for it before
  // checking access.
  PulseServer::instance();
  PulseScreenAccess access;
  EXPECT_TRUE(access.preflight());
  EXPECT_TRUE(access.request());
}

TEST(PulseScreenAccessTest, RefusedWithoutAServer) {
  PulseScreenAccess::Options options;
  // No socket exists at this path, so the connection fails and both the check and the request must
  // answer false.
  options.server = "unix:/nonexistent/tolvex/native";
  PulseScreenAccess access(options);
  EXPECT_FALSE(access.preflight());
  EXPECT_FALSE(access.request());
}

}  // namespace
}  // namespace tolvex::pulse
