// SPDX-License-Identifier: MIT
#pragma once
// Makes the session for each "start" and tells it whom it follows: the
// session it replaces has its taps stopped, and any earlier session of the
// same meeting that is still stopping or merging is waited for, before the
// new one's taps (re)create the channel files.
#include <memory>
#include <vector>

#include "logic/capture/RecordingSession.h"
#include "logic/capture/Session.h"

namespace tolvex {

class SessionMaker {
 public:
  explicit SessionMaker(CaptureServices services) : services_(std::move(services)) {}

  // Main queue only. replaced is the session the new one replaces in
  // `session`, if any.
  std::shared_ptr<RecordingSession> make(const Layout& layout, LeaveSession leave,
                                         const std::shared_ptr<RecordingSession>& replaced);

 private:
  CaptureServices services_;
  std::vector<std::weak_ptr<Session>> made_;  // main queue only
};

}  // namespace tolvex
