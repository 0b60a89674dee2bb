// SPDX-License-Identifier: MIT
#pragma once
// TaskQueue on an asio::io_context. MainQueue is served by the thread that
// calls run() (the program's main thread); SerialQueue owns a thread of its own.
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "services/runloop/TaskQueue.h"

namespace tolvex {

class AsioQueue : public TaskQueue {
 public:
  AsioQueue();
  ~AsioQueue() override;
  AsioQueue(const AsioQueue&) = delete;
  AsioQueue& operator=(const AsioQueue&) = delete;

  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;
  std::unique_ptr<RepeatingTimer> startRepeating(Duration interval, Duration leeway, Task task) override;
  bool isCurrent() const override;

 protected:
  // Serves the queue on the calling thread until stopServing().
  void serve();
  void stopServing();
  // Shared so a serial queue's thread can keep serving the work item that
  // destroys the queue until that item returns.
  const std::shared_ptr<asio::io_context>& context() const { return context_; }
  void markServingThread() { servingThread_.store(std::this_thread::get_id()); }

 private:
  std::shared_ptr<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<std::thread::id> servingThread_{};
};

// The main queue: served by the main thread for the life of the process.
class MainQueue final : public AsioQueue {
 public:
  // Blocks, serving the queue, until stop() is called.
  void run() { serve(); }
  void stop() { stopServing(); }
};

// The one main queue of the process.
MainQueue& mainQueue();

// Ends the process at once with the given status. Event and log lines are
// written unbuffered, so nothing is waiting to be flushed.
[[noreturn]] void exitProcess(int status);

// A serial queue with its own thread, named for debuggers by label.
class SerialQueue final : public AsioQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;
  const std::string& label() const { return label_; }

 private:
  std::string label_;
  std::thread thread_;
};

}  // namespace tolvex
