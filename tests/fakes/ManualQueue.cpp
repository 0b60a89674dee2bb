// SPDX-License-Identifier: MIT
#include "fakes/ManualQueue.h"

#include <algorithm>

namespace tolvex::test {

// The handle and the queue's entry share one TimerState, so cancelling only sets a flag: the
// queued firing stays in entries_ until advance() reaches it and drops it. The handle locks the
// queue's mutex even on destruction, so the queue must outlive it.
class ManualQueue::Timer final : public RepeatingTimer {
 public:
  Timer(ManualQueue& queue, std::shared_ptr<TimerState> state) : queue_(queue), state_(std::move(state)) {}
  ~Timer() override { cancel(); }
  void cancel() override {
    std::lock_guard<std::mutex> guard(queue_.mutex_);
    state_->cancelled = true;
  }

 private:
  ManualQueue& queue_;
  std::shared_ptr<TimerState> state_;
};

// Callers must hold mutex_. The rising order number settles ties, so two tasks due at the same
// moment run in the order they were scheduled.
void ManualQueue::schedule(Duration due, Task task, std::shared_ptr<TimerState> timer) {
  entries_.push_back(Entry{due, nextOrder_++, std::move(task), std::move(timer)});
}

void ManualQueue::post(Task task) {
  std::lock_guard<std::mutex> guard(mutex_);
  schedule(now_, std::move(task), nullptr);
}

void ManualQueue::postAfter(Duration delay, Task task) {
  std::lock_guard<std::mutex> guard(mutex_);
  schedule(now_ + delay, std::move(task), nullptr);
}

std::unique_ptr<RepeatingTimer> ManualQueue::startRepeating(Duration interval, Duration leeway, Task task) {
  auto state = std::make_shared<TimerState>();
  state->interval = interval;
  state->leeway = leeway;
  state->task = std::move(task);
  std::lock_guard<std::mutex> guard(mutex_);
  // Kept weakly, so that a cancelled timer's state goes once its handle and its queued entry are
  // gone.
  timers_.push_back(state);
  schedule(now_ + interval, nullptr, state);
  return std::make_unique<Timer>(*this, std::move(state));
}

bool ManualQueue::isCurrent() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return running_ > 0;
}

void ManualQueue::advance(Duration by) {
  Duration target;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    target = now_ + by;
  }
  for (;;) {
    Entry entry;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto next = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
      });
      if (next == entries_.end() || next->due > target) {
        now_ = target;
        return;
      }
      entry = std::move(*next);
      entries_.erase(next);
      // A negative delay gives a due time already past; taking the larger value keeps the clock
      // from running back for it.
      now_ = std::max(now_, entry.due);
      if (entry.timer) {
        if (entry.timer->cancelled) continue;
        // Re-arm before firing, so a handler that cancels its own timer stops the next one.
        schedule(entry.due + entry.timer->interval, nullptr, entry.timer);
      }
      // A count, not a flag, so isCurrent() stays true after a task's own nested call to advance()
      // returns. Tasks run with mutex_ released, since they may post, cancel or start timers,
      // which lock it.
      ++running_;
    }
    if (entry.timer) {
      // The handle may be cancelled or destroyed during the call; the state outlives it.
      auto timer = entry.timer;
      timer->task();
    } else {
      entry.task();
    }
    std::lock_guard<std::mutex> guard(mutex_);
    --running_;
  }
}

Duration ManualQueue::now() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return now_;
}

std::vector<ManualQueue::TimerInfo> ManualQueue::activeTimers() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<TimerInfo> active;
  for (const auto& weak : timers_) {
    // A cancelled state can still be locked while its entry is queued, hence the second test.
    if (auto timer = weak.lock(); timer && !timer->cancelled) active.push_back({timer->interval, timer->leeway});
  }
  return active;
}

bool ManualQueue::hasPendingWork() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& entry) { return !entry.timer; });
}

}  // namespace tolvex::test
