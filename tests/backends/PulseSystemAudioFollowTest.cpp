// SPDX-License-Identifier: MIT
// System audio on the private sound server while the user switches output:
// a stream started on the default sink follows the default, one started on
// a chosen sink stays there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numbers>

#include <pulse/pulseaudio.h>

#include "backends/pulse/PulseConnection.h"
#include "backends/pulse/PulseSystemAudio.h"
#include "services/runloop/AsioQueue.h"
#include "support/LogCapture.h"
#include "support/PulseServer.h"

namespace tolvex::pulse {
namespace {

using test::LogCapture;
using test::PulseServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr float kQuietTone = 0.25f;  // played into the first output
constexpr float kLoudTone = 0.7f;    // played into the one switched to

// Frames that hold a whole period of every tone played here (330 Hz and up).
constexpr std::uint32_t kWholePeriods = 48000 / 330 + 1;

// Which tone a buffer carries, told apart by level.
enum class Heard { Nothing, Quiet, Loud };

Heard classify(float peak) {
  if (peak > 0.15f && peak < 0.4f) return Heard::Quiet;
  if (peak > 0.55f && peak < 0.85f) return Heard::Loud;
  return Heard::Nothing;  // silence, or a tone's first or last few samples
}

// One letter a buffer, for failure messages: '.' nothing, 'q' quiet, 'L' loud.
std::string spell(const std::vector<Heard>& heard) {
  std::string letters;
  for (auto h : heard) letters += h == Heard::Quiet ? 'q' : h == Heard::Loud ? 'L' : '.';
  return letters;
}

// Keeps, per block in arrival order, what it carried and in which format.
class ToneLog {
 public:
  explicit ToneLog(SerialQueue& queue) : queue_(queue) {}

  BlockHandler handler() {
    return [this](const CapturedBlock& block) { add(block.audio); };
  }

  void add(const AudioBuffer& block) {
    std::lock_guard lock(mutex_);
    ++buffers_;
    onQueueAndAudio_ = onQueueAndAudio_ && queue_.isCurrent();
    if (block.format() != AudioFormat::float32(48000, 2) || !block.floatChannelData()) {
      ++otherFormats_;
      return;
    }
    float peak = 0;
    for (std::uint32_t c = 0; c < block.format().channels; ++c) {
      for (std::uint32_t f = 0; f < block.frameLength(); ++f) {
        peak = std::max(peak, std::fabs(block.floatChannelData()[c][f]));
      }
    }
    // The server may hand over a few frames at a time; so short a piece may
    // miss the tone's crest and says nothing about which tone it is.
    heard_.push_back(block.frameLength() >= kWholePeriods ? classify(peak) : Heard::Nothing);
    changed_.notify_all();
  }

  bool waitFor(Heard what, std::size_t buffers, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
      return static_cast<std::size_t>(std::count(heard_.begin(), heard_.end(), what)) >= buffers;
    });
  }
  std::vector<Heard> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  std::int64_t buffers() {
    std::lock_guard lock(mutex_);
    return buffers_;
  }
  int otherFormats() {
    std::lock_guard lock(mutex_);
    return otherFormats_;
  }
  bool onQueueAndAudio() {
    std::lock_guard lock(mutex_);
    return onQueueAndAudio_;
  }

 private:
  SerialQueue& queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Heard> heard_;
  std::int64_t buffers_ = 0;
  int otherFormats_ = 0;
  bool onQueueAndAudio_ = true;
};

// A 48 kHz stereo sine played into one device for as long as it lives. The
// server moves ordinary playback (pacat's) along with the default output;
// this one it may not move, so it stays audible on its device alone.
class PinnedTone {
 public:
  PinnedTone(const std::string& sink, double frequencyHz, float amplitude)
      : connection_("test-pinned-tone", "dev.tolvex.test.tone"), step_(frequencyHz / 48000), amplitude_(amplitude) {
    PulseConnection::Lock lock(connection_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    stream_ = pa_stream_new(connection_.context(), "pinned tone", &spec, nullptr);
    if (!stream_) connection_.raise("pa_stream_new");
    pa_stream_set_state_callback(stream_, &PulseConnection::streamNotifyCallback, &connection_);
    pa_stream_set_write_callback(stream_, &PinnedTone::onWrite, this);
    if (pa_stream_connect_playback(stream_, sink.c_str(), nullptr, PA_STREAM_DONT_MOVE, nullptr, nullptr) < 0) {
      connection_.raise("pa_stream_connect_playback");
    }
    connection_.waitUntil([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; }, "pinned tone", stream_);
  }
  ~PinnedTone() {
    PulseConnection::Lock lock(connection_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  PinnedTone(const PinnedTone&) = delete;
  PinnedTone& operator=(const PinnedTone&) = delete;

 private:
  static void onWrite(pa_stream* stream, std::size_t bytes, void* self) {
    auto* tone = static_cast<PinnedTone*>(self);
    std::vector<float> samples(bytes / sizeof(float) / 2 * 2);
    for (std::size_t i = 0; i < samples.size(); i += 2) {
      samples[i] = samples[i + 1] =
          tone->amplitude_ * static_cast<float>(std::sin(2 * std::numbers::pi * tone->phase_));
      tone->phase_ = std::fmod(tone->phase_ + tone->step_, 1.0);
    }
    pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
  }

  PulseConnection connection_;
  pa_stream* stream_ = nullptr;
  const double step_;
  const float amplitude_;
  double phase_ = 0;  // loop thread
};

// True when every buffer that carried what came before the first that
// carried then.
bool allBefore(const std::vector<Heard>& heard, Heard what, Heard then) {
  const auto firstThen = std::find(heard.begin(), heard.end(), then);
  return std::find(firstThen, heard.end(), what) == heard.end();
}

class PulseSystemAudioFollowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PulseServer::instance(); }

  void SetUp() override {
    auto& server = PulseServer::instance();
    modules.push_back(server.addNullSink("follow-a"));
    modules.push_back(server.addNullSink("follow-b"));
    server.setDefaultSink("follow-a");
  }

  void TearDown() override {
    streams.clear();
    runSync(writerQueue, [] {});
    auto& server = PulseServer::instance();
    server.unloadModules(modules);
    server.setDefaultSink(PulseServer::kSpeakers);
  }

  // A capture on sink (empty: following the default output) into into.
  SystemAudioCapture& startOn(const std::optional<std::string>& sink, ToneLog& into) {
    streams.push_back(service.start(sink, AudioFormat::float32(48000, 2), writerQueue, into.handler(),
                                    [this](const std::string&) { ++errors; }));
    return *streams.back();
  }
  static std::string sourceOf(SystemAudioCapture& capture) { return PulseSystemAudio::recordingSourceName(capture); }

  // The description the server gives a sink (what the switch log names).
  std::string descriptionOf(const std::string& sink) {
    for (const auto& listed : service.outputs()) {
      if (listed.id == sink) return listed.name;
    }
    return {};
  }

  std::string defaultSink() {
    const auto outputs = service.outputs();
    return outputs.empty() ? std::string() : outputs.front().id;
  }

  SerialQueue writerQueue{"test.system-audio-writer"};
  ToneLog output{writerQueue};
  std::atomic<int> errors{0};
  PulseSystemAudio service{SoundServer::make()};
  std::vector<std::unique_ptr<SystemAudioCapture>> streams;
  std::vector<std::uint32_t> modules;
};

TEST_F(PulseSystemAudioFollowTest, SwitchingTheDefaultOutputMovesCaptureWithoutOverlapOrFormatChange) {
  LogCapture logs;
  auto& server = PulseServer::instance();
  // Both outputs play all along: a stream left on the first one, or one that
  // went on delivering after the switch, would show its tone after the other.
  PinnedTone quiet("follow-a", 440, kQuietTone);
  PinnedTone loud("follow-b", 660, kLoudTone);
  auto& stream = startOn(std::nullopt, output);
  ASSERT_TRUE(output.waitFor(Heard::Quiet, 10));

  server.setDefaultSink("follow-b");
  ASSERT_TRUE(output.waitFor(Heard::Loud, 10));
  EXPECT_EQ(sourceOf(stream), "follow-b.monitor");
  EXPECT_TRUE(logs.waitFor("System audio follows the output to " + descriptionOf("follow-b")));

  stream.stop();
  runSync(writerQueue, [] {});  // what was posted before the stop has been handled
  const auto before = output.buffers();
  auto more = server.playTone("follow-b", 330, 0.3, kLoudTone, 2);
  ASSERT_TRUE(more->waitUntilPlayed());
  runSync(writerQueue, [] {});
  EXPECT_EQ(output.buffers(), before);

  EXPECT_TRUE(allBefore(output.heard(), Heard::Quiet, Heard::Loud)) << spell(output.heard());
  EXPECT_EQ(output.otherFormats(), 0);
  EXPECT_TRUE(output.onQueueAndAudio());
  EXPECT_EQ(errors, 0);
}

TEST_F(PulseSystemAudioFollowTest, TheDefaultOutputRemovedCaptureGoesOnOnTheServersNewDefault) {
  LogCapture logs;
  auto& server = PulseServer::instance();
  auto& stream = startOn(std::nullopt, output);
  server.unloadModule(modules.at(0));
  const auto next = server.nextDefaultSink("follow-a");
  ASSERT_EQ(defaultSink(), next);

  ASSERT_TRUE(logs.waitFor("System audio follows the output to " + descriptionOf(next)));
  EXPECT_EQ(sourceOf(stream), next + ".monitor");
  auto tone = server.playTone(next, 440, 30, kLoudTone, 2);
  EXPECT_TRUE(output.waitFor(Heard::Loud, 10));
  EXPECT_EQ(errors, 0);
  stream.stop();
}

TEST_F(PulseSystemAudioFollowTest, AStreamOnAChosenOutputStaysThere) {
  LogCapture logs;
  auto& chosen = startOn("follow-b", output);
  ToneLog otherOutput(writerQueue);
  auto& onDefault = startOn(std::nullopt, otherOutput);

  PulseServer::instance().setDefaultSink(PulseServer::kSpeakers);
  // Both streams share one connection, whose events come in order: once the
  // one on the default has moved, the other has had its chance to.
  ASSERT_TRUE(logs.waitFor("System audio follows the output to " + descriptionOf(PulseServer::kSpeakers)));
  EXPECT_EQ(sourceOf(onDefault), std::string(PulseServer::kSpeakers) + ".monitor");
  EXPECT_EQ(sourceOf(chosen), "follow-b.monitor");
  streams.clear();
  runSync(writerQueue, [] {});
  EXPECT_EQ(logs.text().find("follows the output to"), logs.text().rfind("follows the output to"));
}

}  // namespace
}  // namespace tolvex::pulse
