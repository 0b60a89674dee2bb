// SPDX-License-Identifier: MIT
#pragma once
// The error a service (audio files, conversion, the sound server) raises. Its
// what() is the description that reaches the parent unchanged, so it carries
// the real library's or the OS's text (sf_strerror, strerror, pa_strerror) and
// the path it concerns.
#include <stdexcept>
#include <string>

namespace tolvex {

class ServiceError : public std::runtime_error {
 public:
  explicit ServiceError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace tolvex
