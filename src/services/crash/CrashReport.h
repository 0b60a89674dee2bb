// SPDX-License-Identifier: MIT
#pragma once
// The last words of a crashing capture program: on a fatal signal, one report
// line and a backtrace on standard error, then death by that same signal so
// the parent sees what killed us.
#include <cstdint>

namespace tolvex {

// Handles SIGILL, SIGTRAP, SIGSEGV, SIGBUS, SIGABRT and SIGFPE. Call once, at
// start-up, before any other thread runs.
void installCrashBacktrace();

// Writes value to fd 2 as 16 lowercase hex digits, zero-padded, in one write.
// Async-signal-safe.
void writeHex(std::uint64_t value);

}  // namespace tolvex
