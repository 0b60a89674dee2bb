// SPDX-License-Identifier: MIT
#include "services/runloop/Workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace tolvex {
namespace {

using namespace std::chrono_literals;

// Opens once; tasks wait on it.
class Gate {
 public:
  // The flag changes under the lock, so a task that has just found the gate closed can't miss the
  // notification before it goes to sleep.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Returns at once if the gate is already open; the predicate also covers spurious wake-ups.
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Waits, with a deadline, until the pool has ended every thread.
bool allThreadsEnd(WorkerPool& pool) {
  // Threads end on their own schedule, so the count is polled every 5 ms, and false after 20 s
  // stands for a pool that never emptied.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pool.threadCount() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WorkerPool, RunsAsManyBlockedTasksAtOnceAsItHasThreads) {
  // The 10 s idle time is far longer than the test should take, so no thread retires while the
  // counts are compared.
  WorkerPool pool(3, 10s);
  Gate gate;
  std::vector<std::promise<void>> began(3);
  for (auto& promise : began)
    pool.post([&gate, &promise] {
      promise.set_value();
      gate.pass();
    });
  // Each task waits for the gate: the third begins only on a third thread.
  for (auto& promise : began) EXPECT_EQ(promise.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pool.threadCount(), 3u);

  // A fourth waits for a free thread instead of starting one more.
  std::promise<void> fourth;
  pool.post([&] { fourth.set_value(); });
  auto fourthRan = fourth.get_future();
  // The three threads are all held at the gate, so the fourth task can't have started; 50 ms gives
  // a wrongly started extra thread time to run it.
  EXPECT_EQ(fourthRan.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(pool.threadCount(), 3u);
  // Must happen before the pool goes out of scope, because its destructor waits for running tasks.
  gate.open();
  EXPECT_EQ(fourthRan.wait_for(20s), std::future_status::ready);
}

TEST(WorkerPool, OneThreadRunsTasksInTheOrderPosted) {
  WorkerPool pool(1, 10s);
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 20; ++i)
    pool.post([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
  // With one thread this item runs after the twenty before it, so order can then be read without
  // the lock.
  pool.post([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(WorkerPool, IdleThreadsEndAndWorkStartsThemAgain) {
  WorkerPool pool(4, 20ms);
  // From the second round on the pool starts with no threads at all, so the post itself has to
  // start one.
  for (int round = 0; round < 3; ++round) {
    std::promise<std::thread::id> where;
    pool.post([&] { where.set_value(std::this_thread::get_id()); });
    auto future = where.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    EXPECT_TRUE(allThreadsEnd(pool)) << "round " << round;
  }
}

TEST(WorkerPool, DestroyingWaitsForTheRunningTask) {
  // Declared outside the inner block, like the gate and the promise, because the task uses them
  // until the pool's destructor returns.
  std::atomic<bool> finished{false};
  Gate gate;
  std::promise<void> began;
  std::thread opener;
  {
    WorkerPool pool(1, 10s);
    pool.post([&] {
      began.set_value();
      gate.pass();
      finished = true;
    });
    // Makes sure the task is running and not merely queued when the pool is destroyed.
    ASSERT_EQ(began.get_future().wait_for(20s), std::future_status::ready);
    // Opened at any moment before or during the destruction.
    opener = std::thread([&] { gate.open(); });
  }
  opener.join();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tolvex
