// SPDX-License-Identifier: MIT
#pragma once
// A TaskQueue whose clock moves only when the test says so. Work runs on the
// test's own thread inside advance(), one item at a time in due-time order
// (posting order among items due at the same moment), so timer-driven logic is
// tested without real waiting.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "services/runloop/TaskQueue.h"

namespace tolvex::test {

class ManualQueue final : public TaskQueue {
 public:
  struct TimerInfo {
    Duration interval{};
    Duration leeway{};
  };

  ManualQueue() = default;
  ManualQueue(const ManualQueue&) = delete;
  ManualQueue& operator=(const ManualQueue&) = delete;

  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;
  // Fires every interval, the first time one interval from now. Leeway is kept
  // for inspection only: firings come exactly on time.
  std::unique_ptr<RepeatingTimer> startRepeating(Duration interval, Duration leeway, Task task) override;
  bool isCurrent() const override;

  // Moves the clock forward by by, running everything that falls due on the
  // way (also work that this work posts) at its due time.
  void advance(Duration by);
  // Runs what is due now, without moving the clock.
  void runReady() { advance(Duration::zero()); }

  // Time since the queue was made.
  Duration now() const;
  // The repeating timers started and not yet cancelled, oldest first.
  std::vector<TimerInfo> activeTimers() const;
  // Whether one-shot or posted work is waiting (timers are not counted).
  bool hasPendingWork() const;

 private:
  struct TimerState {
    Duration interval{};
    Duration leeway{};
    Task task;
    bool cancelled = false;
  };
  struct Entry {
    Duration due{};
    std::uint64_t order = 0;
    Task task;
    std::shared_ptr<TimerState> timer;  // set for a repeating timer's next firing
  };
  class Timer;

  void schedule(Duration due, Task task, std::shared_ptr<TimerState> timer);

  mutable std::mutex mutex_;
  Duration now_{};
  std::uint64_t nextOrder_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::weak_ptr<TimerState>> timers_;
  int running_ = 0;
};

}  // namespace tolvex::test
