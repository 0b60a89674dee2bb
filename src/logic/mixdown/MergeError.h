// SPDX-License-Identifier: MIT
#pragma once
// The mixdown's own failure: its message is exactly what reaches the parent.
// Errors of the audio file services (ServiceError) pass through the mixdown
// unchanged; callers catch std::exception and report what().
#include <exception>
#include <string>
#include <utility>

namespace tolvex {

struct MergeError : std::exception {
  std::string message;

  explicit MergeError(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

}  // namespace tolvex
