// SPDX-License-Identifier: MIT
#include "services/runloop/QueueCheck.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tolvex {

void requireOnQueue(const TaskQueue& queue, const char* where) {
  if (queue.isCurrent()) return;
  const std::string text = std::string("thread rule broken: ") + where + " ran off its queue\n";
  // A direct write: the output streams may be the very thing in the wrong hands.
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
  std::abort();
}

}  // namespace tolvex
