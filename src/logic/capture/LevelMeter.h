// SPDX-License-Identifier: MIT
#pragma once
// The loudest level offered since the last take(): what one level event
// reports. The writing thread offers the level of every block it writes; the
// level timer takes the value once a tick. Lock-free, so the writing thread
// never waits and nothing is posted per block.
#include <atomic>
#include <optional>

namespace tolvex {

class LevelMeter {
 public:
  // Any thread. A level that is not a number counts as a block heard at 0:
  // it never wins over a real level.
  void offer(float level) {
    if (!(level >= 0.0f)) level = 0.0f;
    float current = loudest_.load(std::memory_order_relaxed);
    while (level > current && !loudest_.compare_exchange_weak(current, level, std::memory_order_relaxed)) {
    }
  }
  // The loudest level since the last take, or nothing when no block was
  // offered since (late, or no audio arriving); starts afresh either way.
  std::optional<float> take() {
    const float loudest = loudest_.exchange(kNothing, std::memory_order_relaxed);
    if (loudest < 0.0f) return std::nullopt;
    return loudest;
  }

 private:
  static constexpr float kNothing = -1.0f;  // below every level
  std::atomic<float> loudest_{kNothing};
};

}  // namespace tolvex
