// SPDX-License-Identifier: MIT
#include "fakes/FakeSystemAudioCapture.h"

#include <cmath>
#include <cstring>

#include "services/ServiceError.h"

namespace tolvex::test {

// --- FakeSampleBuffer ---

FakeSampleBuffer FakeSampleBuffer::make(const AudioFormat& format, std::uint32_t frames,
                                        const std::function<float(std::uint32_t, std::uint32_t)>& sample) {
  FakeSampleBuffer buffer;
  buffer.description = describe(format);
  buffer.samples = frames;
  // Samples are kept one plane per channel even when format is interleaved; the copy does the
  // interleaving. The sample function is called with the frame first and the channel second.
  buffer.planes.assign(format.channels, std::vector<float>(frames));
  for (std::uint32_t c = 0; c < format.channels; ++c)
    for (std::uint32_t i = 0; i < frames; ++i) buffer.planes[c][i] = sample(i, c);
  return buffer;
}

int FakeSampleBuffer::copyPCMDataInto(std::int64_t frameOffset, std::int64_t frames, AudioBuffer& buffer) const {
  constexpr int kParamError = -12731;
  // A forced status wins over all the checks below and leaves the buffer untouched.
  if (copyStatus) return *copyStatus;
  if (!description) return kParamError;
  const std::optional<AudioFormat> format = formatFrom(*description);
  // The caller's buffer must match the described format exactly, since nothing here converts
  // between formats.
  if (!format || buffer.format() != *format) return kParamError;
  // With 480 samples, offset 400 and 80 frames pass, while offset 400 and 100 frames reach 500 and
  // are refused. Zero frames are allowed.
  if (frameOffset < 0 || frames < 0 || frameOffset + frames > samples) return kParamError;
  // This tests the frame length, not the capacity, so the caller has to set the length before
  // copying.
  if (static_cast<std::int64_t>(buffer.frameLength()) < frames) return kParamError;
  const auto channels = format->channels;
  // The planes can be scripted apart from the description and the sample count, so their real
  // number and sizes are checked before they are indexed.
  if (planes.size() != channels) return kParamError;
  for (std::uint32_t c = 0; c < channels; ++c) {
    if (static_cast<std::int64_t>(planes[c].size()) < frameOffset + frames) return kParamError;
    for (std::int64_t i = 0; i < frames; ++i) {
      const float value = planes[c][static_cast<std::size_t>(frameOffset + i)];
      const std::size_t plane = format->interleaved ? 0 : c;
      // In interleaved stereo, frame 3 of channel 1 lands in plane 0 at index 3 * 2 + 1 = 7;
      // otherwise it lands in plane 1 at index 3.
      const std::size_t index = format->interleaved ? static_cast<std::size_t>(i) * channels + c
                                                    : static_cast<std::size_t>(i);
      std::byte* base = buffer.plane(plane);
      switch (format->sampleType) {
        case SampleType::Float32:
          std::memcpy(base + index * 4, &value, 4);
          break;
        case SampleType::Int16: {
          // Clamping keeps the scaled value inside the int16 range: 1.5 becomes 1.0 and then
          // 32767, and -1.0 becomes -32767.
          const float clamped = std::fmax(-1.0f, std::fmin(1.0f, value));
          const auto s = static_cast<std::int16_t>(std::lrint(clamped * 32767.0f));
          std::memcpy(base + index * 2, &s, 2);
          break;
        }
        default:
          return kParamError;  // nothing in the tests needs other types
      }
    }
  }
  return 0;
}

namespace {

// Callers carry the error as text and run this on the service queue, so the ServiceError is
// created on that thread.
void completeWith(const CaptureCompletion& completion, const std::optional<std::string>& error) {
  if (error) {
    completion(ServiceError(*error));
  } else {
    completion(std::nullopt);
  }
}

}  // namespace

// --- FakeStream ---

class FakeStream::Handle final : public CaptureStream {
 public:
  // The handle shares the FakeStream with the service's list, so a test can still inspect the
  // stream once the handle is gone. The service is held by plain reference and must outlive the
  // handle.
  Handle(FakeSystemAudioCapture& service, std::shared_ptr<FakeStream> stream)
      : service_(service), stream_(std::move(stream)) {}
  ~Handle() override {
    std::lock_guard lock(stream_->mutex_);
    // A start that is still queued or held checks this flag when it runs, so it cannot set a
    // stream capturing after its owner has dropped it.
    stream_->handleAlive_ = false;
    stream_->capturing_ = false;
  }

  void addStreamOutput(std::weak_ptr<StreamOutput> output, SampleBufferType type, TaskQueue& queue) override {
    {
      std::lock_guard lock(service_.mutex_);
      // Throws before the stream is touched, so outputAdded() stays false after a scripted
      // failure.
      if (service_.addOutputError_) throw ServiceError(*service_.addOutputError_);
    }
    std::lock_guard lock(stream_->mutex_);
    // There is room for one output, and a second call replaces the first. The output is held
    // weakly and the queue by bare address, so the queue must live as long as buffers may be
    // delivered.
    stream_->output_ = std::move(output);
    stream_->outputType_ = type;
    stream_->outputQueue_ = &queue;
  }

  void startCapture(CaptureCompletion completion) override { service_.startStream(stream_, std::move(completion)); }

  void stopCapture(CaptureCompletion completion) override {
    std::optional<std::string> error;
    {
      // The service's lock is released before the stream's is taken. The error is settled here, at
      // the call, and capturing ends even when the stop is scripted to fail.
      std::lock_guard lock(service_.mutex_);
      error = service_.stopError_;
    }
    {
      std::lock_guard lock(stream_->mutex_);
      ++stream_->stopCalls_;
      stream_->capturing_ = false;  // nothing more is posted from here on
    }
    stream_->serviceQueue_.post([completion = std::move(completion), error] { completeWith(completion, error); });
  }

 private:
  FakeSystemAudioCapture& service_;
  std::shared_ptr<FakeStream> stream_;
};

// The queue belongs to the service, so die() and a stop need the service alive, while the
// inspection methods work without it.
FakeStream::FakeStream(SerialQueue& serviceQueue, ContentFilter filter, StreamConfiguration configuration,
                       std::weak_ptr<StreamDelegate> delegate)
    : serviceQueue_(serviceQueue),
      filter_(std::move(filter)),
      configuration_(configuration),
      delegate_(std::move(delegate)) {}

ContentFilter FakeStream::filter() const {
  std::lock_guard lock(mutex_);
  return filter_;
}
StreamConfiguration FakeStream::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}
bool FakeStream::capturing() const {
  std::lock_guard lock(mutex_);
  return capturing_;
}
bool FakeStream::outputAdded() const {
  std::lock_guard lock(mutex_);
  // The queue is not cleared by a stop, a death or the loss of the handle, so this stays true once
  // an output was added.
  return outputQueue_ != nullptr;
}
std::optional<SampleBufferType> FakeStream::outputType() const {
  std::lock_guard lock(mutex_);
  return outputType_;
}
bool FakeStream::handleAlive() const {
  std::lock_guard lock(mutex_);
  return handleAlive_;
}
int FakeStream::startCalls() const {
  std::lock_guard lock(mutex_);
  return startCalls_;
}
int FakeStream::stopCalls() const {
  std::lock_guard lock(mutex_);
  return stopCalls_;
}

bool FakeStream::deliver(const FakeSampleBuffer& buffer, SampleBufferType type) {
  std::lock_guard lock(mutex_);
  if (!capturing_ || outputQueue_ == nullptr) return false;
  // The buffer is copied into the task, and the receiver is looked up only when the task runs, so
  // one destroyed in between is skipped. Capturing is checked at posting time, so a buffer posted
  // before a stop can still arrive after it.
  outputQueue_->post([output = output_, buffer, type] {
    if (auto receiver = output.lock()) receiver->didOutputSampleBuffer(buffer, type);
  });
  return true;
}

void FakeStream::die(const std::string& message) {
  std::weak_ptr<StreamDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    capturing_ = false;
    delegate = delegate_;
  }
  // The delegate is told from a posted task that does not hold the stream's mutex, so it may call
  // back into the stream. The report is sent even if the stream was not capturing.
  serviceQueue_.post([delegate, message] {
    if (auto receiver = delegate.lock()) receiver->didStopWithError(ServiceError(message));
  });
}

// --- FakeSystemAudioCapture ---

FakeSystemAudioCapture::FakeSystemAudioCapture() = default;

FakeSystemAudioCapture::~FakeSystemAudioCapture() {
  // Held starts are queued first and then waited for, so their completions run while the service's
  // members still exist.
  releaseStarts();
  drain();
}

void FakeSystemAudioCapture::setDisplays(std::vector<Display> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}
void FakeSystemAudioCapture::failContentQuery(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  contentError_ = std::move(message);
}
void FakeSystemAudioCapture::failAddOutput(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  addOutputError_ = std::move(message);
}
// The text is read when a start is requested, so changing it later does not alter a start that is
// already held.
void FakeSystemAudioCapture::failStart(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  startError_ = std::move(message);
}
void FakeSystemAudioCapture::failStop(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  stopError_ = std::move(message);
}

void FakeSystemAudioCapture::holdStarts() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeSystemAudioCapture::releaseStarts() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    // The held starts are taken out under the lock and posted after it is released, in the order
    // they were requested.
    held.swap(heldStarts_);
  }
  for (auto& start : held) serviceQueue_.post(std::move(start));
}

void FakeSystemAudioCapture::drain() {
  // The queue is serial, so this empty task runs behind everything posted earlier. Starts still
  // held are not on the queue and are not waited for.
  runSync(serviceQueue_, [] {});
}

int FakeSystemAudioCapture::contentQueries() const {
  std::lock_guard lock(mutex_);
  return contentQueries_;
}

int FakeSystemAudioCapture::startsWaiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(heldStarts_.size());
}

std::vector<std::shared_ptr<FakeStream>> FakeSystemAudioCapture::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<FakeStream> FakeSystemAudioCapture::lastStream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

// Both filter flags are ignored. The answer is fixed at the call, so a later setDisplays() does
// not change a completion already posted.
void FakeSystemAudioCapture::getShareableContent(bool, bool, ContentCompletion completion) {
  std::optional<ShareableContent> content;
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    ++contentQueries_;
    if (contentError_) {
      error = contentError_;
    } else {
      content = ShareableContent{displays_};
    }
  }
  // Errors are made on the service thread and handed over by reference, as a
  // real service does.
  serviceQueue_.post([completion = std::move(completion), content, error] {
    if (error) {
      completion(std::nullopt, ServiceError(*error));
    } else {
      completion(content, std::nullopt);
    }
  });
}

std::unique_ptr<CaptureStream> FakeSystemAudioCapture::makeStream(const ContentFilter& filter,
                                                                  const StreamConfiguration& configuration,
                                                                  std::weak_ptr<StreamDelegate> delegate) {
  // The constructor is private and open to this class as a friend, but not to std::make_shared,
  // hence the plain new.
  auto stream = std::shared_ptr<FakeStream>(new FakeStream(serviceQueue_, filter, configuration, std::move(delegate)));
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
  }
  return std::make_unique<FakeStream::Handle>(*this, stream);
}

void FakeSystemAudioCapture::startStream(const std::shared_ptr<FakeStream>& stream, CaptureCompletion completion) {
  // The service's mutex is taken before the stream's here. Code that needs both at once must keep
  // this order, or two threads could deadlock.
  std::lock_guard lock(mutex_);
  {
    std::lock_guard inner(stream->mutex_);
    ++stream->startCalls_;
  }
  const std::optional<std::string> error = startError_;
  auto start = [stream, completion = std::move(completion), error] {
    if (!error) {
      std::lock_guard inner(stream->mutex_);
      stream->capturing_ = stream->handleAlive_;
    }
    // The inner lock is already released, and on success capturing is already set, so the
    // completion may use the stream and deliver() to an added output works from inside it.
    completeWith(completion, error);
  };
  // This is checked under the same lock releaseStarts() uses, so a start is either in the batch it
  // takes or posted directly, and none is left behind.
  if (holding_) {
    heldStarts_.push_back(std::move(start));
  } else {
    serviceQueue_.post(std::move(start));
  }
}

}  // namespace tolvex::test
