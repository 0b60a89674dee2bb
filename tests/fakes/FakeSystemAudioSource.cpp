// SPDX-License-Identifier: MIT
#include "fakes/FakeSystemAudioSource.h"

#include "services/ServiceError.h"

namespace tolvex::test {

// --- FakeCapture ---

class FakeCapture::Handle final : public SystemAudioCapture {
 public:
  explicit Handle(std::shared_ptr<FakeCapture> capture) : capture_(std::move(capture)) {}
  // Dropping the handle ends the capture without counting as a stop, so stopCalls() shows only
  // explicit calls.
  ~Handle() override {
    std::lock_guard lock(capture_->mutex_);
    capture_->handleAlive_ = false;
    capture_->capturing_ = false;
  }
  void stop() override {
    std::lock_guard lock(capture_->mutex_);
    ++capture_->stopCalls_;
    // Blocks posted before this point still reach the handler when the queue runs them.
    capture_->capturing_ = false;  // nothing more is posted from here on
  }

 private:
  std::shared_ptr<FakeCapture> capture_;
};

std::optional<std::string> FakeCapture::outputId() const {
  std::lock_guard lock(mutex_);
  return outputId_;
}

AudioFormat FakeCapture::format() const {
  std::lock_guard lock(mutex_);
  return format_;
}

bool FakeCapture::capturing() const {
  std::lock_guard lock(mutex_);
  return capturing_;
}

bool FakeCapture::handleAlive() const {
  std::lock_guard lock(mutex_);
  return handleAlive_;
}

int FakeCapture::stopCalls() const {
  std::lock_guard lock(mutex_);
  return stopCalls_;
}

bool FakeCapture::deliver(const AudioFormat& format, std::uint32_t frames,
                          const std::function<float(std::uint32_t, std::uint32_t)>& sample,
                          std::optional<std::int64_t> captureTimeNs, std::int64_t missingFramesBefore,
                          StreamBreak breakBefore) {
  // The block is built before the lock is taken, so the sample function runs without the mutex.
  // Its format is not compared with the one the capture was started with, so a test can send a
  // different one.
  std::shared_ptr<AudioBuffer> block = AudioBuffer::make(format, frames);
  if (!block) return false;
  block->setFrameLength(frames);
  float* const* channels = block->floatChannelData();
  // If the block offers no float channels, the fill is skipped and the block is posted without
  // calling sample.
  for (std::uint32_t c = 0; channels != nullptr && c < format.channels; ++c)
    for (std::uint32_t i = 0; i < frames; ++i) channels[c][i] = sample(i, c);
  std::lock_guard lock(mutex_);
  if (!capturing_ || queue_ == nullptr) return false;
  // The task shares ownership of the block, which keeps it alive while the handler runs.
  queue_->post([handler = onBlock_, block, captureTimeNs, missingFramesBefore, breakBefore] {
    handler(CapturedBlock{*block, captureTimeNs, missingFramesBefore, breakBefore});
  });
  return true;
}

void FakeCapture::die(const std::string& reason) {
  std::lock_guard lock(mutex_);
  // Only a running capture can die, so a second call, or one after a stop, reports nothing.
  if (!capturing_) return;
  capturing_ = false;
  // The queue needs no null check: start() sets it in the same locked section that turns capturing
  // on.
  queue_->post([handler = onDeath_, reason] { handler(reason); });
}

// --- FakeSystemAudioSource ---

FakeSystemAudioSource::~FakeSystemAudioSource() { releaseStarts(); }

void FakeSystemAudioSource::setOutputs(std::vector<AudioOutput> outputs) {
  std::lock_guard lock(mutex_);
  outputs_ = std::move(outputs);
}

void FakeSystemAudioSource::failOutputs(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  outputsError_ = std::move(message);
}

void FakeSystemAudioSource::failStart(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  startError_ = std::move(message);
}

void FakeSystemAudioSource::holdStarts() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeSystemAudioSource::releaseStarts() {
  std::lock_guard lock(mutex_);
  holding_ = false;
  // Several threads may be blocked in start(), so all of them are woken.
  released_.notify_all();
}

int FakeSystemAudioSource::outputQueries() const {
  std::lock_guard lock(mutex_);
  return outputQueries_;
}

int FakeSystemAudioSource::startsWaiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::vector<std::shared_ptr<FakeCapture>> FakeSystemAudioSource::captures() const {
  std::lock_guard lock(mutex_);
  return captures_;
}

std::shared_ptr<FakeCapture> FakeSystemAudioSource::lastCapture() const {
  std::lock_guard lock(mutex_);
  return captures_.empty() ? nullptr : captures_.back();
}

std::vector<AudioOutput> FakeSystemAudioSource::outputs() {
  std::lock_guard lock(mutex_);
  // Counted before the scripted failure is thrown, so failed queries are included.
  ++outputQueries_;
  if (outputsError_) throw ServiceError(*outputsError_);
  return outputs_;
}

std::unique_ptr<SystemAudioCapture> FakeSystemAudioSource::start(const std::optional<std::string>& outputId,
                                                                 const AudioFormat& format, TaskQueue& queue,
                                                                 BlockHandler onBlock, DeathHandler onDeath) {
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex, so startsWaiting() can see this count and releaseStarts() can get
  // in. When starts are not held, the count rises and falls under one lock and is not seen from
  // outside.
  ++waiting_;
  released_.wait(lock, [this] { return !holding_; });
  --waiting_;
  // Read after the wait, so failStart() called while a start is held decides how that start ends.
  // A failed start adds nothing to captures_.
  if (startError_) throw ServiceError(*startError_);
  auto capture = std::make_shared<FakeCapture>();
  {
    // The source's mutex is still held here, so the order is source first, then capture.
    std::lock_guard inner(capture->mutex_);
    capture->outputId_ = outputId;
    capture->format_ = format;
    // Only the address is kept, so the caller's queue must outlive the deliveries made to it.
    capture->queue_ = &queue;
    capture->onBlock_ = std::move(onBlock);
    capture->onDeath_ = std::move(onDeath);
    capture->capturing_ = true;
  }
  captures_.push_back(capture);
  // The list keeps its own reference, so a test can inspect the capture after the returned handle
  // is destroyed.
  return std::make_unique<FakeCapture::Handle>(std::move(capture));
}

}  // namespace tolvex::test
