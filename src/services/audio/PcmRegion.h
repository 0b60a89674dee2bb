#pragma once
// Where a file's linear-PCM samples lie: what a container header tells a
// reader that does the sample reading itself.
#include <cstdint>

#include "services/audio/AudioFormat.h"

namespace tolvex {

struct PcmRegion {
  AudioFormat format;           // interleaved = true
  bool bigEndian = false;
  std::int64_t dataOffset = 0;  // first sample byte
  std::int64_t frames = 0;      // whole frames present in the file
};

}  // namespace tolvex
