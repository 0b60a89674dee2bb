// SPDX-License-Identifier: MIT
#pragma once
// RIFF/WAVE headers for PCM: integer samples as format 1, floats as format 3
// (with the 'fact' chunk that format requires). Sizes are patched on close.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "services/audio/AudioFormat.h"
#include "services/audio/PcmRegion.h"
#include "services/audio/PosixFile.h"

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

// Where the samples of a plain little-endian PCM or float WAV lie (format 1,
// 3, or extensible with either), so that it can be read without libsndfile.
// Nothing for any other kind of file, or a header this does not vouch for
// (libsndfile then reads it or explains what is wrong). A data size that runs
// past the end of the file means "to the end", whole frames only. Throws
// ServiceError only when the file cannot be read.
std::optional<PcmRegion> parse(PosixFile& file);

}  // namespace tolvex::wav
