// SPDX-License-Identifier: MIT
#include "logic/capture/CaptureController.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/EventPipe.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;

// A main queue the test serves by hand: the test thread is its thread.
class HandQueue final : public TaskQueue {
 public:
  // Takes the lock because tests also reach the queue from other threads. Nothing runs here; the
  // task waits for runPending().
  void post(Task task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Ignores the delay: the task joins the back of the queue and runs with the rest, so no test has
  // to wait for real time.
  void postAfter(Duration, Task task) override { post(std::move(task)); }
  std::unique_ptr<RepeatingTimer> startRepeating(Duration, Duration, Task) override {
    ADD_FAILURE() << "the controller makes no timers";
    return nullptr;
  }
  // The owner is the thread that built the fixture, which is also the one that runs the test body.
  bool isCurrent() const override { return std::this_thread::get_id() == owner_; }
  // Runs tasks in posting order until none is left, including those posted meanwhile. The lock is
  // dropped before each task runs; otherwise a task that posts would deadlock on the mutex.
  void runPending() {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::deque<Task> tasks_;
};

// Writes each call to a log shared by all sessions of a test, so the order across sessions can be
// checked. The log is held by reference and must outlive the session, whose destructor writes to
// it too.
struct FakeSession final : RecordingSession {
  FakeSession(std::string sessionName, std::vector<std::string>& calls, LeaveSession leaveHook)
      : name(std::move(sessionName)), log(calls), leave(std::move(leaveHook)) {}
  ~FakeSession() override { log.push_back(name + " released"); }
  void start() override { log.push_back(name + " start"); }
  void stop() override { log.push_back(name + " stop"); }
  std::string name;
  std::vector<std::string>& log;
  LeaveSession leave;
};

class CaptureControllerTest : public ::testing::Test {
 protected:
  // Runs the worker tasks launched so far, oldest first; each releases its session when done.
  void runWorkers() {
    // The task is local to the loop body, so what it captured is destroyed before the next one
    // runs. That is why "first released" can come ahead of "second start" in the log.
    while (!workers_.empty()) {
      Task task = std::move(workers_.front());
      workers_.pop_front();
      task();
    }
  }
  // The cast holds because the factory below makes only FakeSession. Call it only while there is a
  // session, and don't keep the reference past the next start or stop.
  FakeSession& current() { return static_cast<FakeSession&>(*controller_.current()); }

  test::EventPipe events_;
  HandQueue queue_;
  std::vector<std::string> log_;
  // Declared after log_, so it is destroyed before it: a task left over at the end may still hold
  // a session that logs its release.
  std::deque<Task> workers_;
  // Last, so it goes first: its sessions write to log_ as they are released.
  CaptureController controller_{queue_,
                                [this](const Layout& layout, LeaveSession leave) {
                                  return std::make_shared<FakeSession>(layout.meetingId, log_, std::move(leave));
                                },
                                [this](const Layout& layout) { log_.push_back("salvage " + layout.meetingId); },
                                [this](Task task) { workers_.push_back(std::move(task)); },
                                [this](int status) { log_.push_back("exit " + std::to_string(status)); }};
};

TEST_F(CaptureControllerTest, StopWithoutSessionIsAProtocolError) {
  controller_.stop();
  EXPECT_EQ(events_.readLine(), R"({"event":"error","source":"protocol","message":"stop with no active session"})");
  EXPECT_TRUE(workers_.empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(CaptureControllerTest, StartThenTwoStopsRunsOneStopOnAWorker) {
  controller_.start(Layout::from("/d", "m"));
  ASSERT_TRUE(controller_.current());
  EXPECT_TRUE(log_.empty()) << "start() must not run on the main queue";
  runWorkers();
  // No "m released" yet: the start task has let go, but the controller still holds the session.
  EXPECT_EQ(log_, (std::vector<std::string>{"m start"}));
  controller_.stop();
  EXPECT_FALSE(controller_.current());
  // The first stop has not even run yet: the second is refused at once.
  controller_.stop();
  EXPECT_EQ(events_.readLine(), R"({"event":"error","source":"protocol","message":"stop with no active session"})");
  // Only the first stop launched a worker; the refused one added none.
  EXPECT_EQ(workers_.size(), 1u);
  runWorkers();
  EXPECT_EQ(log_, (std::vector<std::string>{"m start", "m stop", "m released"}));
}

TEST_F(CaptureControllerTest, SecondStartReplacesTheFirstWithoutStoppingIt) {
  controller_.start(Layout::from("/d", "first"));
  controller_.start(Layout::from("/d", "second"));
  EXPECT_EQ(current().name, "second");
  // The first session's start task still holds it until start() returns.
  runWorkers();
  // The second start() dropped the controller's hold on the first session, leaving its start task
  // as the last owner.
  EXPECT_EQ(log_, (std::vector<std::string>{"first start", "first released", "second start"}));
  controller_.stop();
  runWorkers();
  EXPECT_EQ(log_.back(), "second released");
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "first stop"), 0);
}

TEST_F(CaptureControllerTest, LeavingClearsOnlyTheSessionItWasMadeFor) {
  controller_.start(Layout::from("/d", "first"));
  // Copied while the first session is still current; after the next start, current() gives the
  // second one.
  const LeaveSession firstLeave = current().leave;
  controller_.start(Layout::from("/d", "second"));
  firstLeave();  // e.g. the first session's system-audio start failed late
  queue_.runPending();
  ASSERT_TRUE(controller_.current());
  EXPECT_EQ(current().name, "second");

  // From a worker thread, the way a failed start does it.
  std::thread([leave = current().leave] { leave(); }).join();
  ASSERT_TRUE(controller_.current()) << "the change happens on the main queue";
  queue_.runPending();
  EXPECT_FALSE(controller_.current());
  controller_.stop();
  EXPECT_EQ(events_.readLine(), R"({"event":"error","source":"protocol","message":"stop with no active session"})");
  // Both start tasks are still waiting and hold their sessions, so this runs and releases them.
  runWorkers();
}

TEST_F(CaptureControllerTest, IsRecordingWhileAnySessionForTheLayoutLives) {
  EXPECT_FALSE(controller_.isRecording(Layout::from("/d", "m")));
  controller_.start(Layout::from("/d", "m"));
  // Another spelling of the same directory counts as the same layout; the two checks after it show
  // that directory and meeting id must both match.
  EXPECT_TRUE(controller_.isRecording(Layout::from("/d/./x/..", "m")));
  EXPECT_FALSE(controller_.isRecording(Layout::from("/d", "other")));
  EXPECT_FALSE(controller_.isRecording(Layout::from("/e", "m")));
  runWorkers();
  controller_.stop();
  // Taken out of `session` but still stopping and merging: its files are in use.
  EXPECT_TRUE(controller_.isRecording(Layout::from("/d", "m")));
  runWorkers();
  EXPECT_FALSE(controller_.isRecording(Layout::from("/d", "m")));
}

TEST_F(CaptureControllerTest, IsRecordingAskedFromAnotherThreadIsAnsweredOnTheMainQueue) {
  controller_.start(Layout::from("/d", "m"));
  // Asked from a second thread, so the test thread stays free to serve the queue. Calling get()
  // straight away would block the very thread the answer depends on.
  auto answer = std::async(std::launch::async, [this] { return controller_.isRecording(Layout::from("/d", "m")); });
  while (answer.wait_for(1ms) != std::future_status::ready) queue_.runPending();
  EXPECT_TRUE(answer.get());
  runWorkers();
}

TEST_F(CaptureControllerTest, SalvageAndExitGoStraightThrough) {
  controller_.salvage(Layout::from("/d", "m"));
  controller_.exit();
  // Neither the queue nor the workers were run, so both callbacks must have been called within
  // salvage() and exit() themselves.
  EXPECT_EQ(log_, (std::vector<std::string>{"salvage m", "exit 0"}));
}

}  // namespace
}  // namespace tolvex
