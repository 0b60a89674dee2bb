#pragma once
// Worker tasks: asynchronous work that must not block the main queue (a
// session's start and stop, the merge, the content query). Workers may block
// while they wait for a platform completion; the pool is sized for that.
#include "services/runloop/TaskQueue.h"

namespace tolvex {

void runAsync(Task task);

}  // namespace tolvex
