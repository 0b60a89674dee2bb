#include "backends/pulse/PulseCaptureStream.h"

#include <cstring>

#include "backends/pulse/PulseQueries.h"
#include "backends/pulse/SampleLayout.h"
#include "services/ServiceError.h"

namespace tolvex::pulse {

namespace {

// One chunk of the monitor's audio, as interleaved float32 straight from the
// server, handed out as a non-interleaved float32 sample buffer.
class PulseSampleBuffer final : public SampleBuffer {
 public:
  PulseSampleBuffer(const AudioFormat& format, std::shared_ptr<const std::vector<std::uint8_t>> interleaved)
      : format_(format), interleaved_(std::move(interleaved)) {}

  bool isValid() const override { return true; }
  std::optional<StreamDescription> streamDescription() const override { return describe(format_); }
  std::int64_t numSamples() const override {
    return static_cast<std::int64_t>(interleaved_->size() / (sizeof(float) * format_.channels));
  }
  int copyPCMDataInto(std::int64_t frameOffset, std::int64_t frames, AudioBuffer& buffer) const override {
    if (frameOffset < 0 || frames < 0 || frameOffset + frames > numSamples()) return -1;
    if (buffer.format() != format_ || buffer.frameLength() < frames || !buffer.floatChannelData()) return -1;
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

PulseCaptureStream::PulseCaptureStream(ConnectionSource connectionSource, std::string sinkName,
                                       const StreamConfiguration& configuration,
                                       std::weak_ptr<StreamDelegate> delegate, std::shared_ptr<SerialQueue> notices)
    : connectionSource_(std::move(connectionSource)),
      sinkName_(std::move(sinkName)),
      configuration_(configuration),
      delegate_(std::move(delegate)),
      notices_(std::move(notices)) {}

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
  if (connection_) lock = std::make_unique<PulseConnection::Lock>(*connection_);
  output_ = std::move(output);
  outputQueue_ = &queue;
}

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
  if (stream_) return;
  if (!configuration_.capturesAudio) throw ServiceError(kWhat + ": the stream was configured without audio");
  connection_ = connectionSource_();
  PulseConnection::Lock lock(*connection_);

  const auto sink = sinkByName(*connection_, sinkName_);
  if (!sink || sink->monitorSourceName.empty()) {
    throw ServiceError(kWhat + ": " + pa_strerror(PA_ERR_NOENTITY) + " (output device " + sinkName_ + ")");
  }
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(configuration_.sampleRate),
                      static_cast<std::uint8_t>(configuration_.channelCount)};
  pa_channel_map map;
  if (configuration_.sampleRate <= 0 || configuration_.channelCount <= 0 || !pa_sample_spec_valid(&spec) ||
      !pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
    throw ServiceError(kWhat + ": " + pa_strerror(PA_ERR_INVALID));
  }
  format_ = AudioFormat::float32(spec.rate, spec.channels);

  std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> props(pa_proplist_new(), &pa_proplist_free);
  pa_proplist_sets(props.get(), PA_PROP_MEDIA_NAME, "System audio");
  stream_ = pa_stream_new_with_proplist(connection_->context(), "System audio", &spec, &map, props.get());
  if (!stream_) connection_->raise(kWhat);
  streamLoop_ = connection_->mainloop();
  pa_stream_set_state_callback(stream_, &PulseCaptureStream::onState, this);
  pa_stream_set_read_callback(stream_, &PulseCaptureStream::onRead, this);

  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kChunkUsec, &spec));
  carry_.clear();
  try {
    // Never moved by the server: should the device go, another one's monitor
    // (or a microphone) must not be recorded as system audio in its place.
    if (pa_stream_connect_record(stream_, sink->monitorSourceName.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
      connection_->raise(kWhat);
    }
    connection_->waitUntil([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; }, kWhat, stream_);
  } catch (...) {
    freeStreamLocked();
    throw;
  }
  live_ = true;
}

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
  const char* name = stream_ && live_ ? pa_stream_get_device_name(stream_) : nullptr;
  return name ? name : "";
}

void PulseCaptureStream::freeStreamLocked() {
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
  if ((state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) || !capture->live_) return;
  capture->live_ = false;
  // Killed, its device gone, or the server gone: the connection knows why.
  const std::string text = "The sound server ended the system-audio stream: " + capture->connection_->lastErrorText();
  capture->notices_->post([delegate = capture->delegate_, text] {
    if (auto d = delegate.lock()) d->didStopWithError(ServiceError(text));
  });
}

void PulseCaptureStream::onRead(pa_stream* stream, std::size_t, void* self) {
  auto* capture = static_cast<PulseCaptureStream*>(self);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (data) capture->deliver(static_cast<const std::uint8_t*>(data), bytes);  // null: a hole, nothing to hand out
    pa_stream_drop(stream);
  }
}

void PulseCaptureStream::deliver(const std::uint8_t* bytes, std::size_t count) {
  if (!outputQueue_) return;
  carry_.feed(bytes, count, sizeof(float) * format_.channels, [&](const std::uint8_t* frames, std::size_t n) {
    auto chunk = std::make_shared<const std::vector<std::uint8_t>>(frames, frames + n * sizeof(float) * format_.channels);
    outputQueue_->post([output = output_, format = format_, chunk = std::move(chunk)] {
      if (auto o = output.lock()) o->didOutputSampleBuffer(PulseSampleBuffer(format, chunk), SampleBufferType::Audio);
    });
  });
}

}  // namespace tolvex::pulse
