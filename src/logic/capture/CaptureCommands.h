// SPDX-License-Identifier: MIT
#pragma once
// What the command reader asks of the rest of the program. The reader decides
// where each call runs: start, stop and exit on the main queue, in the order
// their lines were read; salvage on the reader's own thread, before the next
// line is read.
#include "logic/capture/Layout.h"

namespace tolvex {

class CaptureCommands {
 public:
  virtual ~CaptureCommands() = default;
  virtual void start(const Layout& layout) = 0;    // main queue
  virtual void stop() = 0;                         // main queue
  virtual void salvage(const Layout& layout) = 0;  // reader thread, synchronous
  virtual void exit() = 0;                         // main queue; "quit" and end of input
};

}  // namespace tolvex
