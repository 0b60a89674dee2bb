// SPDX-License-Identifier: MIT
#pragma once
// Capture access on the sound server. There is no permission prompt: access
// means a connection can be made and the default output's monitor can be
// recorded, which is what system-audio capture will need.
#include <chrono>
#include <string>

#include "platform/ScreenAccess.h"

namespace tolvex::pulse {

class PulseScreenAccess final : public ScreenAccess {
 public:
  struct Options {
    std::string appName = "tolvex-capture";
    std::string appId = "dev.tolvex.capture";
    std::string server;  // empty: the default server
    std::chrono::milliseconds timeout = std::chrono::seconds(3);
  };

  PulseScreenAccess();
  explicit PulseScreenAccess(Options options);

  bool preflight() override;
  // Nothing to ask for: looks again.
  bool request() override;

 private:
  const Options options_;
};

}  // namespace tolvex::pulse
