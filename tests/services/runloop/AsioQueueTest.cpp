// SPDX-License-Identifier: MIT
#include "services/runloop/AsioQueue.h"
#include "services/runloop/Coalesce.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "services/runloop/Workers.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;

// Collects values from the queue's thread; waits with a deadline for a count.
class Recorder {
 public:
  // Notifies with the lock held, so a waiter can't return and destroy the recorder before the
  // notification is done.
  void add(int value) {
    std::lock_guard lock(mutex_);
    values_.push_back(value);
    changed_.notify_all();
  }
  // Returns whatever has arrived when the deadline passes, which may be fewer values than asked
  // for, or more. A short list then fails the caller's comparison instead of hanging the test.
  std::vector<int> waitFor(std::size_t count, std::chrono::seconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, deadline, [&] { return values_.size() >= count; });
    return values_;
  }
  std::vector<int> snapshot() {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  // Guards values_, which the queue's thread writes while the test's thread reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> values_;
};

// The list must match in full, so a lost, doubled or swapped item fails the test just as a wrong
// thread does.
TEST(SerialQueue, RunsPostedWorkInOrderOnItsOwnThread) {
  SerialQueue queue("test.serial");
  Recorder seen;
  std::promise<std::thread::id> where;
  queue.post([&] { where.set_value(std::this_thread::get_id()); });
  for (int i = 0; i < 200; ++i) queue.post([&seen, i] { seen.add(i); });
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(seen.waitFor(200), expected);
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
}

TEST(SerialQueue, DelayedWorkWaitsAndKeepsItsPlaceBehindEarlierDelays) {
  SerialQueue queue("test.delayed");
  Recorder seen;
  // Taken before the post, so time spent posting can only lengthen the measured delay, never make
  // it look shorter than 400 ms.
  const auto posted = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::time_point> firedAt;
  queue.postAfter(400ms, [&] {
    seen.add(2);
    firedAt.set_value(std::chrono::steady_clock::now());
  });
  queue.postAfter(30ms, [&] { seen.add(1); });
  // The 30 ms item was posted second but must run first, which gives {1, 2}.
  EXPECT_EQ(seen.waitFor(2), (std::vector<int>{1, 2}));
  EXPECT_GE(firedAt.get_future().get() - posted, 400ms);
}

TEST(SerialQueue, RepeatingTimerFiresUntilCancelled) {
  SerialQueue queue("test.repeat");
  Recorder ticks;
  // Atomic because the test's thread reads it while the queue's thread may still be counting.
  std::atomic<int> count{0};
  auto timer = queue.startRepeating(10ms, 0ms, [&] { ticks.add(++count); });
  EXPECT_GE(ticks.waitFor(5).size(), 5u);
  timer->cancel();
  // Once a marker posted after the cancel has run, no tick may follow it.
  std::promise<int> marker;
  queue.post([&] { marker.set_value(count.load()); });
  const int atCancel = marker.get_future().get();
  std::promise<void> later;
  // Leaves room for about six more 10 ms ticks, so a timer that survived the cancel would change
  // the count.
  queue.postAfter(60ms, [&] { later.set_value(); });
  later.get_future().wait();
  EXPECT_EQ(count.load(), atCancel);
}

TEST(SerialQueue, TimersWithLeewayWakeOnItsGridNotAtEveryInterval) {
  SerialQueue queue("test.leeway");
  Recorder ticks;
  std::atomic<int> count{0};
  const auto began = std::chrono::steady_clock::now();
  auto timer = queue.startRepeating(10ms, 50ms, [&] { ticks.add(++count); });
  ticks.waitFor(4);
  timer->cancel();
  // The end time is read on the queue after the cancel, so the measured span covers the ticks that
  // were counted.
  std::promise<std::chrono::steady_clock::time_point> marker;
  queue.post([&] { marker.set_value(std::chrono::steady_clock::now()); });
  const auto elapsed = marker.get_future().get() - began;
  // Due every 10 ms, but allowed 50 ms late: one wake-up per 50 ms at most.
  EXPECT_LE(count.load(), elapsed / 50ms + 1);
}

// The grid is counted from the clock's epoch and not from the moment of posting, so separate
// deadlines with the same leeway can meet: 1001 ms and 1249 ms both become 1250 ms.
TEST(CoalescedDeadline, RoundsUpToTheLeewaysGrid) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    Duration due, leeway, expected;
  };
  const Case cases[] = {
      {1000ms, 0ms, 1000ms},    // no leeway: on time
      {1000ms, 250ms, 1000ms},  // already on the grid
      {1001ms, 250ms, 1250ms},  // next multiple
      {1249ms, 250ms, 1250ms}, {7ms, 1s, 1s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(coalescedDeadline(Clock::time_point(c.due), c.leeway), Clock::time_point(c.expected))
        << c.due.count() << " / " << c.leeway.count();
}

TEST(SerialQueue, DestroyingTheTimerHandleCancelsIt) {
  SerialQueue queue("test.handle");
  std::atomic<int> count{0};
  // The handle is dropped at once, before the first 5 ms have passed, so not even one firing is
  // expected.
  queue.startRepeating(5ms, 0ms, [&] { ++count; }).reset();
  std::promise<void> later;
  // Ten intervals long, enough for a timer that outlived its handle to show itself.
  queue.postAfter(50ms, [&] { later.set_value(); });
  later.get_future().wait();
  EXPECT_EQ(count.load(), 0);
}

TEST(SerialQueue, RunSyncWaitsForWorkAndRunsInlineOnItsOwnQueue) {
  SerialQueue queue("test.sync");
  // A plain bool is enough here, because runSync returns only after the work has run.
  bool ran = false;
  runSync(queue, [&] { ran = true; });
  EXPECT_TRUE(ran);
  bool inner = false;
  runSync(queue, [&] {
    EXPECT_TRUE(queue.isCurrent());
    runSync(queue, [&] { inner = true; });  // would deadlock if it waited for itself
  });
  EXPECT_TRUE(inner);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, CanBeDestroyedByItsOwnWorkItem) {
  auto queue = std::make_shared<SerialQueue>("test.self");
  std::promise<void> done;
  // The lambda takes over the shared_ptr, so the post goes through a raw pointer fetched before
  // the move.
  auto* raw = queue.get();
  raw->post([owner = std::move(queue), &done]() mutable {
    owner.reset();  // last reference: the queue dies on its own thread
    // Runs after the queue's destructor has returned, so the queue must keep the running closure
    // and its captures alive past its own end.
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
}

TEST(MainQueue, ServesTheCallingThreadUntilStopped) {
  // Items may be posted before run() begins; they have to wait in the queue and not get lost.
  MainQueue queue;
  Recorder seen;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) queue.post([&seen, i] { seen.add(i); });
    // Posted last from the same thread, so the three values are recorded before the queue stops.
    queue.post([&] {
      EXPECT_TRUE(queue.isCurrent());
      queue.stop();
    });
  });
  queue.run();  // returns once the stop item has run
  poster.join();
  // No waiting is needed: run() has returned, so the items ahead of the stop have finished.
  EXPECT_EQ(seen.snapshot(), (std::vector<int>{0, 1, 2}));
}

TEST(Workers, RunTasksOffTheCallersThread) {
  std::promise<std::thread::id> where;
  runAsync([&] { where.set_value(std::this_thread::get_id()); });
  auto future = where.get_future();
  // Stops the test on a timeout, since get() below would otherwise block without a limit.
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace tolvex

namespace tolvex {
namespace {

TEST(SerialQueue, RepeatingTimerDropsFiringsMissedWhileTheQueueWasBusy) {
  SerialQueue queue("test.busy");
  // Guards firings, which the timer's callback fills on the queue's thread.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> firings;
  auto timer = queue.startRepeating(20ms, 0ms, [&] {
    std::lock_guard lock(mutex);
    firings.push_back(std::chrono::steady_clock::now());
  });
  // Keep the queue busy for ten intervals; a catching-up timer would then fire
  // about ten times back to back.
  std::promise<std::chrono::steady_clock::time_point> busyEnd;
  queue.post([&] {
    const auto until = std::chrono::steady_clock::now() + 200ms;
    // Spins instead of handing the thread back, so the timer's callback can't run in between.
    while (std::chrono::steady_clock::now() < until) {
    }
    busyEnd.set_value(std::chrono::steady_clock::now());
  });
  const auto freed = busyEnd.get_future().get();
  std::promise<void> later;
  // Gives the timer about five more intervals, so that a burst of late firings would be on record
  // before the count.
  queue.postAfter(100ms, [&] { later.set_value(); });
  later.get_future().wait();
  timer->cancel();
  std::lock_guard lock(mutex);
  int soonAfter = 0;
  for (const auto& t : firings) {
    // The 15 ms window is shorter than the 20 ms interval, so it can hold one regular firing at
    // most besides the overdue one.
    if (t >= freed && t < freed + 15ms) ++soonAfter;
  }
  // The overdue firing, and at most the next one on the timer's grid.
  EXPECT_LE(soonAfter, 2);
}

}  // namespace
}  // namespace tolvex
