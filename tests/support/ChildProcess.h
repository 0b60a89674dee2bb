// SPDX-License-Identifier: MIT
#pragma once
// Drives a real program through pipes, the way the parent app does: write
// command lines, read event lines and log lines with deadlines, close stdin,
// wait for the exit status. Every wait has a deadline; nothing sleeps.
// Lines read from tolvex-capture and tolvex-callwatch are checked against the
// protocol schema (support/ProtocolSchema.h): a line that does not match
// fails the test.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::test {

using namespace std::chrono_literals;

class ChildProcess {
 public:
  // env entries are added to (or replace those of) this process's environment;
  // an empty value removes the variable.
  ChildProcess(const std::string& program, const std::vector<std::string>& args = {},
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  void writeRaw(const std::string& bytes);
  void writeLine(const std::string& line) { writeRaw(line + "\n"); }
  void closeStdin();
  // Stops reading stdout, as a parent that has gone away would; the child's
  // next event line meets a pipe with no reader.
  void closeStdout();

  // Next line of stdout (without its line feed), or nothing when the deadline
  // passes or the stream ends first.
  std::optional<std::string> readLine(std::chrono::milliseconds deadline = 20s);
  // Reads stdout lines until one contains needle; returns it.
  std::optional<std::string> readLineContaining(const std::string& needle, std::chrono::milliseconds deadline = 20s);
  // Every stdout line that arrives until the stream ends or the deadline passes.
  std::vector<std::string> readAllLines(std::chrono::milliseconds deadline = 20s);
  // Every stdout byte not read yet, up to the end of the stream or the deadline,
  // as it is (for output that is not event lines, such as --help).
  std::string readAllOutput(std::chrono::milliseconds deadline = 20s);

  // All stderr bytes read so far (stderr is collected as it comes).
  std::string stderrText();
  // Waits until stderr contains needle, at byte offset from or later.
  bool waitForStderr(const std::string& needle, std::chrono::milliseconds deadline = 20s, std::size_t from = 0);

  // Raw wait status, or nothing when the child has not exited by the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline = 20s);
  void kill(int signal);

 private:
  void pump(std::chrono::steady_clock::time_point until, bool wantStdoutLine);
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string outBuffer_;
  std::string errBuffer_;
  std::optional<int> status_;
  std::string eventSchema_;  // the schema definition stdout lines must match; empty: none
};

}  // namespace tolvex::test
