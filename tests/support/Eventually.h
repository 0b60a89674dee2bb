// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <thread>

namespace tolvex::test {

// Polls pred until it holds or the deadline passes: for state another process
// (the sound server, its session manager) settles on its own time.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tolvex::test
