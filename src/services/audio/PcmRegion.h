// SPDX-License-Identifier: MIT
#pragma once
// Where a file's linear-PCM samples lie: what a container header tells a
// reader that does the sample reading itself.
#include <cstdint>
#include <optional>
#include <vector>

#include "services/audio/AudioFormat.h"
#include "services/audio/ChannelTiming.h"

namespace tolvex {

struct PcmRegion {
  AudioFormat format;  // interleaved = true
  bool bigEndian = false;
  std::int64_t dataOffset = 0;  // first sample byte
  std::int64_t frames = 0;      // whole frames present in the file
  // Per channel, the largest |sample| as the file's own record states it,
  // when that record covers exactly these frames; empty otherwise.
  std::vector<float> peaks;
  // When frames were captured, as the file's own timing record states it.
  std::optional<ChannelTiming> timing;
};

}  // namespace tolvex
