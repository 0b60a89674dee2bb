// SPDX-License-Identifier: MIT
#pragma once
// A tap's own start failure: its message is exactly what reaches the parent.
// Platform failures (ServiceError) pass through the taps unchanged; callers
// catch std::exception and report what().
#include <exception>
#include <string>
#include <utility>

namespace tolvex {

struct TapError : std::exception {
  std::string message;

  explicit TapError(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

}  // namespace tolvex
