// SPDX-License-Identifier: MIT
// A tiny program for the fatal-signal report tests: installs the report, then
// dies the way its argument says.
//   segv  - stores through a null pointer
//   abort - calls abort()
//   wait  - prints "armed" and blocks on stdin, for signals sent from outside
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "services/crash/CrashReport.h"

namespace {

// The sanitizers would report the null store themselves; the test wants the
// plain fault.
__attribute__((no_sanitize("address", "undefined"), noinline)) void storeThroughNull() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

}  // namespace

int main(int argc, char** argv) {
  // No core files from deliberate crashes.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  tolvex::installCrashBacktrace();
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "segv") == 0) storeThroughNull();
  if (std::strcmp(mode, "abort") == 0) std::abort();
  if (std::strcmp(mode, "wait") == 0) {
    const char armed[] = "armed\n";
    if (::write(STDOUT_FILENO, armed, sizeof armed - 1) < 0) return 3;
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
  }
  return 2;
}
