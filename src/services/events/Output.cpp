// SPDX-License-Identifier: MIT
#include "services/events/Output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "services/events/JsonEncoder.h"

namespace tolvex {
namespace {

std::string& logTag() {
  static std::string tag = "capture";
  return tag;
}

std::atomic<int> g_eventFd{STDOUT_FILENO};

std::mutex& outputLock() {
  static std::mutex lock;
  return lock;
}

// One write call for the whole line; only a short write (a full pipe that
// takes part of the line) makes it loop, and the lock keeps the line whole.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void setLogTag(std::string tag) { logTag() = std::move(tag); }

void setEventFd(int fd) { g_eventFd.store(fd); }

void emit(const Event& event) {
  auto text = encodeEvent(event);
  if (!text) return;
  text->push_back('\n');
  std::lock_guard<std::mutex> guard(outputLock());
  writeAll(g_eventFd.load(), text->data(), text->size());
}

void fail(std::string_view source, std::string_view message) {
  emit(Event("error").with("source", std::string(source)).with("message", std::string(message)));
}

void log(std::string_view text) {
  std::string line;
  line.reserve(text.size() + logTag().size() + 4);
  line += '[';
  line += logTag();
  line += "] ";
  line += text;
  line += '\n';
  writeAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tolvex
