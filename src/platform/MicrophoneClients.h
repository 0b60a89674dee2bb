// SPDX-License-Identifier: MIT
#pragma once
// The clients of the sound system that are recording from a microphone, the
// microphones themselves, and notices when either changes: everything the
// call watch learns from the platform.
//
// Contract, for every implementation (the sound-server backend and the fakes):
// - Threads: calls come from one thread at a time (the call watch makes them
//   all on its own serial queue). A call may wait for a few round trips to the
//   sound system, never without a deadline.
// - Never throws. A sound system that cannot be reached reads as: no client
//   list (absent, which differs from an empty list), no microphones, nothing
//   running. Reads ask afresh each time; nothing is promised to be cached.
// - Identifiers come raw, as the sound system has them: one per recording
//   client, possibly empty, repeated or not valid UTF-8. Cleaning them up is
//   the caller's business.
// - Notices: once a watch call has returned 0, each change of what it watches
//   posts its notice onto the given queue: never run inline, never on any
//   other thread. A notice may stand for several changes, and may come with
//   no change at all (after the sound system comes back, every notice is
//   posted once, since anything may have changed). Watches are never removed;
//   the implementation keeps the queue alive as long as it may post to it.
// - A watch that fails returns the backend's own non-zero error number (for a
//   log line) and posts nothing, ever. Clients and the microphone list can
//   always be watched, also while the sound system is away; a microphone's
//   running state only while that microphone exists.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/runloop/TaskQueue.h"

namespace tolvex {

// A microphone, as the backend numbers it; stable while the device exists.
using MicrophoneId = std::uint32_t;

class MicrophoneClients {
 public:
  using Notice = std::function<void()>;
  // 0 when the watch took; otherwise the backend's error number.
  using WatchStatus = int;

  virtual ~MicrophoneClients() = default;

  // The identifiers of the clients recording from a microphone right now, one
  // per client, in no particular order; empty text for a client that has no
  // identifier. Level meters, paused streams and recordings of an output (a
  // monitor) do not count. Absent when the sound system cannot be asked.
  virtual std::optional<std::vector<std::string>> capturingClientIds() = 0;

  // The microphones (input devices that are not an output's monitor), in the
  // sound system's order; empty when it cannot be asked.
  virtual std::vector<MicrophoneId> microphones() = 0;

  // True while the microphone is running for some client, one without an
  // identifier included; false when it is idle, gone, or cannot be asked.
  virtual bool isRunning(MicrophoneId microphone) = 0;

  // Clients starting or stopping a recording, pausing or resuming it, coming or going.
  virtual WatchStatus watchClients(std::shared_ptr<TaskQueue> queue, Notice notice) = 0;
  // Microphones coming or going.
  virtual WatchStatus watchMicrophones(std::shared_ptr<TaskQueue> queue, Notice notice) = 0;
  // The microphone starting or stopping running (or going away).
  virtual WatchStatus watchRunning(MicrophoneId microphone, std::shared_ptr<TaskQueue> queue, Notice notice) = 0;
};

}  // namespace tolvex
