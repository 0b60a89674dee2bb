// SPDX-License-Identifier: MIT
#include "fakes/FakeInputEngine.h"

#include "services/ServiceError.h"

namespace tolvex::test {

// Feeds scripted audio blocks to an installed tap on a thread of its own, with one mutex and one
// condition variable guarding the state. deliver() only queues work; tapLoop() takes it later, and
// the item drops its block unless a tap is installed and the engine runs, else calls the tap with
// the mutex released. busy_ marks that unlocked stretch, and removeTap() and stop() wait for it to
// end. Ending a registration clears a shared flag, which a change notice tests again when it runs
// on the observer's queue.
class FakeInputEngine::ObserverRegistration final : public Registration {
 public:
  explicit ObserverRegistration(std::shared_ptr<Observer> observer) : observer_(std::move(observer)) {}
  ~ObserverRegistration() override { observer_->alive.store(false); }

 private:
  std::shared_ptr<Observer> observer_;
};

FakeInputEngine::FakeInputEngine() : tapThread_([this] { tapLoop(); }) {}

FakeInputEngine::~FakeInputEngine() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  changed_.notify_all();
  tapThread_.join();
}

void FakeInputEngine::tapLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quitting_ || !pending_.empty(); });
    // Tested before the queue is touched, so blocks still waiting at destruction are discarded,
    // not delivered.
    if (quitting_) return;
    auto item = std::move(pending_.front());
    pending_.pop_front();
    busy_ = true;
    // The item locks mutex_ itself and then calls the tap, so keeping the lock here would
    // deadlock.
    lock.unlock();
    item();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void FakeInputEngine::waitIdle(std::unique_lock<std::mutex>& lock) {
  // Must not be reached from inside the tap: busy_ stays set until that very call returns. While
  // more work is queued, tapLoop() clears busy_ and sets it again without releasing the mutex, so
  // a waiter gets through once the queue has run empty.
  changed_.wait(lock, [this] { return !busy_; });
}

void FakeInputEngine::setInputFormat(const AudioFormat& format) {
  std::lock_guard lock(mutex_);
  inputFormat_ = format;
}

void FakeInputEngine::failStarts(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  startFailure_ = std::move(message);
}

void FakeInputEngine::deliver(std::uint32_t frames, const std::function<float(std::uint32_t, std::uint32_t)>& sample) {
  std::lock_guard lock(mutex_);
  pending_.push_back([this, frames, sample] {
    TapBlock tap;
    std::unique_ptr<AudioBuffer> block;
    {
      std::lock_guard inner(mutex_);
      if (!tap_ || !running_ || !tapFormat_) return;
      block = AudioBuffer::make(*tapFormat_, frames);
      if (!block) return;
      // Called through a copy, because removeTap() clears tap_ before it waits for the block in
      // flight.
      tap = tap_;
      ++delivered_;
    }
    block->setFrameLength(frames);
    float* const* channels = block->floatChannelData();
    for (std::uint32_t c = 0; channels != nullptr && c < block->format().channels; ++c)
      for (std::uint32_t i = 0; i < frames; ++i) channels[c][i] = sample(i, c);
    tap(*block);
  });
  changed_.notify_all();
}

void FakeInputEngine::drain() {
  std::unique_lock lock(mutex_);
  // An item leaves pending_ before it runs, so an empty queue alone does not mean that its tap
  // call has returned.
  changed_.wait(lock, [this] { return pending_.empty() && !busy_; });
}

void FakeInputEngine::announceConfigurationChange() {
  std::lock_guard lock(mutex_);
  for (const auto& observer : observers_) {
    if (!observer->alive.load()) continue;
    observer->queue->post([observer] {
      if (observer->alive.load()) observer->onChange();  // not once the registration has ended
    });
  }
}

bool FakeInputEngine::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool FakeInputEngine::tapInstalled() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(tap_);
}

std::optional<AudioFormat> FakeInputEngine::tapFormat() const {
  std::lock_guard lock(mutex_);
  return tap_ ? tapFormat_ : std::nullopt;
}

std::uint32_t FakeInputEngine::requestedBufferSize() const {
  std::lock_guard lock(mutex_);
  return requestedBufferSize_;
}

std::size_t FakeInputEngine::liveObservers() const {
  std::lock_guard lock(mutex_);
  std::size_t live = 0;
  for (const auto& observer : observers_) live += observer->alive.load() ? 1 : 0;
  return live;
}

std::vector<std::string> FakeInputEngine::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeInputEngine::blocksDelivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

AudioFormat FakeInputEngine::inputFormat() {
  std::lock_guard lock(mutex_);
  return inputFormat_;
}

void FakeInputEngine::installTap(std::uint32_t bufferSizeFrames, const AudioFormat& format, TapBlock block) {
  std::unique_lock lock(mutex_);
  waitIdle(lock);
  calls_.emplace_back("install");
  requestedBufferSize_ = bufferSizeFrames;
  tapFormat_ = format;
  tap_ = std::move(block);
}

void FakeInputEngine::removeTap() {
  std::unique_lock lock(mutex_);
  calls_.emplace_back("remove");
  // Cleared before the wait, which releases the mutex: items that start from then on find no tap
  // and drop their block.
  tap_ = nullptr;
  tapFormat_.reset();
  waitIdle(lock);
}

void FakeInputEngine::prepare() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("prepare");
}

void FakeInputEngine::start() {
  std::lock_guard lock(mutex_);
  // The attempt is logged before the throw, and running_ keeps its earlier value.
  if (startFailure_) {
    calls_.emplace_back("start-failed");
    throw ServiceError(*startFailure_);
  }
  calls_.emplace_back("start");
  running_ = true;
}

void FakeInputEngine::stop() {
  std::unique_lock lock(mutex_);
  calls_.emplace_back("stop");
  running_ = false;
  waitIdle(lock);
}

void FakeInputEngine::reset() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("reset");
}

// The caller must keep the returned registration, since destroying it ends the observation. The
// queue is held by pointer and has to outlive it.
std::unique_ptr<Registration> FakeInputEngine::observeConfigurationChange(TaskQueue& queue,
                                                                          std::function<void()> onChange) {
  auto observer = std::make_shared<Observer>();
  observer->queue = &queue;
  observer->onChange = std::move(onChange);
  std::lock_guard lock(mutex_);
  observers_.push_back(observer);
  return std::make_unique<ObserverRegistration>(std::move(observer));
}

}  // namespace tolvex::test
