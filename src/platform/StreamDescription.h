// SPDX-License-Identifier: MIT
#pragma once
// The description of a linear-PCM stream that comes with every system-audio
// sample buffer, field for field as the capture service gives it.
#include <cstdint>
#include <optional>

#include "services/audio/AudioFormat.h"

namespace tolvex {

struct StreamDescription {
  double sampleRate = 0;             // frames per second
  std::uint32_t formatId = 0;        // kFormatLinearPCM for PCM
  std::uint32_t formatFlags = 0;     // kFormatFlag* below
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bytesPerFrame = 0;   // of one channel when non-interleaved
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
  std::uint32_t reserved = 0;

  bool operator==(const StreamDescription&) const = default;
};

inline constexpr std::uint32_t kFormatLinearPCM = 0x6C70636D;  // 'lpcm'
inline constexpr std::uint32_t kFormatFlagIsFloat = 1U << 0;
inline constexpr std::uint32_t kFormatFlagIsBigEndian = 1U << 1;
inline constexpr std::uint32_t kFormatFlagIsSignedInteger = 1U << 2;
inline constexpr std::uint32_t kFormatFlagIsPacked = 1U << 3;
inline constexpr std::uint32_t kFormatFlagIsNonInterleaved = 1U << 5;

// The format a description stands for, or nothing when we cannot hold its
// samples: not linear PCM, big-endian, a sample width we have no type for, no
// channels, a rate not above 0, or sizes that do not add up.
std::optional<AudioFormat> formatFrom(const StreamDescription& description);

// The description of a format, as the capture service would give it (packed,
// little-endian; bytesPerFrame counts one channel when non-interleaved).
StreamDescription describe(const AudioFormat& format);

}  // namespace tolvex
