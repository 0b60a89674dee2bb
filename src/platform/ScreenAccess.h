// SPDX-License-Identifier: MIT
#pragma once
// The permission that system-audio capture needs. On the sound server there is
// no prompt: access means we can reach the server and record the default
// output's monitor.
namespace tolvex {

class ScreenAccess {
 public:
  virtual ~ScreenAccess() = default;
  // Whether capture is allowed right now, asked without showing anything.
  // Called from any thread; never throws.
  virtual bool preflight() = 0;
  // Asks for access (the system may prompt); the answer is advisory, callers
  // look again with preflight(). Never throws.
  virtual bool request() = 0;
};

}  // namespace tolvex
