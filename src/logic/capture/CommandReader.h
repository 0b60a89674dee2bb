// SPDX-License-Identifier: MIT
#pragma once
// The command loop: reads command lines from a file descriptor (standard
// input in the program, a pipe in tests), answers bad lines with "protocol"
// errors and hands good ones to CaptureCommands. It blocks on its descriptor,
// so it runs on a thread of its own.
#include <string>
#include <string_view>

#include "logic/capture/CaptureCommands.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex {

class CommandReader {
 public:
  // commands and mainQueue must outlive the reader and every task it posts.
  CommandReader(int fd, TaskQueue& mainQueue, CaptureCommands& commands);

  // Reads and handles lines until end of input (or a read error, which ends
  // input just the same), then posts the exit to the main queue and returns.
  void run();

  // Handles one line, terminator already removed.
  void handleLine(std::string_view line);

 private:
  int fd_;
  TaskQueue& mainQueue_;
  CaptureCommands& commands_;
};

}  // namespace tolvex
