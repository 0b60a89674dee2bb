// SPDX-License-Identifier: MIT
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/ProtocolSchema.h"

// Runs a program with its three standard streams on pipes, so tests can send it commands and read
// what it prints. Reading goes through pump, which polls stdout and stderr together and appends to
// one buffer for each, so waiting on one stream also empties the other. The line and text methods
// then take from those buffers. The exit status is collected once, and status_ then marks the pid
// as no longer ours. There is no locking, so an object belongs to one thread.
extern char** environ;

namespace tolvex::test {

namespace {

// The -1 left behind marks the stream as closed; pump, writeRaw and the wait loops test for it.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Throws if a pipe or the fork fails, while a program that can't be executed shows up only as exit
// code 127. SIGPIPE is ignored so that writing to a child that has gone fails with an error
// instead of ending the test process.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);
  // Only these two programs have their lines checked against the schema; for others eventSchema_
  // stays empty.
  if (program == TOLVEX_CAPTURE_BIN) eventSchema_ = "captureEvent";
  if (program == TOLVEX_CALLWATCH_BIN) eventSchema_ = "callwatchEvent";
  int in[2], out[2], err[2];
  // The child keeps just the dup2 copies, which don't inherit the close-on-exec flag. Otherwise it
  // would hold the write end of its own stdin and never see it close.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  // Build argv and envp before fork: only async-signal-safe calls after it.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argStore, which must not grow or change from here until execve; the
  // same goes for envStore below.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Splits at the first equals sign only, so A=b=c gives the name A and the value b=c.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The caller's entries override the inherited ones, and an empty value removes the variable
  // instead of setting it to nothing.
  for (const auto& [k, v] : env) {
    if (v.empty())
      merged.erase(k);
    else
      merged[k] = v;
  }
  std::vector<std::string> envStore;
  for (const auto& [k, v] : merged) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Children start with the default SIGPIPE action, as under a real parent;
    // ours ignores it only for its own writes.
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends were closed above; an open copy of a write end here would keep stdout or
  // stderr from ever reaching end of file.
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
}

ChildProcess::~ChildProcess() {
  closeFd(stdin_);
  // After wait() has collected the status, the pid may belong to another process, so it is neither
  // signalled nor waited for again. A child not yet collected is killed and reaped, so no zombie
  // stays behind.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  closeFd(stdout_);
  closeFd(stderr_);
}

// Carries on after partial writes and interruptions. Any other error, such as a child that no
// longer reads, drops the rest silently, and a closed stdin makes the call do nothing.
void ChildProcess::writeRaw(const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0 && stdin_ >= 0) {
    const ssize_t n = ::write(stdin_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void ChildProcess::closeStdin() { closeFd(stdin_); }

void ChildProcess::closeStdout() { closeFd(stdout_); }

// Returns when the time is up or both streams are closed. With wantStdoutLine it also returns once
// a whole line is buffered or stdout ends.
void ChildProcess::pump(std::chrono::steady_clock::time_point until, bool wantStdoutLine) {
  for (;;) {
    if (wantStdoutLine && outBuffer_.find('\n') != std::string::npos) return;
    if (stdout_ < 0 && stderr_ < 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    // poll skips negative descriptors, so a stream that is already closed can stay in the array.
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    // The cast rounds down, so 0.4 ms left would become 0 and spin; the extra millisecond makes it
    // wait for 1.
    const int ready = ::poll(fds, 2, static_cast<int>(ms) + 1);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A hang-up also leads to a read, because buffered bytes may remain and only a result of 0
      // shows the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        closeFd(i == 0 ? stdout_ : stderr_);
        if (i == 0 && wantStdoutLine) return;
        continue;
      }
      (i == 0 ? outBuffer_ : errBuffer_).append(buf, static_cast<std::size_t>(n));
    }
  }
}

// Gives nothing at the deadline or at end of stream. Text without a newline stays buffered: from
// "a\nb" the first call returns a and leaves b. A line that breaks the schema fails the test but
// is still returned.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds deadline) {
  pump(std::chrono::steady_clock::now() + deadline, true);
  const auto nl = outBuffer_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = outBuffer_.substr(0, nl);
  outBuffer_.erase(0, nl + 1);
  if (!eventSchema_.empty()) {
    const std::string problems = protocolViolation(line, eventSchema_);
    if (!problems.empty())
      ADD_FAILURE() << "event line against docs/protocol.schema.json: " << line << "\n" << problems;
  }
  return line;
}

// Lines ahead of the match are consumed and lost to later reads. The deadline covers the whole
// search, not each line.
std::optional<std::string> ChildProcess::readLineContaining(const std::string& needle,
                                                            std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = readLine(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::vector<std::string> ChildProcess::readAllLines(std::chrono::milliseconds deadline) {
  std::vector<std::string> lines;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = readLine(left);
    if (!line) break;
    lines.push_back(*line);
  }
  return lines;
}

// Unlike readAllLines, this also returns a last piece without a newline and skips the schema
// check. It empties the buffer, so a second call doesn't repeat the text.
std::string ChildProcess::readAllOutput(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (stdout_ >= 0 && std::chrono::steady_clock::now() < until) pump(until, false);
  return std::exchange(outBuffer_, {});
}

std::string ChildProcess::stderrText() {
  pump(std::chrono::steady_clock::now(), false);
  return errBuffer_;
}

// from is an offset into all stderr text so far; since that buffer isn't trimmed, passing its
// earlier length matches only newer output.
bool ChildProcess::waitForStderr(const std::string& needle, std::chrono::milliseconds deadline, std::size_t from) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (errBuffer_.find(needle, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until || stderr_ < 0)
      return errBuffer_.find(needle, from) != std::string::npos;
    // pump can't stop at a given stderr text, so it runs in slices of 50 ms with a new search
    // after each.
    pump(std::min(until, std::chrono::steady_clock::now() + 50ms), false);
  }
  return true;
}

// Returns the raw waitpid status, to be decoded with WIFEXITED and the like, or nothing if the
// child is still running. The status is kept, since a child can be reaped only once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    // Checked after waitpid, so even a zero deadline notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // Keep draining the pipes so a chatty child never blocks on a full pipe.
    pump(std::min(until, std::chrono::steady_clock::now() + 20ms), false);
    // pump returns at once in this state, so without the 5 ms sleep the loop would use a full
    // core.
    if (stdout_ < 0 && stderr_ < 0) {
      // Both pipes are closed: block in waitpid in short slices.
      struct timespec ts {
        0, 5'000'000
      };
      ::nanosleep(&ts, nullptr);
    }
  }
}

void ChildProcess::kill(int signal) {
  // Once the child is reaped its pid can be reused, so no signal is sent then. The call doesn't
  // collect the status; wait() or the destructor does.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

}  // namespace tolvex::test
