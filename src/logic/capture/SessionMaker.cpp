// SPDX-License-Identifier: MIT
#include "logic/capture/SessionMaker.h"

#include <algorithm>

#include "services/runloop/ThreadCheck.h"

namespace tolvex {

namespace {

// Builds each new session and hands it the still-living ones it must follow, remembering past
// sessions by weak references so that this list keeps none alive.
bool sameFiles(const Layout& a, const Layout& b) {
  // Compares path text only: "a/./mic" equals "a/mic", but symlinks are not resolved and neither
  // file needs to exist.
  return a.micFile().lexically_normal() == b.micFile().lexically_normal();
}

}  // namespace

std::shared_ptr<RecordingSession> SessionMaker::make(const Layout& layout, LeaveSession leave,
                                                     const std::shared_ptr<RecordingSession>& replaced) {
  TOLVEX_ON_QUEUE(*services_.mainQueue);
  std::erase_if(made_, [](const std::weak_ptr<Session>& session) { return session.expired(); });
  // The session being replaced is one of ours: found among them by identity.
  std::shared_ptr<Session> predecessor;
  std::vector<std::shared_ptr<Session>> earlier;
  for (const auto& weak : made_) {
    auto session = weak.lock();
    if (!session) continue;
    // Tested before the files, so a replaced session that shares them becomes the predecessor and
    // is not also listed as earlier.
    if (replaced && static_cast<const RecordingSession*>(session.get()) == replaced.get()) {
      predecessor = session;
    } else if (sameFiles(session->layout(), layout)) {
      earlier.push_back(session);
    }
  }
  auto fresh = Session::make(layout, services_, std::move(leave));
  fresh->follow(std::move(predecessor), std::move(earlier));
  // Added only after the scan, so a session never finds itself among those it follows.
  made_.push_back(fresh);
  return fresh;
}

}  // namespace tolvex
