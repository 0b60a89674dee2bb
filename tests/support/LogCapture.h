// SPDX-License-Identifier: MIT
#pragma once
// Points standard error (where log lines go) at a pipe for one test and reads
// it back with deadlines. Restores standard error when destroyed.
#include <chrono>
#include <string>
#include <vector>

namespace tolvex::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far (does not wait).
  std::string text();
  // The lines logged so far, without their line feeds.
  std::vector<std::string> lines();
  // Waits until the log contains needle.
  bool waitFor(const std::string& needle, std::chrono::milliseconds deadline = std::chrono::seconds(20));

 private:
  void pull(int timeoutMs);
  int read_ = -1;
  int savedStderr_ = -1;
  std::string buffer_;
};

}  // namespace tolvex::test
