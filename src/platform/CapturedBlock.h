// SPDX-License-Identifier: MIT
#pragma once
// One block of captured audio as a capture source hands it to its consumer:
// frames in a format, and when known, the moment its first frame was captured.
#include <cstdint>
#include <functional>
#include <optional>

#include "services/audio/AudioBuffer.h"

namespace tolvex {

struct CapturedBlock {
  // format() and frameLength() frames (always above 0), 32-bit float, one
  // plane per channel. Valid only during the call that hands the block over.
  const AudioBuffer& audio;
  // CLOCK_MONOTONIC time in nanoseconds at which the block's first frame was
  // captured, as far as the platform can tell; empty when it cannot.
  std::optional<std::int64_t> captureTimeNs;
};

using BlockHandler = std::function<void(const CapturedBlock& block)>;

}  // namespace tolvex
