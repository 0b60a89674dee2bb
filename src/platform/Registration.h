// SPDX-License-Identifier: MIT
#pragma once
// A registration with a platform service (an observer, a listener). Destroying
// the handle ends the registration.
namespace tolvex {

class Registration {
 public:
  virtual ~Registration() = default;
};

}  // namespace tolvex
