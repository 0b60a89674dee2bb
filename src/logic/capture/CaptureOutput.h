// SPDX-License-Identifier: MIT
#pragma once
// Where the recording's events and log lines go: the program's real streams by
// default; tests may catch them instead.
#include <functional>
#include <string_view>

#include "services/events/Event.h"

namespace tolvex {

struct CaptureOutput {
  std::function<void(const Event&)> emit;
  std::function<void(std::string_view text)> log;

  // {"event":"error","source":source,"message":message}
  void fail(std::string_view source, std::string_view message) const;

  static CaptureOutput standard();
};

}  // namespace tolvex
