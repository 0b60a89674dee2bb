// SPDX-License-Identifier: MIT
#include "services/runloop/Workers.h"

#include <pthread.h>

namespace tolvex {

void runAsync(Task task) {
  // A few threads: a start may wait on the sound server while a stop merges.
  static WorkerPool pool(4, std::chrono::seconds(2));
  pool.post(std::move(task));
}

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleLimit_(idleLimit) {}

WorkerPool::~WorkerPool() {
  std::list<std::thread> alive;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  // A thread that ends moves itself from threads_ to ended_ under the lock;
  // once both are empty, every thread has been joined.
  for (;;) {
    std::unique_lock lock(mutex_);
    if (threads_.empty() && ended_.empty()) return;
    std::vector<std::thread> ended = std::move(ended_);
    ended_.clear();
    if (ended.empty()) {
      // Still running a task: wait until it ends, without holding the lock.
      wake_.wait(lock, [this] { return !ended_.empty(); });
      continue;
    }
    lock.unlock();
    for (std::thread& thread : ended) thread.join();
  }
}

void WorkerPool::post(Task task) {
  joinEnded();
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  // Every idle thread takes one task; start another thread only when the
  // queued tasks outnumber them.
  if (idle_ >= tasks_.size() || threads_.size() >= maxThreads_) {
    wake_.notify_all();
    return;
  }
  threads_.emplace_front();
  const auto self = threads_.begin();
  *self = std::thread([this, self] { work(self); });
}

std::size_t WorkerPool::threadCount() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::joinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    ended = std::move(ended_);
    ended_.clear();
  }
  for (std::thread& thread : ended) thread.join();
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  pthread_setname_np(pthread_self(), "tolvex-worker");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(lock, idleLimit_, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (!woken || stopping_) break;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task held goes here, not under the lock
    lock.lock();
  }
  // Whoever joins next (a post or the destructor) finds the handle here.
  ended_.push_back(std::move(*self));
  threads_.erase(self);
  wake_.notify_all();
}

}  // namespace tolvex
