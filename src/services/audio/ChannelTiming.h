// SPDX-License-Identifier: MIT
#pragma once
// Where a channel file's frames lie in time: frame N was captured at
// startNs + N / measuredRate seconds on CLOCK_MONOTONIC, the clock both
// channels of a recording share. Kept in the channel file itself, updated as
// the recording goes, so that a file left by a killed recorder still has it.
#include <cstdint>

namespace tolvex {

struct ChannelTiming {
  // CLOCK_MONOTONIC nanoseconds at which frame 0 was captured.
  std::int64_t startNs = 0;
  // Frames per second of that clock as measured over the recording; 0 while
  // not measured yet (the file's own rate stands then).
  double measuredRate = 0;
  // The stretch of capture time behind measuredRate, in nanoseconds.
  std::int64_t measuredOverNs = 0;

  bool operator==(const ChannelTiming&) const = default;
};

}  // namespace tolvex
