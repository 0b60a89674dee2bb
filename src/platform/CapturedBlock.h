// SPDX-License-Identifier: MIT
#pragma once
// One block of captured audio as a capture source hands it to its consumer:
// frames in a format, and when known, the moment its first frame was captured,
// with what the source knows of audio lost right before it.
#include <cstdint>
#include <functional>
#include <optional>

#include "services/audio/AudioBuffer.h"

namespace tolvex {

// Why the flow was broken right before a block, when the source knows.
enum class StreamBreak : std::uint8_t {
  None,
  OutputSwitch,   // system audio followed the default output to another device
  ServerRestart,  // the connection to the sound server was lost and made anew
  // The server's clock for the stream stepped back: it handed over more audio
  // than time passed (a filter on the way refilled its buffer), so the block
  // was captured earlier than the frames before it say.
  ClockStep,
};

struct CapturedBlock {
  // format() and frameLength() frames (always above 0), 32-bit float, one
  // plane per channel. Valid only during the call that hands the block over.
  const AudioBuffer& audio;
  // CLOCK_MONOTONIC time in nanoseconds at which the block's first frame was
  // captured, as far as the platform can tell; empty when it cannot. Taken
  // from the server's timing (stream time and latency), not from when the
  // block happened to be handed over.
  std::optional<std::int64_t> captureTimeNs;
  // Frames (at the block's rate) that the server reported as a hole right
  // before this block: nothing was captured there.
  std::int64_t missingFramesBefore = 0;
  StreamBreak breakBefore = StreamBreak::None;
};

using BlockHandler = std::function<void(const CapturedBlock& block)>;

}  // namespace tolvex
