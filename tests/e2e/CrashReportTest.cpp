// SPDX-License-Identifier: MIT
// The fatal-signal report, seen from the parent: the first line's exact shape
// on stderr, a backtrace after it, and death by the very signal that came.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <string>

#include "support/ChildProcess.h"

namespace tolvex {
namespace {

using test::ChildProcess;
using namespace std::chrono_literals;

const std::string kCrashChild = std::string(TOLVEX_HELPER_DIR) + "/CrashChild";

// "[capture] FATAL signal 0x<16> addr 0x<16> rip 0x<16> — backtrace:"
std::string firstLinePattern(int signal, const std::string& addr = "[0-9a-f]{16}") {
  char number[17];
  std::snprintf(number, sizeof number, "%016x", static_cast<unsigned>(signal));
  return std::string(R"(\[capture\] FATAL signal 0x)") + number + " addr 0x" + addr +
         " rip 0x[0-9a-f]{16} \xE2\x80\x94 backtrace:";
}

// Waits for the death, then checks the report: the pattern on the first line
// and at least one symbolised frame after it.
void expectReportAndDeath(ChildProcess& child, int signal, const std::string& pattern) {
  const auto status = child.wait(30s);
  ASSERT_TRUE(status) << "child did not end";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "exited normally with " << WEXITSTATUS(*status);
  EXPECT_EQ(WTERMSIG(*status), signal);
  // Collects stderr up to the first frame (or until the pipe closes).
  child.waitForStderr("[0x", 10s);
  const std::string err = child.stderrText();
  const auto firstEnd = err.find('\n');
  ASSERT_NE(firstEnd, std::string::npos) << err;
  const std::string first = err.substr(0, firstEnd);
  EXPECT_TRUE(std::regex_match(first, std::regex(pattern))) << first;
  // backtrace_symbols_fd writes "binary(symbol+offset) [0xaddress]" per frame.
  EXPECT_NE(err.find("[0x", firstEnd), std::string::npos) << err;
}

TEST(CrashReport, FaultIsReportedAndKillsWithTheSameSignal) {
  ChildProcess child(kCrashChild, {"segv"});
  expectReportAndDeath(child, SIGSEGV, firstLinePattern(SIGSEGV, "0{16}"));
}

TEST(CrashReport, AbortIsReportedAndKillsWithTheSameSignal) {
  ChildProcess child(kCrashChild, {"abort"});
  expectReportAndDeath(child, SIGABRT, firstLinePattern(SIGABRT));
}

TEST(CrashReport, FatalSignalsSentFromOutsideAreReported) {
  for (const int signal : {SIGILL, SIGTRAP, SIGSEGV, SIGBUS, SIGABRT, SIGFPE}) {
    SCOPED_TRACE(strsignal(signal));
    ChildProcess child(kCrashChild, {"wait"});
    ASSERT_EQ(child.readLine(), "armed");
    child.kill(signal);
    expectReportAndDeath(child, signal, firstLinePattern(signal));
  }
}

TEST(CrashReport, OtherSignalsEndTheProcessWithoutAReport) {
  for (const int signal : {SIGTERM, SIGKILL, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    ChildProcess child(kCrashChild, {"wait"});
    ASSERT_EQ(child.readLine(), "armed");
    child.kill(signal);
    const auto status = child.wait(30s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), signal);
    // Collects stderr until the pipe closes: nothing may have come.
    EXPECT_FALSE(child.waitForStderr("[capture]", 10s));
    EXPECT_EQ(child.stderrText(), "");
  }
}

TEST(CrashReport, TheCaptureProgramInstallsItInCommandMode) {
  ChildProcess capture(TOLVEX_CAPTURE_BIN);
  ASSERT_EQ(capture.readLine(), R"({"event":"ready"})");
  capture.kill(SIGSEGV);
  expectReportAndDeath(capture, SIGSEGV, firstLinePattern(SIGSEGV));
}

}  // namespace
}  // namespace tolvex
