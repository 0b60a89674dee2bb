// SPDX-License-Identifier: MIT
#pragma once
// Thread rules checked at run time: TOLVEX_ASSERT_ON(queue) at the top of a
// function that may only run on queue aborts with the function's name when it
// runs anywhere else. On in every build but Release (the tests run in those
// builds); in Release it compiles to nothing.
#include "services/runloop/TaskQueue.h"

namespace tolvex {

// Aborts, naming where, unless called on queue.
void requireOnQueue(const TaskQueue& queue, const char* where);

}  // namespace tolvex

#ifdef TOLVEX_THREAD_CHECKS
#define TOLVEX_ASSERT_ON(queue) ::tolvex::requireOnQueue((queue), __func__)
#else
#define TOLVEX_ASSERT_ON(queue) static_cast<void>(0)
#endif
