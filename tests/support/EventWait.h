// SPDX-License-Identifier: MIT
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace tolvex::test {

// Reads event lines until one of kind arrives (every line read is kept in
// seen, when given); nothing on timeout or end of output.
inline std::optional<nlohmann::json> waitForEvent(ChildProcess& child, const std::string& kind,
                                                  std::vector<nlohmann::json>* seen,
                                                  std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto line = child.readLine(left);
    if (!line) return std::nullopt;
    auto event = nlohmann::json::parse(*line);
    if (seen) seen->push_back(event);
    if (event["event"] == kind) return event;
  }
}

}  // namespace tolvex::test
