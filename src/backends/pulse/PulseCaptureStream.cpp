// SPDX-License-Identifier: MIT
#include "backends/pulse/PulseCaptureStream.h"

#include <cstring>

#include "backends/pulse/PulseQueries.h"
#include "backends/pulse/SampleLayout.h"
#include "services/ServiceError.h"
#include "services/events/Output.h"

namespace tolvex::pulse {

namespace {

// One chunk of the monitor's audio, as interleaved float32 straight from the
// server, handed out as a non-interleaved float32 sample buffer.
class PulseSampleBuffer final : public SampleBuffer {
 public:
  // Shares the chunk instead of copying it: the vector is const, so the buffer may outlive the
  // callback that made it and be read on another thread.
  PulseSampleBuffer(const AudioFormat& format, std::shared_ptr<const std::vector<std::uint8_t>> interleaved)
      : format_(format), interleaved_(std::move(interleaved)) {}

  bool isValid() const override { return true; }
  std::optional<StreamDescription> streamDescription() const override { return describe(format_); }
  std::int64_t numSamples() const override {
    // Bytes divided by the size of one frame across its channels: 7680 bytes of stereo are 7680 /
    // (4 * 2) = 960 frames. The channel count must not be zero.
    return static_cast<std::int64_t>(interleaved_->size() / (sizeof(float) * format_.channels));
  }
  // Writes a range of frames to the start of the buffer, one array per channel. Returns -1 and
  // leaves the buffer untouched when the range lies outside the chunk, or when the target has
  // another format, too little room or no float data.
  int copyPCMDataInto(std::int64_t frameOffset, std::int64_t frames, AudioBuffer& buffer) const override {
    if (frameOffset < 0 || frames < 0 || frameOffset + frames > numSamples()) return -1;
    if (buffer.format() != format_ || buffer.frameLength() < frames || !buffer.floatChannelData()) return -1;
    // A frame holds one sample per channel, so frame 480 of a stereo chunk starts at byte 480 * 4
    // * 2 = 3840.
    const auto offsetBytes = static_cast<std::size_t>(frameOffset) * sizeof(float) * format_.channels;
    deinterleaveFloat(interleaved_->data() + offsetBytes, static_cast<std::size_t>(frames), format_.channels,
                      buffer.floatChannelData());
    return 0;
  }

 private:
  AudioFormat format_;
  std::shared_ptr<const std::vector<std::uint8_t>> interleaved_;
};

// How long one chunk is: short enough for live levels, long enough to keep
// the per-chunk work small.
constexpr pa_usec_t kChunkUsec = 20'000;

}  // namespace

// Only stores what it is given; the connection is asked for in startLocked, so a missing server
// shows up at the start and not here.
PulseCaptureStream::PulseCaptureStream(ConnectionSource connectionSource, std::string sinkName,
                                       const StreamConfiguration& configuration,
                                       std::weak_ptr<StreamDelegate> delegate, std::shared_ptr<SerialQueue> notices,
                                       std::shared_ptr<ServerEventFanout> events)
    : connectionSource_(std::move(connectionSource)),
      sinkName_(std::move(sinkName)),
      configuration_(configuration),
      delegate_(std::move(delegate)),
      notices_(std::move(notices)),
      events_(std::move(events)) {}

// The stream callbacks carry a raw pointer to this object, so they are detached under the loop
// lock before the members go. Without a connection_ no start got far enough to set them.
PulseCaptureStream::~PulseCaptureStream() {
  std::lock_guard guard(control_);
  if (!connection_) return;
  PulseConnection::Lock lock(*connection_);
  freeStreamLocked();
}

void PulseCaptureStream::addStreamOutput(std::weak_ptr<StreamOutput> output, SampleBufferType type,
                                         TaskQueue& queue) {
  // This service has audio only: a picture output would simply never be fed.
  if (type != SampleBufferType::Audio) return;
  std::lock_guard guard(control_);
  std::unique_ptr<PulseConnection::Lock> lock;
  // Once a connection exists the loop thread may be in deliver(), which reads both fields, so they
  // change together under the loop lock.
  if (connection_) lock = std::make_unique<PulseConnection::Lock>(*connection_);
  output_ = std::move(output);
  // Held as a plain pointer: the queue must outlive the deliveries of this stream. A later call
  // replaces the earlier output.
  outputQueue_ = &queue;
}

// Runs the whole start before returning and hands a ServiceError to the completion; any other
// exception passes to the caller and the completion is not called. Starting a stream that is
// already started reports success.
void PulseCaptureStream::startCapture(CaptureCompletion completion) {
  std::optional<ServiceError> error;
  try {
    startLocked();
  } catch (const ServiceError& e) {
    error = e;
  }
  completion(error);  // every lock released
}

void PulseCaptureStream::startLocked() {
  static const std::string kWhat = "Couldn't start system-audio capture";
  std::lock_guard guard(control_);
  // A stream that has died still counts as started: stream_ stays set until stopCapture frees it,
  // so a restart needs a stop first.
  if (stream_) return;
  if (!configuration_.capturesAudio) throw ServiceError(kWhat + ": the stream was configured without audio");
  // Asked for at each start and not kept from the last one, since the earlier connection may have
  // failed in between.
  connection_ = connectionSource_();
  PulseConnection::Lock lock(*connection_);

  const auto sink = sinkByName(*connection_, sinkName_);
  if (!sink || sink->monitorSourceName.empty()) {
    throw ServiceError(kWhat + ": " + pa_strerror(PA_ERR_NOENTITY) + " (output device " + sinkName_ + ")");
  }
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(configuration_.sampleRate),
                      static_cast<std::uint8_t>(configuration_.channelCount)};
  pa_channel_map map;
  // The sign checks look at the configuration's own values, because the cast above turns a
  // negative rate into a large unsigned one.
  if (configuration_.sampleRate <= 0 || configuration_.channelCount <= 0 || !pa_sample_spec_valid(&spec) ||
      !pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
    throw ServiceError(kWhat + ": " + pa_strerror(PA_ERR_INVALID));
  }
  format_ = AudioFormat::float32(spec.rate, spec.channels);
  // Only a stream on the default output follows it; one on a device the user
  // picked stays there.
  const bool onDefault = connection_->serverDefaults().sinkName == sinkName_;

  std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> props(pa_proplist_new(), &pa_proplist_free);
  pa_proplist_sets(props.get(), PA_PROP_MEDIA_NAME, "System audio");
  stream_ = pa_stream_new_with_proplist(connection_->context(), "System audio", &spec, &map, props.get());
  if (!stream_) connection_->raise(kWhat);
  streamLoop_ = connection_->mainloop();
  // Set before connecting, so the wait below is woken by each state change. live_ is still false,
  // so a failure now is thrown from here and not also reported to the delegate.
  pa_stream_set_state_callback(stream_, &PulseCaptureStream::onState, this);
  pa_stream_set_read_callback(stream_, &PulseCaptureStream::onRead, this);

  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  // 20 ms of audio in bytes: for 48 kHz stereo that is 960 frames * 8 bytes = 7680. The fields
  // left at -1 are the server's choice.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kChunkUsec, &spec));
  // Kept for onNextSink: a successor opened with the same spec, map and buffering delivers the
  // same format, so the output sees no format change when the sink changes.
  spec_ = spec;
  map_ = map;
  attr_ = attr;
  carry_.clear();
  try {
    // Never moved by the server: should the device go, another one's monitor
    // (or a microphone) must not be recorded as system audio in its place.
    if (pa_stream_connect_record(stream_, sink->monitorSourceName.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
      connection_->raise(kWhat);
    }
    // The loop lock is given up only while asleep and is held again on return, so no stream death
    // can fall between READY and live_ = true.
    connection_->waitUntil([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; }, kWhat, stream_);
  } catch (...) {
    freeStreamLocked();
    throw;
  }
  live_ = true;
  sinkNow_ = sinkName_;
  followsDefault_ = onDefault;
  if (followsDefault_ && events_) {
    listenerKey_ = events_->add(connection_->context(), [this](pa_subscription_event_type_t type, std::uint32_t) {
      const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
      const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
      // A new default arrives as a server event. Sinks coming and going are checked too, but a
      // sink's CHANGE events, such as those for its volume, can't alter which sink is the default.
      if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
          (facility == PA_SUBSCRIPTION_EVENT_SINK && kind != PA_SUBSCRIPTION_EVENT_CHANGE)) {
        checkDefaultSink();
      }
    });
  }
}

// A second stop finds stream_ null and completes without error. The completion runs after both
// locks are released, so it may call back into this object.
void PulseCaptureStream::stopCapture(CaptureCompletion completion) {
  {
    std::lock_guard guard(control_);
    if (connection_) {
      PulseConnection::Lock lock(*connection_);
      freeStreamLocked();
    }
  }
  completion(std::nullopt);
}

std::string PulseCaptureStream::recordingSourceName() {
  std::lock_guard guard(control_);
  if (!connection_) return {};
  PulseConnection::Lock lock(*connection_);
  // live_ is tested as well, because a dead stream stays in stream_ until it is stopped or
  // replaced.
  const char* name = stream_ && live_ ? pa_stream_get_device_name(stream_) : nullptr;
  return name ? name : "";
}

// Undoes what a start or a switch has set up, half-finished ones included. The caller holds
// control_ and the loop lock.
void PulseCaptureStream::freeStreamLocked() {
  if (listenerKey_ != 0) events_->remove(listenerKey_);
  listenerKey_ = 0;
  followsDefault_ = false;
  // The queries' callbacks have this object as their userdata, so none may be left to run after a
  // stop or the destructor.
  cancelQueries();
  dropPending();
  // A stop while a successor is being sought withdraws the death notice that was held back.
  deathText_.reset();
  if (!stream_) return;
  live_ = false;
  // Cleared under the loop lock: from here on nothing more is posted.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseCaptureStream::onState(pa_stream* stream, void* self) {
  auto* capture = static_cast<PulseCaptureStream*>(self);
  pa_threaded_mainloop_signal(capture->streamLoop_, 0);
  const auto state = pa_stream_get_state(stream);
  // Until live_ is set, the waiting start reports a failure itself. After the first terminal state
  // live_ is false, so a death is handled once.
  if ((state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) || !capture->live_) return;
  capture->live_ = false;
  // Killed, its device gone, or the server gone: the connection knows why.
  const std::string text = "The sound server ended the system-audio stream: " + capture->connection_->lastErrorText();
  if (!capture->followsDefault_) return capture->reportDeath(text);
  // The default output removed: the server has picked another by now; if
  // there is one, carry on there. The death stands only when there is none.
  capture->deathText_ = text;
  capture->checkDefaultSink();
}

// Posted to notices_ so that delegate code is not called from here, under the loop lock. With
// live_ already false, clearing deathText_ makes checkDefaultSink ignore later events.
void PulseCaptureStream::reportDeath(std::string text) {  // a copy: it may come from deathText_
  deathText_.reset();
  notices_->post([delegate = delegate_, text = std::move(text)] {
    if (auto d = delegate.lock()) d->didStopWithError(ServiceError(text));
  });
}

// A cancelled operation's callback does not run, so the reference it would have released is
// released here.
void PulseCaptureStream::cancelQueries() {
  for (auto* op : {&serverQuery_, &sinkQuery_}) {
    if (!*op) continue;
    pa_operation_cancel(*op);
    pa_operation_unref(*op);
    *op = nullptr;
  }
}

// Gives up the successor only; stream_ is untouched. The callback is cleared before disconnecting,
// since that is itself a state change and would re-enter onPendingState.
void PulseCaptureStream::dropPending() {
  if (!pending_) return;
  pa_stream_set_state_callback(pending_, nullptr, nullptr);
  pa_stream_disconnect(pending_);
  pa_stream_unref(pending_);
  pending_ = nullptr;
  pendingSink_.clear();
  pendingDescription_.clear();
}

// First step of a switch: ask for the default's name. onDefaultSink then looks that sink up,
// onNextSink opens its monitor and switchToPending takes over. Each step continues in a callback,
// because the loop thread can't wait for an answer.
void PulseCaptureStream::checkDefaultSink() {
  if (!followsDefault_ || (!live_ && !deathText_)) return;
  // An event that arrives before the answer may have made that answer stale, so the question is
  // dropped and asked again.
  if (serverQuery_) {
    pa_operation_cancel(serverQuery_);
    pa_operation_unref(serverQuery_);
  }
  auto onInfo = [](pa_context*, const pa_server_info* info, void* self) {
    auto* capture = static_cast<PulseCaptureStream*>(self);
    // Released and cleared before going on, so that cancelQueries can't release it a second time.
    pa_operation_unref(capture->serverQuery_);
    capture->serverQuery_ = nullptr;
    capture->onDefaultSink(info && info->default_sink_name ? info->default_sink_name : "");
  };
  serverQuery_ = pa_context_get_server_info(connection_->context(), onInfo, this);
  if (!serverQuery_) onDefaultSink("");  // the connection is going: nothing to follow
}

void PulseCaptureStream::onDefaultSink(const std::string& name) {
  if (name.empty() || name == sinkNow_) {
    // Back where we are (or nowhere to go): a switch under way is moot.
    dropPending();
    // The default is still the sink that was lost, or there is none, so the death held back by
    // onState is reported now.
    if (deathText_) reportDeath(*deathText_);
    return;
  }
  if (name == pendingSink_) return;  // already on the way there
  if (sinkQuery_) {
    pa_operation_cancel(sinkQuery_);
    pa_operation_unref(sinkQuery_);
  }
  auto onInfo = [](pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* capture = static_cast<PulseCaptureStream*>(self);
    // A lookup that succeeds calls back with the sink and then once more with eol above zero. The
    // operation is released on that last call, or on the error call with eol below zero.
    if (eol == 0 && info) return capture->onNextSink(info);
    pa_operation_unref(capture->sinkQuery_);
    capture->sinkQuery_ = nullptr;
    if (eol < 0) capture->onNextSink(nullptr);  // gone again already
  };
  sinkQuery_ = pa_context_get_sink_info_by_name(connection_->context(), name.c_str(), onInfo, this);
  if (!sinkQuery_) onNextSink(nullptr);
}

// Opens the next sink's monitor beside the current stream, which goes on delivering meanwhile if
// it is alive. On null or a failure a live stream keeps its old sink, and a dead one's death is
// reported.
void PulseCaptureStream::onNextSink(const pa_sink_info* info) {
  dropPending();
  if (info && info->name && info->monitor_source_name) {
    std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> props(pa_proplist_new(), &pa_proplist_free);
    pa_proplist_sets(props.get(), PA_PROP_MEDIA_NAME, "System audio");
    pending_ = pa_stream_new_with_proplist(connection_->context(), "System audio", &spec_, &map_, props.get());
    if (pending_) {
      pendingSink_ = info->name;
      pendingDescription_ = info->description ? info->description : info->name;
      // No read callback yet: audio is taken from this stream only once switchToPending has
      // retired the old one.
      pa_stream_set_state_callback(pending_, &PulseCaptureStream::onPendingState, this);
      if (pa_stream_connect_record(pending_, info->monitor_source_name, &attr_,
                                   static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) >= 0) {
        return;  // onPendingState takes it from here
      }
      dropPending();
    }
  }
  if (deathText_) reportDeath(*deathText_);
}

void PulseCaptureStream::onPendingState(pa_stream* stream, void* self) {
  auto* capture = static_cast<PulseCaptureStream*>(self);
  if (stream != capture->pending_) return;
  const auto state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) return capture->switchToPending();
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
  capture->dropPending();
  if (capture->deathText_) capture->reportDeath(*capture->deathText_);
}

void PulseCaptureStream::switchToPending() {
  // Both streams are handled on this thread: the old one delivers nothing
  // from here on, the new one nothing before, so no audio is doubled.
  if (stream_) {
    // live_ may still be true here, so with its callback in place onState would take this
    // disconnect for a death.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  stream_ = pending_;
  pending_ = nullptr;
  pa_stream_set_state_callback(stream_, &PulseCaptureStream::onState, this);
  pa_stream_set_read_callback(stream_, &PulseCaptureStream::onRead, this);
  sinkNow_ = pendingSink_;
  pendingSink_.clear();
  carry_.clear();  // a partial frame of the old stream has no rest to come
  live_ = true;
  deathText_.reset();
  // The text is built now, before the description is cleared, and logged from the notices queue
  // instead of the loop thread.
  notices_->post([line = "System audio follows the output to " + pendingDescription_] { log(line); });
  pendingDescription_.clear();
}

void PulseCaptureStream::onRead(pa_stream* stream, std::size_t, void* self) {
  auto* capture = static_cast<PulseCaptureStream*>(self);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // With zero bytes the buffer is empty and no fragment was handed out, so there is nothing to
    // drop.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (data) capture->deliver(static_cast<const std::uint8_t*>(data), bytes);  // null: a hole, nothing to hand out
    // Needed after each peek that returned bytes, holes included: without it the next peek would
    // give the same fragment and the loop would not end.
    pa_stream_drop(stream);
  }
}

void PulseCaptureStream::deliver(const std::uint8_t* bytes, std::size_t count) {
  if (!outputQueue_) return;
  // A fragment from the server may end inside a frame, so carry_ is given the frame size, 8 bytes
  // for stereo, and passes on whole frames, counted in n.
  carry_.feed(bytes, count, sizeof(float) * format_.channels, [&](const std::uint8_t* frames, std::size_t n) {
    // Copied, because the server's memory is no longer valid after pa_stream_drop, while the
    // queued task may run later.
    auto chunk = std::make_shared<const std::vector<std::uint8_t>>(frames, frames + n * sizeof(float) * format_.channels);
    outputQueue_->post([output = output_, format = format_, chunk = std::move(chunk)] {
      // The output is held weakly, so chunks still queued when it goes away are dropped. Chunks
      // queued before a stop may still arrive after it.
      if (auto o = output.lock()) o->didOutputSampleBuffer(PulseSampleBuffer(format, chunk), SampleBufferType::Audio);
    });
  });
}

}  // namespace tolvex::pulse
