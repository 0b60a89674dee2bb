// SPDX-License-Identifier: MIT
#include "support/LogCapture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tolvex::test {

// Swaps descriptor 2 for the write end of a pipe and gathers what arrives in buffer_, while
// savedStderr_ keeps the old descriptor for the destructor to put back. The read end is
// non-blocking, so pull can loop until the pipe is empty without hanging. The readers pull first
// and then look at the whole buffer; they consume nothing, so a later call sees earlier text
// again.
LogCapture::LogCapture() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  savedStderr_ = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  read_ = fds[0];
}

LogCapture::~LogCapture() {
  ::dup2(savedStderr_, STDERR_FILENO);
  ::close(savedStderr_);
  ::close(read_);
}

void LogCapture::pull(int timeoutMs) {
  pollfd pfd{read_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, timeoutMs);
  if (ready <= 0) return;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(read_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

std::string LogCapture::text() {
  pull(0);
  return buffer_;
}

std::vector<std::string> LogCapture::lines() {
  pull(0);
  std::vector<std::string> result;
  std::size_t start = 0;
  // Text after the last line feed is left out until its line is complete: "a\nb" gives just "a".
  for (std::size_t end; (end = buffer_.find('\n', start)) != std::string::npos; start = end + 1)
    result.push_back(buffer_.substr(start, end - start));
  return result;
}

bool LogCapture::waitFor(const std::string& needle, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    pull(0);
    if (buffer_.find(needle) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pull(static_cast<int>(left.count()));
  }
}

}  // namespace tolvex::test
