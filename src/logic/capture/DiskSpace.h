// SPDX-License-Identifier: MIT
#pragma once
// How long the free space of a recording's disk lasts at the rate the channel
// files grow, as the log line that says so. Pure: no I/O.
#include <cstdint>
#include <optional>
#include <string>

#include "services/audio/AudioFormat.h"

namespace tolvex {

// Bytes per second a channel file in this format grows by.
double channelBytesPerSecond(const AudioFormat& format);

struct DiskSpaceNote {
  std::string text;  // "37.5 GB free: room for about 18 h of recording"
  bool low = false;  // the room is less than the threshold asked for
};

// The note for freeBytes at bytesPerSecond; low when the room is under
// lowBelowSeconds. Nothing when the rate is not above zero (nothing grows).
// Room is rounded down: the line never promises more than there is.
std::optional<DiskSpaceNote> diskSpaceNote(std::uint64_t freeBytes, double bytesPerSecond, double lowBelowSeconds);

// At start: low (a WARN line) below two hours.
inline constexpr double kLowAtStartSeconds = 2 * 3600;
// While recording, checked once a minute: a WARN line below ten minutes.
inline constexpr double kLowWhileRecordingSeconds = 10 * 60;

}  // namespace tolvex
