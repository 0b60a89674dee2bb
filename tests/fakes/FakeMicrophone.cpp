// SPDX-License-Identifier: MIT
#include "fakes/FakeMicrophone.h"

#include "services/ServiceError.h"

namespace tolvex::test {

// Plays a microphone from a queue: deliver() adds an item, and loop() runs it on the input's own
// thread, building the block in the started format and calling the handler with the mutex
// released. A set format_ is what counts as running, so start() and stop() switch the flow by
// changing it together with the handler. Both use busy_ to wait out a block in flight. Change
// notices run on the observers' queues instead.
class FakeMicrophone::ObserverRegistration final : public Registration {
 public:
  explicit ObserverRegistration(std::shared_ptr<Observer> observer) : observer_(std::move(observer)) {}
  ~ObserverRegistration() override { observer_->alive.store(false); }

 private:
  std::shared_ptr<Observer> observer_;
};

// thread_ is declared last in the class, so the mutex, the queue and the flags exist before loop()
// first reads them.
FakeMicrophone::FakeMicrophone() : thread_([this] { loop(); }) {}

FakeMicrophone::~FakeMicrophone() {
  {
    // Without the lock, loop() could test its condition, miss the flag and the notification, and
    // sleep on while join() waits.
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void FakeMicrophone::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quitting_ || !pending_.empty(); });
    if (quitting_) return;
    auto item = std::move(pending_.front());
    pending_.pop_front();
    busy_ = true;
    lock.unlock();
    item();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void FakeMicrophone::waitIdle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return !busy_; });
}

void FakeMicrophone::setInputFormat(const AudioFormat& format) {
  std::lock_guard lock(mutex_);
  inputFormat_ = format;
}

void FakeMicrophone::failStarts(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  startFailure_ = std::move(message);
}

// Format and handler are looked up when the item runs, so a block queued before start() still
// arrives if the thread reaches it afterwards. The capture time and the missing frames are passed
// on as given.
void FakeMicrophone::deliver(std::uint32_t frames, const std::function<float(std::uint32_t, std::uint32_t)>& sample,
                             std::optional<std::int64_t> captureTimeNs, std::int64_t missingFramesBefore) {
  std::lock_guard lock(mutex_);
  pending_.push_back([this, frames, sample, captureTimeNs, missingFramesBefore] {
    BlockHandler handler;
    std::unique_ptr<AudioBuffer> block;
    {
      std::lock_guard inner(mutex_);
      if (!onBlock_ || !format_) return;
      block = AudioBuffer::make(*format_, frames);
      if (!block) return;
      handler = onBlock_;
      ++delivered_;
    }
    block->setFrameLength(frames);
    float* const* channels = block->floatChannelData();
    // Filled channel by channel: two stereo frames ask sample for (0,0), (1,0), (0,1), (1,1).
    for (std::uint32_t c = 0; channels != nullptr && c < block->format().channels; ++c)
      for (std::uint32_t i = 0; i < frames; ++i) channels[c][i] = sample(i, c);
    handler(CapturedBlock{*block, captureTimeNs, missingFramesBefore});
  });
  changed_.notify_all();
}

void FakeMicrophone::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return pending_.empty() && !busy_; });
}

void FakeMicrophone::announceChange() {
  std::lock_guard lock(mutex_);
  for (const auto& observer : observers_) {
    if (!observer->alive.load()) continue;
    observer->queue->post([observer] {
      if (observer->alive.load()) observer->onChange();  // not once the registration has ended
    });
  }
}

bool FakeMicrophone::running() const {
  std::lock_guard lock(mutex_);
  return format_.has_value();
}

std::optional<AudioFormat> FakeMicrophone::startedFormat() const {
  std::lock_guard lock(mutex_);
  return format_;
}

std::size_t FakeMicrophone::liveObservers() const {
  std::lock_guard lock(mutex_);
  std::size_t live = 0;
  for (const auto& observer : observers_) live += observer->alive.load() ? 1 : 0;
  return live;
}

std::vector<std::string> FakeMicrophone::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeMicrophone::blocksDelivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

AudioFormat FakeMicrophone::currentFormat() {
  std::lock_guard lock(mutex_);
  return inputFormat_;
}

void FakeMicrophone::start(const AudioFormat& format, BlockHandler onBlock) {
  std::unique_lock lock(mutex_);
  // The handler must not call start() or stop(): both would wait for the block it is still
  // handling.
  waitIdle(lock);
  if (startFailure_) {
    calls_.emplace_back("start-failed");
    // A flow that was already running keeps its format and handler.
    throw ServiceError(*startFailure_);
  }
  calls_.emplace_back("start");
  format_ = format;
  onBlock_ = std::move(onBlock);
}

void FakeMicrophone::stop() {
  std::unique_lock lock(mutex_);
  calls_.emplace_back("stop");
  // Cleared before the wait, so items that start while it has the mutex released drop their block.
  format_.reset();
  onBlock_ = nullptr;
  waitIdle(lock);
}

std::unique_ptr<Registration> FakeMicrophone::observeChanges(TaskQueue& queue, std::function<void()> onChange) {
  auto observer = std::make_shared<Observer>();
  observer->queue = &queue;
  observer->onChange = std::move(onChange);
  std::lock_guard lock(mutex_);
  observers_.push_back(observer);
  return std::make_unique<ObserverRegistration>(std::move(observer));
}

}  // namespace tolvex::test
