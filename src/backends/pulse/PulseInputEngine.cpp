// SPDX-License-Identifier: MIT
#include "backends/pulse/PulseInputEngine.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "backends/pulse/PulseQueries.h"
#include "backends/pulse/SampleLayout.h"
#include "services/ServiceError.h"
#include "services/events/Output.h"

namespace tolvex::pulse {

// Records a microphone through a PulseAudio stream and tells observers when the input changes. The
// usual order is inputFormat(), which remembers the default source and arms one announcement, then
// installTap() and start(). From there the loop thread carries data from onStreamRead() to
// deliver(), which gathers frames into scratch_ and calls the tap. Server events take a second
// path, startCheck() to finishCheck(), where the default source is compared with the one last
// reported. A lost connection is rebuilt by control calls or by reconnectAttempt(), which ends in
// the same check.
struct PulseInputEngine::Observer {
  // Kept as a bare pointer, so the queue must stay valid for as long as a change can still be
  // posted to it.
  TaskQueue* queue = nullptr;
  std::function<void()> onChange;
  std::atomic<bool> alive{true};
};

// Holds only the observer: the engine may be gone before the registration.
class PulseInputEngine::ObserverRegistration final : public Registration {
 public:
  explicit ObserverRegistration(std::shared_ptr<Observer> observer) : observer_(std::move(observer)) {}
  // Only marks the observer dead. The entry stays in observers_ until the next registration prunes
  // it, and tasks already posted see the flag and skip the callback.
  ~ObserverRegistration() override { observer_->alive.store(false); }

 private:
  std::shared_ptr<Observer> observer_;
};

PulseInputEngine::PulseInputEngine() : PulseInputEngine(Options{}) {}

PulseInputEngine::PulseInputEngine(Options options)
    : options_(std::move(options)), maintenance_(std::make_unique<SerialQueue>("dev.tolvex.pulse-input")) {}

PulseInputEngine::~PulseInputEngine() {
  {
    std::lock_guard state(stateMutex_);
    closing_ = true;  // no more posts to the maintenance queue
    observers_.clear();
  }
  // Done before connectionMutex_ is taken: an attempt under way needs that mutex, so waiting for
  // it with the mutex held would deadlock.
  maintenance_.reset();  // finishes a reconnect attempt under way, drops the rest
  std::lock_guard guard(connectionMutex_);
  dropConnectionLocked();
}

// --- control calls -------------------------------------------------------

AudioFormat PulseInputEngine::inputFormat() {
  InputState input;
  {
    std::lock_guard guard(connectionMutex_);
    // A failed connect is not an error here: input stays unusable and the caller gets an empty
    // AudioFormat.
    if (ensureConnectedLocked()) {
      PulseConnection::Lock lock(*connection_);
      input = readInputLocked();
    }
    sourceName_ = input.usable ? input.sourceName : std::string();
  }
  {
    std::lock_guard state(stateMutex_);
    // Stored even when unusable, so that a microphone turning up later differs from it and is
    // announced.
    reported_ = input;
    armed_ = true;
  }
  if (!input.usable) return AudioFormat{};
  return AudioFormat::float32(input.rate, input.channels);
}

void PulseInputEngine::installTap(std::uint32_t bufferSizeFrames, const AudioFormat& format, TapBlock block) {
  std::lock_guard guard(connectionMutex_);
  std::unique_ptr<PulseConnection::Lock> lock;
  // With no connection there is no loop thread that could be reading the tap fields, so
  // connectionMutex_ alone is enough.
  if (connection_) lock = std::make_unique<PulseConnection::Lock>(*connection_);
  (void)bufferSizeFrames;  // the stream asks for it at start
  tapFormat_ = format;
  block_ = std::move(block);
  // Frames gathered for the previous tap must not reach the new one; deliver() makes a new buffer
  // in the new format.
  scratch_.reset();
  carry_.clear();
}

void PulseInputEngine::removeTap() {
  std::lock_guard guard(connectionMutex_);
  std::unique_ptr<PulseConnection::Lock> lock;
  if (connection_) lock = std::make_unique<PulseConnection::Lock>(*connection_);
  // Frames gathered but not yet handed over (under 20 ms) go with the tap: the
  // tap has already marked where its audio ends, and blocks are only ever
  // delivered on the engine's thread.
  if (scratch_) scratch_->setFrameLength(0);
  // The stream keeps running without a tap: deliver() returns early and the data is dropped.
  block_ = nullptr;
}

void PulseInputEngine::prepare() {
  std::lock_guard guard(connectionMutex_);
  ensureConnectedLocked();  // a failure is start()'s to report
}

void PulseInputEngine::start() {
  static constexpr std::uint32_t kRequestedBlockFrames = 4096;
  std::lock_guard guard(connectionMutex_);
  if (!ensureConnectedLocked()) throw ServiceError(lastConnectError_);
  PulseConnection::Lock lock(*connection_);
  // A second start() does nothing. A stream that was killed still counts as present until stop()
  // or reset() frees it.
  if (stream_) return;

  AudioFormat format = tapFormat_;
  // Empty if inputFormat() found no usable input or reset() ran since; the default source is then
  // looked up here.
  std::string source = sourceName_;
  if (source.empty() || !(format.sampleRate > 0) || format.channels == 0) {
    // Started without asking for the format first: record the current default.
    const auto input = readInputLocked();
    if (!input.usable) throw ServiceError("Couldn't start the microphone: no usable input device");
    source = input.sourceName;
    if (!(format.sampleRate > 0) || format.channels == 0) format = AudioFormat::float32(input.rate, input.channels);
  }

  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format.sampleRate),
                      static_cast<std::uint8_t>(format.channels)};
  pa_channel_map map;
  if (!pa_sample_spec_valid(&spec) || !pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
    throw ServiceError("Couldn't start the microphone: " + std::string(pa_strerror(PA_ERR_INVALID)) + " (" +
                       format.describe() + ")");
  }
  stream_ = pa_stream_new(connection_->context(), "Meeting microphone", &spec, &map);
  if (!stream_) connection_->raise("Couldn't start the microphone");
  // Set before the callbacks are installed, because onStreamState() signals this loop.
  streamLoop_ = connection_->mainloop();
  pa_stream_set_state_callback(stream_, &PulseInputEngine::onStreamState, this);
  pa_stream_set_read_callback(stream_, &PulseInputEngine::onStreamRead, this);
  pa_stream_set_moved_callback(stream_, &PulseInputEngine::onStreamMoved, this);

  pa_buffer_attr attr;
  // The value -1 leaves a field to the server's default. Of these fields, a record stream uses
  // just maxlength and fragsize.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  // In bytes, not frames: mono float gives 4096 * 4 = 16384, stereo 32768.
  attr.fragsize = kRequestedBlockFrames * static_cast<std::uint32_t>(pa_frame_size(&spec));
  carry_.clear();
  try {
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      connection_->raise("Couldn't start the microphone");
    }
    // The wait lets the loop run, and onStreamState() wakes it at each state change so that the
    // condition is tested again.
    connection_->waitUntil([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
                           "Couldn't start the microphone", stream_);
  } catch (...) {
    // Without this, stream_ would stay set after a failed open and the next start() would return
    // as if it were recording.
    freeStreamLocked();
    throw;
  }
  // Set only once the stream is ready, so a failure while opening is thrown from start() and not
  // announced as a change as well.
  streamLive_ = true;
  // The server's own name for the device wins over the requested one; the name may be null, which
  // std::string can't be built from.
  streamSource_ = pa_stream_get_device_name(stream_) ? pa_stream_get_device_name(stream_) : source;
}

void PulseInputEngine::stop() {
  std::lock_guard guard(connectionMutex_);
  // No connection means no stream either: dropConnectionLocked() frees the stream before it lets
  // the connection go.
  if (!connection_) return;
  PulseConnection::Lock lock(*connection_);
  freeStreamLocked();
}

void PulseInputEngine::reset() {
  std::lock_guard guard(connectionMutex_);
  // Makes the next start() look up the default source, unless inputFormat() is called first.
  sourceName_.clear();
  if (!connection_) return;
  bool ready = false;
  {
    PulseConnection::Lock lock(*connection_);
    freeStreamLocked();
    carry_.clear();
    scratch_.reset();
    ready = connection_->isReady();
  }
  // Outside the block above because dropConnectionLocked() takes the loop lock itself and then
  // destroys the connection that lock belongs to.
  if (!ready) dropConnectionLocked();
}

std::unique_ptr<Registration> PulseInputEngine::observeConfigurationChange(TaskQueue& queue,
                                                                          std::function<void()> onChange) {
  auto observer = std::make_shared<Observer>();
  observer->queue = &queue;
  observer->onChange = std::move(onChange);
  {
    std::lock_guard state(stateMutex_);
    std::erase_if(observers_, [](const auto& o) { return !o->alive.load(); });
    observers_.push_back(observer);
  }
  bool connected = false;
  {
    // Taken only after stateMutex_ is released. Elsewhere stateMutex_ is taken while
    // connectionMutex_ is held, so nesting them the other way round could deadlock.
    std::lock_guard guard(connectionMutex_);
    if (connection_) {
      PulseConnection::Lock lock(*connection_);
      connected = connection_->isReady();
    }
  }
  // Without a server there is nothing to hear changes from: keep trying.
  if (!connected) scheduleReconnect(options_.firstRetry);
  return std::make_unique<ObserverRegistration>(std::move(observer));
}

std::string PulseInputEngine::recordingSourceName() {
  std::lock_guard guard(connectionMutex_);
  if (!connection_) return {};
  PulseConnection::Lock lock(*connection_);
  return stream_ ? streamSource_ : std::string();
}

// --- connection ------------------------------------------------------------

bool PulseInputEngine::ensureConnectedLocked() {
  if (connection_) {
    bool ready = false;
    {
      PulseConnection::Lock lock(*connection_);
      ready = connection_->isReady();
    }
    if (ready) return true;
    // A connection that is no longer ready is not revived: it goes, stream included, and a new one
    // is made.
    dropConnectionLocked();
  }
  try {
    connectLocked();
    return true;
  } catch (const ServiceError& e) {
    lastConnectError_ = e.what();
    log(std::string("WARN ") + e.what());
    // Repeated failures don't pile up retries, as scheduleReconnect() ignores the call while a
    // retry chain is running.
    if (anyObserver()) scheduleReconnect(options_.firstRetry);
    return false;
  }
}

// Expects connection_ to be empty, as both callers drop the old one first. Throws ServiceError on
// failure and then leaves connection_ empty.
void PulseInputEngine::connectLocked() {
  auto connection =
      std::make_unique<PulseConnection>(options_.appName, options_.appId, options_.connectTimeout, options_.server);
  // Holds the new loop still while the check state is reset and the handlers are put in place.
  PulseConnection::Lock lock(*connection);
  // The new loop has not run a callback of ours yet: start the check state afresh.
  checkInFlight_ = false;
  checkAgain_ = false;
  connection->setStateHandler([this](pa_context_state_t state) {
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) onConnectionLost();
  });
  connection->subscribe(static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
                        [this, context = connection->context()](pa_subscription_event_type_t type, std::uint32_t) {
                          onServerEvent(context, type);
                        });
  connection_ = std::move(connection);
}

void PulseInputEngine::dropConnectionLocked() {
  if (!connection_) return;
  {
    PulseConnection::Lock lock(*connection_);
    freeStreamLocked();
  }
  // The stream is already freed and the lock released: a Lock must not outlive the connection it
  // holds.
  connection_.reset();
}

void PulseInputEngine::freeStreamLocked() {
  if (!stream_) return;
  // Cleared first, so that ending the stream ourselves is not taken for a loss.
  streamLive_ = false;
  // Cleared under the loop lock: from here on no callback of ours runs.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
  streamSource_.clear();
}

PulseInputEngine::InputState PulseInputEngine::readInputLocked() {
  InputState input;
  try {
    const auto defaults = connection_->serverDefaults();
    input.sourceName = defaults.sourceName;
    if (!defaults.sourceName.empty()) {
      if (const auto source = sourceByName(*connection_, defaults.sourceName)) {
        input.rate = source->rate;
        input.channels = source->channels;
        input.usable = !source->isMonitor && source->rate > 0 && source->channels > 0;
      }
    }
  } catch (const ServiceError& e) {
    // A failed query counts as no usable input; callers see usable == false and no exception.
    log(std::string("WARN ") + e.what());
  }
  // finishCheck() zeroes these in the same way, so the two results compare equal. A monitor going
  // from 48000 to 44100 Hz is therefore not a change.
  if (!input.usable) input.rate = 0, input.channels = 0;
  return input;
}

// --- loop thread -------------------------------------------------------------

void PulseInputEngine::onStreamState(pa_stream* stream, void* self) {
  auto* engine = static_cast<PulseInputEngine*>(self);
  // Wakes the wait in start(), for failures as well as for readiness.
  pa_threaded_mainloop_signal(engine->streamLoop_, 0);
  const auto state = pa_stream_get_state(stream);
  if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && engine->streamLive_) {
    // Killed, or its device went away with nowhere to move it.
    engine->streamLive_ = false;
    engine->announceChange();
  }
}

void PulseInputEngine::onStreamMoved(pa_stream* stream, void* self) {
  auto* engine = static_cast<PulseInputEngine*>(self);
  if (const char* name = pa_stream_get_device_name(stream)) engine->streamSource_ = name;
  engine->announceChange();
}

void PulseInputEngine::onStreamRead(pa_stream* stream, std::size_t, void* self) {
  auto* engine = static_cast<PulseInputEngine*>(self);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // An empty buffer must not be dropped, so this leaves before pa_stream_drop(). A hole has a
    // length and does have to be dropped, or the loop would not get past it.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // data is null for a hole in the recording: nothing to deliver.
    if (data) engine->deliver(static_cast<const std::uint8_t*>(data), bytes);
    pa_stream_drop(stream);
  }
}

// Runs on the loop thread with its lock held, which keeps installTap() and removeTap() from
// changing the format or block midway.
void PulseInputEngine::deliver(const std::uint8_t* bytes, std::size_t count) {
  const std::uint32_t channels = tapFormat_.channels;
  if (!block_ || channels == 0) return;
  // The server may hand over record data a few frames at a time. Gather it into
  // blocks of about 20 ms: a level per handful of frames would read close to the
  // peak instead of the RMS, and every block costs a file write. Kept short so a
  // crash or a stop loses little that was already captured.
  const auto gatherFrames = static_cast<std::uint32_t>(std::max(256.0, tapFormat_.sampleRate / 50.0));
  const std::size_t frameBytes = sizeof(float) * channels;
  carry_.feed(bytes, count, frameBytes, [&](const std::uint8_t* interleaved, std::size_t frames) {
    while (frames > 0) {
      if (!scratch_ || scratch_->format() != tapFormat_) {
        // The capacity is never asked for below gatherFrames, so a partly filled buffer has room
        // left and the loop advances.
        scratch_ = AudioBuffer::make(tapFormat_, std::max<std::uint32_t>(gatherFrames, 4096));
        if (!scratch_ || !scratch_->floatChannelData()) {
          scratch_.reset();
          return;
        }
        scratch_->setFrameLength(0);
      }
      const std::uint32_t filled = scratch_->frameLength();
      // For example at 48000 Hz, with 900 frames filled and 500 arriving, all 500 are taken and a
      // block of 1400 goes out. Blocks are thus at least gatherFrames long, not exactly.
      const std::size_t take = std::min<std::size_t>(frames, scratch_->frameCapacity() - filled);
      planes_.resize(channels);
      for (std::uint32_t c = 0; c < channels; ++c) planes_[c] = scratch_->floatChannelData()[c] + filled;
      deinterleaveFloat(interleaved, take, channels, planes_.data());
      scratch_->setFrameLength(filled + static_cast<std::uint32_t>(take));
      interleaved += take * frameBytes;
      frames -= take;
      if (scratch_->frameLength() >= gatherFrames) {
        // The same buffer is refilled from its start afterwards, so the tap must be done with the
        // samples when it returns.
        block_(*scratch_);
        scratch_->setFrameLength(0);
      }
    }
  });
}

void PulseInputEngine::onServerEvent(pa_context* context, pa_subscription_event_type_t type) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility != PA_SUBSCRIPTION_EVENT_SERVER && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
  // However many events arrive during a check, they lead to a single further one.
  if (checkInFlight_) {
    checkAgain_ = true;  // one more look once the running one is done
    return;
  }
  startCheck(context);
}

// Needs the loop lock. That also keeps the reply from running before the fields below are set.
void PulseInputEngine::startCheck(pa_context* context) {
  pa_operation* op = pa_context_get_server_info(context, &PulseInputEngine::onCheckServerInfo, this);
  if (!op) return;  // the connection is going; its loss is announced separately
  // Gives up only our reference; the query goes on and its callback still runs.
  pa_operation_unref(op);
  checkInFlight_ = true;
  checkAgain_ = false;
  checking_ = InputState{};
}

void PulseInputEngine::onCheckServerInfo(pa_context* context, const pa_server_info* info, void* self) {
  auto* engine = static_cast<PulseInputEngine*>(self);
  if (info && info->default_source_name) engine->checking_.sourceName = info->default_source_name;
  // No server info or no default source ends the check with an unusable input.
  if (engine->checking_.sourceName.empty()) {
    engine->finishCheck(context);
    return;
  }
  pa_operation* op = pa_context_get_source_info_by_name(context, engine->checking_.sourceName.c_str(),
                                                        &PulseInputEngine::onCheckSourceInfo, self);
  if (!op) {
    engine->checkInFlight_ = false;
    return;
  }
  pa_operation_unref(op);
}

void PulseInputEngine::onCheckSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* self) {
  auto* engine = static_cast<PulseInputEngine*>(self);
  if (info && eol == 0) {
    engine->checking_.rate = info->sample_spec.rate;
    engine->checking_.channels = info->sample_spec.channels;
    engine->checking_.usable =
        info->monitor_of_sink == PA_INVALID_INDEX && info->sample_spec.rate > 0 && info->sample_spec.channels > 0;
    // The check isn't over yet: the callback is called once more with eol set, and that call
    // finishes it.
    return;
  }
  engine->finishCheck(context);  // eol > 0: done; eol < 0: no such source
}

void PulseInputEngine::finishCheck(pa_context* context) {
  checkInFlight_ = false;
  InputState seen = checking_;
  if (!seen.usable) seen.rate = 0, seen.channels = 0;
  bool changed = false;
  {
    std::lock_guard state(stateMutex_);
    changed = !(seen == reported_);
  }
  // Called after the lock is released, since announceChange() takes stateMutex_ itself and the
  // mutex is not recursive.
  if (changed) announceChange();
  if (checkAgain_) startCheck(context);
}

void PulseInputEngine::onConnectionLost() {
  // Keeps the stream's own failure from being announced on top of the connection's. Both objects
  // stay until a thread that may take connectionMutex_ drops them.
  streamLive_ = false;
  announceChange();
  if (anyObserver()) scheduleReconnect(options_.firstRetry);
}

// --- any thread --------------------------------------------------------------

void PulseInputEngine::announceChange() {
  std::vector<std::shared_ptr<Observer>> live;
  {
    std::lock_guard state(stateMutex_);
    for (const auto& o : observers_) {
      if (o->alive.load()) live.push_back(o);
    }
    // With no live observer armed_ is left as it is, so one registered later can still be told.
    if (live.empty() || !armed_) return;
    armed_ = false;  // until the owner looks at the input again
  }
  for (const auto& o : live) {
    o->queue->post([o] {
      // Tested again when the task runs, as the registration may have ended since the post.
      if (o->alive.load()) o->onChange();
    });
  }
}

bool PulseInputEngine::anyObserver() {
  std::lock_guard state(stateMutex_);
  return std::any_of(observers_.begin(), observers_.end(), [](const auto& o) { return o->alive.load(); });
}

void PulseInputEngine::scheduleReconnect(std::chrono::milliseconds delay) {
  std::lock_guard state(stateMutex_);
  // Tested under the same lock as the post, so once the destructor has set closing_ nothing
  // reaches a queue being destroyed.
  if (closing_ || reconnecting_) return;
  reconnecting_ = true;
  maintenance_->postAfter(delay, [this, delay] { reconnectAttempt(delay); });
}

void PulseInputEngine::reconnectAttempt(std::chrono::milliseconds delay) {
  if (!anyObserver()) {
    std::lock_guard state(stateMutex_);
    reconnecting_ = false;
    return;
  }
  std::lock_guard guard(connectionMutex_);
  if (connection_) {
    PulseConnection::Lock lock(*connection_);
    // A control call may have reconnected in the meantime; its connection is kept and the retries
    // end.
    if (connection_->isReady()) {
      std::lock_guard state(stateMutex_);
      reconnecting_ = false;
      return;
    }
  }
  dropConnectionLocked();
  try {
    connectLocked();
  } catch (const ServiceError&) {
    // With the default options the delays run 250, 500, 1000, 2000 and 4000 ms, then stay at 4000.
    // reconnecting_ stays true throughout, so there is one chain at a time.
    const auto next = std::min(delay * 2, options_.longestRetry);
    std::lock_guard state(stateMutex_);
    if (!closing_) maintenance_->postAfter(next, [this, next] { reconnectAttempt(next); });
    return;
  }
  {
    std::lock_guard state(stateMutex_);
    reconnecting_ = false;
  }
  // Back: see whether a usable input is there and tell the owner if it changed.
  PulseConnection::Lock lock(*connection_);
  // If the owner called inputFormat() during the outage, the empty state it reported differs from
  // a microphone found now, so the change is announced. If it did not, armed_ may still be false
  // and nothing is posted.
  startCheck(connection_->context());
}

}  // namespace tolvex::pulse
