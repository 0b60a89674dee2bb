// SPDX-License-Identifier: MIT
#include "services/crash/CrashReport.h"

#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace tolvex {
namespace {

// Only async-signal-safe calls from here on: write, alarm, sigaction, raise,
// and glibc's backtrace calls (made safe enough by loading libgcc up front).
void writeText(const char* text) {
  const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;  // nothing sensible to do about a failed write while dying
}

std::uint64_t programCounter(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uint64_t>(uc->uc_mcontext.pc);
#elif defined(__i386__)
  return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_EIP]);
#else
  (void)uc;
  return 0;
#endif
}

void onFatalSignal(int signo, siginfo_t* info, void* context) {
  ::alarm(3);  // a report that hangs must not keep a dead process around
  writeText("[capture] FATAL signal 0x");
  writeHex(static_cast<std::uint64_t>(signo));
  if (info != nullptr) {
    writeText(" addr 0x");
    writeHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  if (context != nullptr) {
    writeText(" rip 0x");
    writeHex(programCounter(context));
  }
  writeText(" \xE2\x80\x94 backtrace:\n");
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);

  // The signal stays blocked until we return: the raised one is delivered
  // then, and a fault that re-executes faults again, now with the default
  // action. Either way we die by this signal.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signo, &fallback, nullptr);
  ::raise(signo);
}

}  // namespace

void writeHex(std::uint64_t value) {
  char digits[16];
  for (int i = 15; i >= 0; --i) {
    digits[i] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  }
  const ssize_t ignored = ::write(STDERR_FILENO, digits, sizeof digits);
  (void)ignored;
}

void installCrashBacktrace() {
  // glibc's backtrace() loads libgcc_s with dlopen on its first call, which
  // allocates and takes the loader lock: not something to do inside a signal
  // handler (a crash in malloc would deadlock the report). One call now does
  // the loading while the process is still sound.
  void* warmUp[1];
  ::backtrace(warmUp, 1);

  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (const int signo : {SIGILL, SIGTRAP, SIGSEGV, SIGBUS, SIGABRT, SIGFPE}) {
    ::sigaction(signo, &action, nullptr);
  }
}

}  // namespace tolvex
