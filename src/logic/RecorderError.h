// SPDX-License-Identifier: MIT
#pragma once
// A failure of our own (no usable microphone, a channel file that cannot be
// read for the merge): its message is exactly what reaches the parent.
// Platform and file-service failures (ServiceError) pass through unchanged;
// callers catch std::exception and report what().
#include <exception>
#include <string>
#include <utility>

namespace tolvex {

struct RecorderError : std::exception {
  std::string message;

  explicit RecorderError(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

}  // namespace tolvex
