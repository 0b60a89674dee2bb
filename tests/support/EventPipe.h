// SPDX-License-Identifier: MIT
#pragma once
// Points the process's event lines at a pipe for one test, and reads them
// back with deadlines. Restores standard output when destroyed.
#include <chrono>
#include <optional>
#include <string>

namespace tolvex::test {

class EventPipe {
 public:
  EventPipe();
  ~EventPipe();
  EventPipe(const EventPipe&) = delete;
  EventPipe& operator=(const EventPipe&) = delete;

  int writeFd() const { return write_; }

  // Next event line without its line feed, or nothing when none arrives in time.
  std::optional<std::string> readLine(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Everything written so far that has not been read (does not wait).
  std::string drain();

 private:
  bool fill(std::chrono::steady_clock::time_point until);
  int read_ = -1;
  int write_ = -1;
  std::string buffer_;
};

}  // namespace tolvex::test
