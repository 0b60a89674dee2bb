// SPDX-License-Identifier: MIT
#pragma once
// What the capture tests look at inside a session and a tap, kept out of the
// production headers.
#include "logic/capture/Session.h"
#include "logic/capture/SystemAudioTap.h"

namespace tolvex {

class SessionPeer {
 public:
  static MicTap& mic(Session& session) { return *session.mic_; }
  static SystemAudioTap& system(Session& session) { return *session.system_; }
};

class SystemAudioTapPeer {
 public:
  // Waits until the writer queue has handled everything posted to it so far.
  static void drain(SystemAudioTap& tap) {
    runSync(*tap.writerQueue_, [] {});
  }
  static TaskQueue& writerQueue(SystemAudioTap& tap) { return *tap.writerQueue_; }
};

}  // namespace tolvex
