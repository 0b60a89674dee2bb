// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>

#include "services/runloop/TaskQueue.h"

namespace tolvex {

// The moment a timer due at `due` actually wakes when it may come up to
// `leeway` late: the next multiple of `leeway` on the steady clock. Timers with
// the same leeway then share one wake-up instead of each waking the process
// (the call watch's floor and poll timers, for instance). A zero leeway is due
// on time.
inline std::chrono::steady_clock::time_point coalescedDeadline(std::chrono::steady_clock::time_point due,
                                                               Duration leeway) {
  if (leeway <= Duration::zero()) return due;
  const auto sinceEpoch = std::chrono::duration_cast<Duration>(due.time_since_epoch());
  const auto late = sinceEpoch % leeway;
  if (late == Duration::zero()) return due;
  return due + (leeway - late);
}

}  // namespace tolvex
