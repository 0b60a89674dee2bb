// SPDX-License-Identifier: MIT
#pragma once
// What the controller needs of a recording: start it and stop it. Both run on
// a worker thread, may take a while, raise nothing and report their own
// failures as "error" events.
#include <functional>
#include <memory>

#include "logic/capture/Layout.h"

namespace tolvex {

class RecordingSession {
 public:
  virtual ~RecordingSession() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// Takes the session it was made for out of the controller's `session` slot,
// if it is still the one there (a newer "start" may have replaced it).
// Callable from any thread; the change itself happens on the main queue.
using LeaveSession = std::function<void()>;

// Makes the session for one "start". leave is that session's own LeaveSession
// (a failed system-audio start uses it).
using SessionFactory = std::function<std::shared_ptr<RecordingSession>(const Layout& layout, LeaveSession leave)>;

}  // namespace tolvex
