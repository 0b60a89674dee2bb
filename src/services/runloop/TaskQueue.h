// SPDX-License-Identifier: MIT
#pragma once
// A queue runs posted work one item at a time, in the order posted, on the
// thread that serves it. Delayed work and repeating timers fire on the same
// thread. The real queues (MainQueue, SerialQueue) sit on Asio; tests use a
// manual queue with a clock they move by hand.
#include <chrono>
#include <functional>
#include <memory>

namespace tolvex {

using Task = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;

// A running repeating timer. cancel() stops further firings (a firing already
// under way finishes); destroying the handle cancels too.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  virtual void cancel() = 0;
};

class TaskQueue {
 public:
  virtual ~TaskQueue() = default;

  // Runs task later on this queue. Callable from any thread.
  virtual void post(Task task) = 0;

  // Runs task on this queue once delay has passed (monotonic clock).
  virtual void postAfter(Duration delay, Task task) = 0;

  // Fires task every interval, the first time one interval from now. Leeway is
  // how late a firing may come: the Asio queues round each firing up to a
  // multiple of it, so timers with the same leeway wake the process once
  // (the phase stays the interval's; nothing drifts). Callable from any thread.
  virtual std::unique_ptr<RepeatingTimer> startRepeating(Duration interval, Duration leeway, Task task) = 0;

  // True when called on the thread that is serving this queue right now.
  virtual bool isCurrent() const = 0;
};

// Runs task on queue and waits for it to finish. Runs it inline when already on
// that queue (waiting for ourselves would never end).
void runSync(TaskQueue& queue, const Task& task);

}  // namespace tolvex
