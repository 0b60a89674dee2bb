// SPDX-License-Identifier: MIT
#pragma once
// How the merge lays two channel files on one timeline: the channel that
// started later gets silence before its first frame, and a channel whose clock
// ran measurably fast or slow is resampled from the rate it really had.
// Files without a timing record (older or foreign files) are laid out as they
// always were: from frame 0, at their own rate.
#include <cstdint>
#include <optional>
#include <string>

#include "services/audio/ChannelTiming.h"

namespace tolvex {

// A channel file's rate and the timing record it keeps, if any.
struct ChannelClock {
  double fileRate = 0;
  std::optional<ChannelTiming> timing;
};

struct ChannelPlacement {
  // The rate to resample the file from: its own, or its measured one.
  double inputRate = 0;
  // Frames of silence, at the target rate, before the file's first frame.
  std::int64_t leadFrames = 0;
};

struct TimelinePlan {
  ChannelPlacement mic;
  ChannelPlacement system;
  // For the log: what the plan changed compared with a plain merge; empty when
  // nothing.
  std::string description;
};

namespace timeline {
// A measured rate within this fraction of the file's own is left alone (the
// file is resampled exactly as before); beyond it the measured rate is used.
inline constexpr double kDriftTolerance = 20e-6;
// How far off a capture time may be (the server's latency figures wobble by
// milliseconds). A rate measured over a span S is only trusted beyond
// kTimingUncertaintyNs / S: over 25 s that is 400 ppm, over an hour 2.8 ppm.
inline constexpr double kTimingUncertaintyNs = 10e6;
// Starts further apart than this do not come from one recording (a stale file
// of an earlier one): the files are merged from their first frames.
inline constexpr std::int64_t kMaxStartSpreadNs = 6LL * 3600 * 1'000'000'000;
}  // namespace timeline

TimelinePlan planTimeline(const ChannelClock& mic, const ChannelClock& system, double targetRate);

}  // namespace tolvex
