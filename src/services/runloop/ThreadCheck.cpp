// SPDX-License-Identifier: MIT
#include "services/runloop/ThreadCheck.h"

#include <cstdlib>
#include <string>

#include "services/events/Output.h"

namespace tolvex {

// Logs the broken rule with its source position, then aborts, so a call made off its queue never
// returns.
void threadRuleBroken(const char* rule, const char* file, int line) {
  log(std::string("ERROR thread rule broken: ") + rule + " (" + file + ":" + std::to_string(line) + ")");
  std::abort();
}

}  // namespace tolvex
