// SPDX-License-Identifier: MIT
#include "backends/pulse/PulseMicrophone.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "backends/pulse/PulseConnection.h"
#include "backends/pulse/PulseQueries.h"
#include "backends/pulse/RecordStream.h"
#include "services/ServiceError.h"
#include "services/events/Output.h"

namespace tolvex::pulse {

namespace {

struct Observer {
  TaskQueue* queue = nullptr;
  std::function<void()> onChange;
  std::atomic<bool> alive{true};
};

// What the server hands over at a time: well under the 1/12 s level tick, so
// every tick of continuous sound sees audio.
constexpr std::chrono::milliseconds kFragment{40};

}  // namespace

// Who hears of changes and whether they may hear of one now. A leaf: nothing
// is called while holding its mutex but posts.
struct PulseMicrophone::Notices {
  std::mutex mutex;
  InputState reported;
  bool armed = false;
  // Set while the link is lost: the loss it belongs to.
  std::optional<std::uint64_t> lostSince;
  std::uint64_t losses = 0;
  std::vector<std::shared_ptr<Observer>> observers;

  // mutex held.
  void announceLocked() {
    std::erase_if(observers, [](const auto& o) { return !o->alive.load(); });
    if (observers.empty() || !armed) return;
    armed = false;  // until the owner looks at the input again
    for (const auto& o : observers) {
      o->queue->post([o] {
        if (o->alive.load()) o->onChange();
      });
    }
  }
};

// Holds only the observer: the microphone may be gone before the registration.
class PulseMicrophone::ObserverRegistration final : public Registration {
 public:
  explicit ObserverRegistration(std::shared_ptr<Observer> observer) : observer_(std::move(observer)) {}
  ~ObserverRegistration() override { observer_->alive.store(false); }

 private:
  std::shared_ptr<Observer> observer_;
};

PulseMicrophone::PulseMicrophone(std::shared_ptr<SoundServer> server)
    : server_(std::move(server)), notices_(std::make_shared<Notices>()) {
  server_->addClient(this);
}

PulseMicrophone::~PulseMicrophone() {
  server_->removeClient(this);  // no server callback from here on
  // A check in flight would call back into this object once it is gone. A
  // check on a link lost meanwhile ends with that link's context, unanswered.
  if (const auto link = server_->currentLink()) {
    PulseConnection::Lock lock(*link);
    if (checkLink_ == link.get()) releaseCheckOps();
  }
  stop();
}

// --- control calls -------------------------------------------------------

AudioFormat PulseMicrophone::currentFormat() {
  std::lock_guard control(control_);
  InputState input;
  try {
    const auto link = server_->connection();
    PulseConnection::Lock lock(*link);
    const auto defaults = link->serverDefaults();
    input.sourceName = defaults.sourceName;
    if (!defaults.sourceName.empty()) {
      if (const auto source = sourceByName(*link, defaults.sourceName)) {
        input.rate = source->rate;
        input.channels = source->channels;
        input.usable = !source->isMonitor && source->rate > 0 && source->channels > 0;
      }
    }
  } catch (const ServiceError& e) {
    log(std::string("WARN ") + e.what());
  }
  if (!input.usable) input.rate = 0, input.channels = 0;
  sourceName_ = input.usable ? input.sourceName : std::string();
  {
    std::lock_guard state(notices_->mutex);
    notices_->reported = input;
    notices_->armed = true;
  }
  if (!input.usable) return AudioFormat{};
  return AudioFormat::float32(input.rate, input.channels);
}

void PulseMicrophone::start(const AudioFormat& requested, BlockHandler onBlock) {
  const auto asked = std::chrono::steady_clock::now();  // CLOCK_MONOTONIC
  std::shared_ptr<PulseConnection> old;  // a link lost under an earlier stream; let go last, with no lock held
  std::lock_guard control(control_);
  {
    std::lock_guard guard(streamMutex_);
    if (stream_) return;
    old = std::move(streamLink_);
  }
  const auto link = server_->connection();
  PulseConnection::Lock lock(*link);

  AudioFormat format = requested;
  std::string source = sourceName_;
  if (source.empty() || !(format.sampleRate > 0) || format.channels == 0) {
    // Started without asking for the format first: record the current default.
    const auto mic = defaultMicrophone(*link);
    if (!mic || mic->rate == 0 || mic->channels == 0) {
      throw ServiceError("Couldn't start the microphone: no usable input device");
    }
    source = mic->name;
    if (!(format.sampleRate > 0) || format.channels == 0) format = AudioFormat::float32(mic->rate, mic->channels);
  }

  RecordStream::Settings settings;
  settings.source = source;
  settings.name = "Meeting microphone";
  settings.rate = format.sampleRate;
  settings.channels = format.channels;
  settings.fragment = kFragment;
  // The server may hand over record data a few frames at a time. Blocks of
  // about 20 ms: a level per handful of frames would read close to the peak
  // instead of the RMS, and every block costs a file write. Kept short so a
  // crash or a stop loses little that was already captured.
  settings.gatherFrames = static_cast<std::uint32_t>(std::max(256.0, format.sampleRate / 50.0));
  settings.captureTimes = captureTimesWanted(link->serverDefaults().pipeWire);
  settings.notBeforeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(asked.time_since_epoch()).count();
  settings.what = "Couldn't start the microphone";
  settings.invalidDetail = " (" + format.describe() + ")";

  onBlock_ = std::move(onBlock);
  RecordStream::Handlers handlers;
  handlers.onBlock = [this](std::unique_ptr<AudioBuffer>& block, std::optional<std::int64_t> time, std::int64_t missing,
                            bool clockStep) {
    onBlock_(CapturedBlock{*block, time, missing, clockStep ? StreamBreak::ClockStep : StreamBreak::None});
  };
  PulseConnection* raw = link.get();
  handlers.onEnded = [this, raw](const std::string&) {
    // The link's own loss is announced (or not) by the loss rules.
    if (!raw->isReady()) return;
    // Killed, or its device went away with nowhere to move it.
    std::lock_guard state(notices_->mutex);
    notices_->announceLocked();
  };
  handlers.onMoved = [this](const std::string&) {
    std::lock_guard state(notices_->mutex);
    notices_->announceLocked();
  };
  // Opened without streamMutex_: the wait lets the loop run, and a loss
  // reported meanwhile takes that mutex.
  std::unique_ptr<RecordStream> stream;
  try {
    stream = RecordStream::open(*link, settings, std::move(handlers));
  } catch (...) {
    onBlock_ = nullptr;
    throw;
  }
  std::lock_guard guard(streamMutex_);
  stream_ = std::move(stream);
  streamLink_ = link;
}

void PulseMicrophone::stop() {
  std::lock_guard control(control_);
  sourceName_.clear();
  std::shared_ptr<PulseConnection> link;
  {
    std::lock_guard guard(streamMutex_);
    link = streamLink_;
  }
  if (!link) return;
  {
    PulseConnection::Lock lock(*link);
    std::lock_guard guard(streamMutex_);
    freeStream();
  }
}

void PulseMicrophone::freeStream() {
  stream_.reset();  // from here on no block runs
  onBlock_ = nullptr;
  streamLink_.reset();  // never the last owner: the server keeps its link
}

std::unique_ptr<Registration> PulseMicrophone::observeChanges(TaskQueue& queue, std::function<void()> onChange) {
  auto observer = std::make_shared<Observer>();
  observer->queue = &queue;
  observer->onChange = std::move(onChange);
  {
    std::lock_guard state(notices_->mutex);
    notices_->observers.push_back(observer);
  }
  return std::make_unique<ObserverRegistration>(std::move(observer));
}

std::string PulseMicrophone::recordingSourceName() {
  std::shared_ptr<PulseConnection> link;
  {
    std::lock_guard guard(streamMutex_);
    link = streamLink_;
  }
  if (!link) return {};
  PulseConnection::Lock lock(*link);
  std::lock_guard guard(streamMutex_);
  return stream_ ? stream_->sourceName() : std::string();
}

// --- server callbacks ---------------------------------------------------------

void PulseMicrophone::serverEvent(PulseConnection& link, std::uint32_t facility, std::uint32_t, std::uint32_t) {
  if (facility != PA_SUBSCRIPTION_EVENT_SERVER && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
  if (checkInFlight_ && checkLink_ == &link) {
    checkAgain_ = true;  // one more look once the running one is done
    return;
  }
  startCheck(link);
}

void PulseMicrophone::lost(PulseConnection& link) {
  {
    std::lock_guard guard(streamMutex_);
    if (streamLink_.get() == &link) {
      // The stream died with the link; the server's reference keeps the link.
      stream_.reset();
      onBlock_ = nullptr;
    }
  }
  if (checkLink_ == &link) {
    releaseCheckOps();
    checkLink_ = nullptr;
  }
  std::uint64_t loss = 0;
  {
    std::lock_guard state(notices_->mutex);
    if (notices_->lostSince) return;  // already waiting for this loss to heal
    loss = ++notices_->losses;
    notices_->lostSince = loss;
  }
  // Should the link not come back with a usable input in time, the owner
  // hears of it then, and its recovery fails and says so.
  server_->postAfter(server_->options().gracePeriod, [weak = std::weak_ptr<Notices>(notices_), loss] {
    const auto notices = weak.lock();
    if (!notices) return;
    std::lock_guard state(notices->mutex);
    if (notices->lostSince != loss) return;
    notices->lostSince.reset();
    notices->announceLocked();
  });
}

void PulseMicrophone::back(const std::shared_ptr<PulseConnection>& link) {
  checkInFlight_ = false;
  checkAgain_ = false;
  startCheck(*link);
}

void PulseMicrophone::startCheck(PulseConnection& link) {
  auto onServerInfo = [](pa_context* context, const pa_server_info* info, void* self) {
    auto* mic = static_cast<PulseMicrophone*>(self);
    mic->releaseCheckOps();
    mic->checkInFlight_ = true;
    if (info) mic->checking_.sourceName = defaultDeviceName(info->default_source_name);
    if (mic->checking_.sourceName.empty()) return mic->finishCheck(*mic->checkLink_);
    auto onSourceInfo = [](pa_context*, const pa_source_info* source, int eol, void* userdata) {
      auto* checker = static_cast<PulseMicrophone*>(userdata);
      if (source && eol == 0) {
        checker->checking_.rate = source->sample_spec.rate;
        checker->checking_.channels = source->sample_spec.channels;
        checker->checking_.usable = source->monitor_of_sink == PA_INVALID_INDEX && source->sample_spec.rate > 0 &&
                                    source->sample_spec.channels > 0;
        return;
      }
      checker->releaseCheckOps();
      checker->finishCheck(*checker->checkLink_);  // eol > 0: done; eol < 0: no such source
    };
    mic->sourceQuery_ =
        pa_context_get_source_info_by_name(context, mic->checking_.sourceName.c_str(), onSourceInfo, self);
    if (!mic->sourceQuery_) mic->checkInFlight_ = false;
  };
  releaseCheckOps();
  serverQuery_ = pa_context_get_server_info(link.context(), onServerInfo, this);
  if (!serverQuery_) return;  // the link is going; its loss has rules of its own
  checkLink_ = &link;
  checkInFlight_ = true;
  checkAgain_ = false;
  checking_ = InputState{};
}

void PulseMicrophone::releaseCheckOps() {
  for (pa_operation** query : {&serverQuery_, &sourceQuery_}) {
    if (!*query) continue;
    pa_operation_cancel(*query);  // nothing when it has run: its callback is not called again
    pa_operation_unref(*query);
    *query = nullptr;
  }
  checkInFlight_ = false;
}

void PulseMicrophone::finishCheck(PulseConnection& link) {
  checkInFlight_ = false;
  InputState seen = checking_;
  if (!seen.usable) seen.rate = 0, seen.channels = 0;
  {
    std::lock_guard state(notices_->mutex);
    if (notices_->lostSince) {
      // Back after a loss: the owner hears of it once a usable input is there
      // (its stream is gone, so even the same device means a recovery).
      if (seen.usable) {
        notices_->lostSince.reset();
        notices_->announceLocked();
      }
    } else if (!(seen == notices_->reported)) {
      notices_->announceLocked();
    }
  }
  if (checkAgain_) startCheck(link);
}

}  // namespace tolvex::pulse
