// SPDX-License-Identifier: MIT
#include "services/runloop/AsioQueue.h"

#include "services/runloop/Coalesce.h"

#include <pthread.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <future>

namespace tolvex {

namespace {

// State shared by a repeating timer's handle and its pending waits, so a wait
// that fires after the handle is gone sees the cancellation.
struct RepeatState {
  explicit RepeatState(asio::io_context& context) : timer(context) {}
  asio::steady_timer timer;
  Duration interval{};
  Duration leeway{};
  std::chrono::steady_clock::time_point due;  // the nominal firing; the timer may wake up to `leeway` later
  Task task;
  std::atomic<bool> cancelled{false};
};

void armRepeat(const std::shared_ptr<RepeatState>& state) {
  // Firings missed while the queue was busy are dropped, not caught up in a
  // burst: the next one keeps the timer's phase and lies in the future.
  auto next = state->due + state->interval;
  const auto now = std::chrono::steady_clock::now();
  if (next <= now) next += ((now - next) / state->interval + 1) * state->interval;
  state->due = next;
  state->timer.expires_at(coalescedDeadline(next, state->leeway));
  state->timer.async_wait([state](const std::error_code& error) {
    if (error || state->cancelled.load()) return;
    state->task();
    if (!state->cancelled.load()) armRepeat(state);
  });
}

class AsioRepeatingTimer final : public RepeatingTimer {
 public:
  AsioRepeatingTimer(std::shared_ptr<asio::io_context> context, std::shared_ptr<RepeatState> state)
      : context_(std::move(context)), state_(std::move(state)) {}
  ~AsioRepeatingTimer() override { cancel(); }
  void cancel() override {
    if (state_->cancelled.exchange(true)) return;
    // The steady_timer belongs to the queue's thread; cancel it there.
    asio::post(*context_, [state = state_] { state->timer.cancel(); });
  }

 private:
  std::shared_ptr<asio::io_context> context_;
  std::shared_ptr<RepeatState> state_;
};

}  // namespace

AsioQueue::AsioQueue() : context_(std::make_shared<asio::io_context>()), work_(asio::make_work_guard(*context_)) {}

AsioQueue::~AsioQueue() = default;

void AsioQueue::post(Task task) {
  // The posted item may destroy this queue before asio::post has returned
  // (asio signals the waiting thread after releasing its lock): keep the
  // context alive for the whole call.
  const auto context = context_;
  asio::post(*context, std::move(task));
}

void AsioQueue::postAfter(Duration delay, Task task) {
  const auto context = context_;  // see post()
  auto timer = std::make_shared<asio::steady_timer>(*context);
  asio::post(*context, [timer, delay, task = std::move(task)]() mutable {
    timer->expires_after(delay);
    timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
      if (!error) task();
    });
  });
}

std::unique_ptr<RepeatingTimer> AsioQueue::startRepeating(Duration interval, Duration leeway, Task task) {
  const auto context = context_;  // see post()
  auto state = std::make_shared<RepeatState>(*context);
  state->interval = interval;
  state->leeway = leeway;
  state->task = std::move(task);
  const auto start = std::chrono::steady_clock::now();
  asio::post(*context, [state, start] {
    if (state->cancelled.load()) return;
    state->due = start;
    armRepeat(state);
  });
  return std::make_unique<AsioRepeatingTimer>(context, std::move(state));
}

bool AsioQueue::isCurrent() const { return servingThread_.load() == std::this_thread::get_id(); }

void AsioQueue::serve() {
  servingThread_.store(std::this_thread::get_id());
  context_->run();
  servingThread_.store(std::thread::id{});
}

void AsioQueue::stopServing() {
  work_.reset();
  context_->stop();
}

MainQueue& mainQueue() {
  static MainQueue queue;
  return queue;
}

void exitProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  // The thread holds the context itself and touches nothing of `this` once it
  // serves: a work item may destroy the queue, and the thread then finishes that
  // item and ends on its own.
  const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  thread_ = std::thread([this, context = context(), name] {
    // Linux thread names hold at most 15 characters; keep the tail, which names the queue.
    pthread_setname_np(pthread_self(), name.c_str());
    markServingThread();
    context->run();
  });
}

SerialQueue::~SerialQueue() {
  stopServing();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // destroyed from its own work item: it ends once that returns
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void runSync(TaskQueue& queue, const Task& task) {
  if (queue.isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  queue.post([&] {
    task();
    done.set_value();
  });
  finished.wait();
}

}  // namespace tolvex
