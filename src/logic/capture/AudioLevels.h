// SPDX-License-Identifier: MIT
#pragma once
// The level and peak both taps take of every block they write: one pass over
// every sample of every channel, channel by channel, summing squares in one
// 32-bit float accumulator.
#include <atomic>
#include <optional>

#include "services/audio/AudioBuffer.h"

namespace tolvex {

// Raises peak to the largest absolute sample of block (a NaN sample never
// becomes the peak) and returns the block's level: the root mean square over
// frames x channels, in 32-bit float. Nothing, and peak untouched, when the
// block has no float channel data or no frames.
std::optional<float> measureBlock(const AudioBuffer& block, float& peak);

// The same for a peak that other threads may read while the writing thread
// raises it.
std::optional<float> measureBlock(const AudioBuffer& block, std::atomic<float>& peak);

}  // namespace tolvex
