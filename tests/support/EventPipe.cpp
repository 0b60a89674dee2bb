// SPDX-License-Identifier: MIT
#include "support/EventPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "services/events/Output.h"

namespace tolvex::test {

// Routes the process's event output into a pipe whose two ends both belong to this object, so a
// test can read back what its own process wrote. setEventFd gets the write end at construction and
// standard output again at destruction, before the pipe closes. readLine and drain share buffer_:
// fill appends whatever one read yields and lines are cut from the front, so a partial line waits
// there for its line feed.
EventPipe::EventPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  read_ = fds[0];
  write_ = fds[1];
  // Roomy, so a test that writes many lines before reading never blocks.
  ::fcntl(write_, F_SETPIPE_SZ, 1 << 20);
  setEventFd(write_);
}

EventPipe::~EventPipe() {
  setEventFd(STDOUT_FILENO);
  ::close(write_);
  ::close(read_);
}

bool EventPipe::fill(std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd pfd{read_, POLLIN, 0};
    // A deadline already past becomes a zero timeout, so bytes that are waiting are still picked
    // up; drain relies on this when it passes the current time.
    const int ready = ::poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(read_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> EventPipe::readLine(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!fill(until)) return std::nullopt;
  }
}

std::string EventPipe::drain() {
  while (fill(std::chrono::steady_clock::now())) {
  }
  return std::exchange(buffer_, {});
}

}  // namespace tolvex::test
