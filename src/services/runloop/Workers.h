// SPDX-License-Identifier: MIT
#pragma once
// Worker tasks: asynchronous work that must not block the main queue (a
// session's start and stop, the merge, the content query). Workers may block
// while they wait for a platform completion; the pool is sized for that.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "services/runloop/TaskQueue.h"

namespace tolvex {

// Runs task on the process's worker pool.
void runAsync(Task task);

// Threads that start when work comes and end once they have been idle for
// idleLimit, so a process between commands (recording, say) keeps none. At
// most maxThreads run at once; further tasks wait, in the order posted.
// Destroying the pool waits for the tasks that are running; tasks that have
// not begun are dropped.
class WorkerPool {
 public:
  WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(Task task);
  // Threads alive now, busy or idle.
  std::size_t threadCount();

 private:
  void work(std::list<std::thread>::iterator self);
  void joinEnded();

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleLimit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::list<std::thread> threads_;  // alive
  std::vector<std::thread> ended_;  // returned or about to, not joined yet
  std::size_t idle_ = 0;            // waiting for a task
  bool stopping_ = false;
};

}  // namespace tolvex
