// SPDX-License-Identifier: MIT
#pragma once
// The thread rules written as "<queue> only" next to a call or a field,
// checked: with thread checks on (every build type but Release), a call made
// off its queue ends the process with a line naming the rule and the place.
#include "services/runloop/TaskQueue.h"

namespace tolvex {

[[noreturn]] void threadRuleBroken(const char* rule, const char* file, int line);

}  // namespace tolvex

#if TOLVEX_THREAD_CHECKS
#define TOLVEX_ON_QUEUE(queue)                                                                \
  do {                                                                                        \
    if (!(queue).isCurrent()) ::tolvex::threadRuleBroken(#queue " only", __FILE__, __LINE__); \
  } while (false)
#else
#define TOLVEX_ON_QUEUE(queue) \
  do {                         \
  } while (false)
#endif
