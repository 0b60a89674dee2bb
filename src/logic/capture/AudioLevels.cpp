// SPDX-License-Identifier: MIT
#include "logic/capture/AudioLevels.h"

#include <cmath>

namespace tolvex {

std::optional<float> measureBlock(const AudioBuffer& block, float& peak) {
  const float* const* channels = block.floatChannelData();
  const std::uint32_t frames = block.frameLength();
  if (channels == nullptr || frames == 0) return std::nullopt;
  const std::uint32_t channelCount = block.format().channels;
  float sum = 0.0f;
  float highest = peak;
  for (std::uint32_t c = 0; c < channelCount; ++c) {
    const float* samples = channels[c];
    for (std::uint32_t i = 0; i < frames; ++i) {
      const float s = samples[i];
      sum += s * s;
      // A NaN compares false, so it never becomes the peak.
      if (std::fabs(s) > highest) highest = std::fabs(s);
    }
  }
  peak = highest;
  const float count = static_cast<float>(static_cast<double>(frames) * channelCount);
  return std::sqrt(sum / count);
}

std::optional<float> measureBlock(const AudioBuffer& block, std::atomic<float>& peak) {
  // Only the writing thread raises the peak, so a plain read-modify-store is enough.
  float current = peak.load(std::memory_order_relaxed);
  const auto level = measureBlock(block, current);
  peak.store(current, std::memory_order_relaxed);
  return level;
}

}  // namespace tolvex
