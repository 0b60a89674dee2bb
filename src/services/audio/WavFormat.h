#pragma once
// RIFF/WAVE headers for PCM: integer samples as format 1, floats as format 3
// (with the 'fact' chunk that format requires). Sizes are patched on close.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "services/audio/AudioFormat.h"

namespace tolvex::wav {

// RIFF sizes are 32-bit: samples beyond this do not fit in one file.
constexpr std::int64_t kMaxDataBytes = 0xFFFFFFFFLL - 1024;

struct Patch {
  std::int64_t offset;
  std::uint32_t value;  // written little-endian
};

// The header for stored with no samples yet, and where the sample bytes start.
std::vector<std::byte> makeHeader(const AudioFormat& stored);
// The size fields to rewrite once dataBytes of samples (frames frames) are in.
std::vector<Patch> sizePatches(const AudioFormat& stored, std::int64_t dataBytes, std::int64_t frames);

}  // namespace tolvex::wav
