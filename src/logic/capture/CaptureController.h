// SPDX-License-Identifier: MIT
#pragma once
// Owns the active recording (`session`) and carries out the commands the
// reader hands over. `session` is only read and written on the main queue.
#include <functional>
#include <memory>
#include <vector>

#include "logic/capture/CaptureCommands.h"
#include "logic/capture/RecordingSession.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex {

class CaptureController final : public CaptureCommands {
 public:
  using SalvageAction = std::function<void(const Layout&)>;
  using AsyncRunner = std::function<void(Task)>;
  using ExitAction = std::function<void(int status)>;

  // mainQueue must be the queue the reader posts start, stop and exit to, and
  // must outlive the controller's posted work. async runs a session's start()
  // and stop() off the main queue (runAsync in the program); exit ends the
  // process (exitProcess in the program).
  CaptureController(TaskQueue& mainQueue, SessionFactory makeSession, SalvageAction salvage, AsyncRunner async,
                    ExitAction exit);

  // A new session replaces the current one without stopping it; its start()
  // runs on a worker and keeps it alive until it returns.
  void start(const Layout& layout) override;
  // Takes the session out at once, so a second "stop" is refused even while
  // the first still merges; stop() runs on a worker.
  void stop() override;
  void salvage(const Layout& layout) override;
  // Ends the process with status 0; nothing is stopped or merged first.
  void exit() override;

  // True while any session made for this layout still exists (installed,
  // starting, stopping or merging), so its channel files may be in use.
  // Asked from the reader thread: it waits for the main queue to answer.
  bool isRecording(const Layout& layout);

  // The active session, or none. Main queue only.
  const std::shared_ptr<RecordingSession>& current() const { return session_; }

 private:
  struct Made {
    Layout layout;
    std::weak_ptr<RecordingSession> session;
  };

  TaskQueue& mainQueue_;
  SessionFactory makeSession_;
  SalvageAction salvage_;
  AsyncRunner async_;
  ExitAction exit_;
  std::shared_ptr<RecordingSession> session_;  // main queue only
  std::vector<Made> made_;                     // main queue only; pruned as sessions die
};

}  // namespace tolvex
