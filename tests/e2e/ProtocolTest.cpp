// SPDX-License-Identifier: MIT
// The capture program's command protocol, driven exactly as the parent does:
// command lines on stdin, event lines on stdout, the exit status at the end.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace tolvex {
namespace {

using test::ChildProcess;
using namespace std::chrono_literals;

// Starts the capture program as a child process and compares what it prints with whole event
// lines, so key order and spacing count as well as content. Where replies are read one at a time,
// the ready line has to be taken first, or every later read would be one event behind. A run is
// then ended by a quit command or by closing stdin, and its wait status must show a normal exit
// with 0. The check mode is different: it prints a single answer and no ready line.
const std::string kReady = R"({"event":"ready"})";

// The message is pasted in without JSON escaping, so a caller passes it already escaped. That is
// why the rows about ".." keep their backslashes inside raw strings.
std::string protocolError(const std::string& message) {
  return R"({"event":"error","source":"protocol","message":")" + message + R"("})";
}

const std::string kUnparseable = protocolError("Unparseable command line.");

// A failed ASSERT here returns from this helper, not from the test that called it. The order
// matters: an exit code can be read from the wait status only once WIFEXITED has ruled out death
// by a signal.
void expectCleanExit(ChildProcess& child) {
  const auto status = child.wait(30s);
  ASSERT_TRUE(status) << "still running";
  ASSERT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(Protocol, EveryBadLineGetsItsExactError) {
  struct Row {
    std::string line;
    std::string event;
  };
  // Invalid UTF-8 counts as unparseable: 0xff can occur nowhere in it, and 0xc3 needs a
  // continuation byte, which 0x28 is not. In the NUL row the raw string holds the six characters
  // of a JSON escape, so the line itself has no NUL and one appears only when it is parsed.
  const std::vector<Row> rows = {
      {"", kUnparseable},
      {"[]", kUnparseable},
      {R"([{"cmd":"quit"}])", kUnparseable},
      {"null", kUnparseable},
      {R"({"cmd":"quit")", kUnparseable},
      {"{}", kUnparseable},
      {R"({"dir":"/tmp"})", kUnparseable},
      {R"({"cmd":7})", kUnparseable},
      {"{\"cmd\":\"qu\xffit\"}", kUnparseable},
      {"\xc3\x28", kUnparseable},
      {R"({"cmd":"START"})", protocolError("Unknown command: START")},
      {R"({"cmd":""})", protocolError("Unknown command: ")},
      {R"({"cmd":"Quit"})", protocolError("Unknown command: Quit")},
      {R"({"cmd":"start","dir":"/tmp"})", protocolError("start needs dir and meetingId")},
      {R"({"cmd":"start","dir":5,"meetingId":"m"})", protocolError("start needs dir and meetingId")},
      {R"({"cmd":"salvage","meetingId":"m"})", protocolError("salvage needs dir and meetingId")},
      {R"({"cmd":"salvage","dir":"/tmp","meetingId":null})", protocolError("salvage needs dir and meetingId")},
      {R"({"cmd":"start","dir":"/tmp","meetingId":"/etc/m"})",
       protocolError(R"(meetingId must stay inside dir: no absolute path or \"..\" component)")},
      {R"({"cmd":"salvage","dir":"/tmp","meetingId":"../m"})",
       protocolError(R"(meetingId must stay inside dir: no absolute path or \"..\" component)")},
      {R"({"cmd":"salvage","dir":"/tmp\u0000/x","meetingId":"m"})",
       protocolError("dir and meetingId must not contain NUL bytes")},
      {R"({"cmd":"stop"})", protocolError("stop with no active session")},
  };
  // One process takes all the rows, which also shows that no bad line ends it or spoils the next.
  ChildProcess capture(TOLVEX_CAPTURE_BIN);
  ASSERT_EQ(capture.readLine(), kReady);
  for (const auto& row : rows) {
    capture.writeLine(row.line);
    EXPECT_EQ(capture.readLine(), row.event) << "line: " << row.line;
  }
  capture.writeLine(R"({"cmd":"quit"})");
  // Quit has no event of its own, so anything read here would be a surplus reply to an earlier
  // row.
  EXPECT_EQ(capture.readAllLines(), std::vector<std::string>{});
  expectCleanExit(capture);
  EXPECT_EQ(capture.stderrText(), "");
}

TEST(Protocol, LineEndingsAndALastLineWithoutLineFeed) {
  ChildProcess capture(TOLVEX_CAPTURE_BIN);
  ASSERT_EQ(capture.readLine(), kReady);
  // CRLF, a line split across writes, and a final line that ends at end of
  // input: it is still handled, before the exit that end of input posts.
  capture.writeRaw("{\"cmd\":\"ST");
  // Completes the split command as "STOP", then sends an empty line, "nope", and a "stop" with no
  // line feed. Four lines go in, so four errors must come out in that order.
  capture.writeRaw("OP\"}\r\n\r\n{\"cmd\":\"nope\"}\r\n{\"cmd\":\"stop\"}");
  capture.closeStdin();
  EXPECT_EQ(capture.readAllLines(), (std::vector<std::string>{protocolError("Unknown command: STOP"), kUnparseable,
                                                              protocolError("Unknown command: nope"),
                                                              protocolError("stop with no active session")}));
  expectCleanExit(capture);
}

TEST(Protocol, QuitAndEndOfInputBothExitWithZero) {
  {
    ChildProcess capture(TOLVEX_CAPTURE_BIN);
    ASSERT_EQ(capture.readLine(), kReady);
    capture.writeLine(R"({"cmd":"quit"})");
    expectCleanExit(capture);  // stdin still open: quit alone ends it
  }
  {
    ChildProcess capture(TOLVEX_CAPTURE_BIN);
    ASSERT_EQ(capture.readLine(), kReady);
    capture.closeStdin();
    EXPECT_EQ(capture.readAllLines(), std::vector<std::string>{});
    expectCleanExit(capture);
  }
  {
    // Ready comes first even when every command is already waiting.
    ChildProcess capture(TOLVEX_CAPTURE_BIN, {"--unrelated", "x"});
    // Written without waiting for the ready line. The unrelated arguments must not change the
    // mode, so the output is ready, then the error for stop, and nothing for quit.
    capture.writeRaw("{\"cmd\":\"stop\"}\n{\"cmd\":\"quit\"}\n");
    capture.closeStdin();
    EXPECT_EQ(capture.readAllLines(), (std::vector<std::string>{kReady, protocolError("stop with no active session")}));
    expectCleanExit(capture);
  }
}

// Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process. Such a
// death would show up in expectCleanExit as a signal instead of exit status 0.
TEST(Protocol, ClosedStdoutDoesNotKillTheProgram) {
  ChildProcess capture(TOLVEX_CAPTURE_BIN);
  ASSERT_EQ(capture.readLine(), kReady);
  capture.closeStdout();
  // Each of these errors is written to a pipe nobody reads any more.
  for (int i = 0; i < 3; ++i) capture.writeLine(R"({"cmd":"stop"})");
  capture.closeStdin();
  expectCleanExit(capture);
}

// In the last row both switches are given and the check must win, although it comes second.
TEST(Protocol, CheckModeIsChosenWhereverTheSwitchStands) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--check-screen-access"},
                                             {"extra", "--check-screen-access"},
                                             {"--request-screen-access", "x", "--check-screen-access"}}) {
    ChildProcess capture(TOLVEX_CAPTURE_BIN, args);
    const auto lines = capture.readAllLines();
    ASSERT_EQ(lines.size(), 1u) << args.back();
    // No sound server is set up here, so either answer will do, but its form is fixed.
    const bool granted = lines[0] == R"({"event":"screen-access","preflight":true})";
    const bool refused = lines[0] == R"({"event":"screen-access","preflight":false})";
    EXPECT_TRUE(granted || refused) << lines[0];
    expectCleanExit(capture);
  }
}

}  // namespace
}  // namespace tolvex
