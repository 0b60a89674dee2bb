// SPDX-License-Identifier: MIT
#pragma once
// Core Audio Format (CAF) headers for linear PCM: the file header, a 'desc'
// chunk and a 'data' chunk. We write the data chunk last with its size set to
// -1 ("runs to the end of the file") while recording, so the file stays
// readable after a crash, and patch the real size when the file is closed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "services/audio/AudioFormat.h"
#include "services/audio/ChannelTiming.h"
#include "services/audio/PcmRegion.h"
#include "services/audio/PosixFile.h"

namespace tolvex::caf {

// Where a header we write keeps room for the file's peak record.
constexpr std::int64_t kPeakSlotOffset = 52;
// Above this a header is not trusted (fuzzed or corrupt files).
constexpr std::uint32_t kMaxChannels = 256;
constexpr double kMaxSampleRate = 10'000'000.0;
// Below this a rate is corrupt, not a device: resampling a few bytes of it to
// 16 kHz would run for hours and fill the disk.
constexpr double kMinSampleRate = 1'000.0;

// The header of a file holding stored (interleaved on disk whatever its
// interleaved flag says), little-endian, with the data size unknown. With
// peakSlot, a 'free' chunk at kPeakSlotOffset keeps room for peakChunk(): a
// file that is never finished (a crash) has no peak record, so readers scan it.
// Every header also has a 'free' chunk right before the data chunk that
// timingChunk() may overwrite at any time.
std::vector<std::byte> makeHeader(const AudioFormat& stored, bool peakSlot);
// Where the data chunk's size field lies in a header made by makeHeader.
inline std::int64_t dataSizeOffset(const std::vector<std::byte>& header) {
  return static_cast<std::int64_t>(header.size()) - 12;
}
// The timing record's size, chunk header included, and where its slot lies in
// a header made by makeHeader.
constexpr std::int64_t kTimingChunkBytes = 12 + 48;
inline std::int64_t timingSlotOffset(const std::vector<std::byte>& header) {
  return static_cast<std::int64_t>(header.size()) - 16 - kTimingChunkBytes;
}

struct ChannelPeak {
  float value = 0;         // the largest |sample| of the channel
  std::int64_t frame = 0;  // where it first occurs
};
// The peak record (a 'uuid' chunk of ours) that takes the place of the slot
// once every frame is in.
std::vector<std::byte> peakChunk(const std::vector<ChannelPeak>& peaks);
// The timing record (a 'uuid' chunk of ours, kTimingChunkBytes long) that
// takes the place of the timing slot; rewritten in place as the figures
// change. It carries a checksum, so a torn or foreign chunk is not believed.
std::vector<std::byte> timingChunk(const ChannelTiming& timing);
// The data chunk size field for dataBytes of samples.
std::array<std::byte, 8> dataSizeField(std::int64_t dataBytes);

// Reads and checks the header. A data size of -1 or one that runs past the
// end of the file means "to the end of the file"; a partial last frame is
// left out. Our peak record is taken into the region only when it describes
// exactly the frames present (a finished file of the same edit); our timing
// record whenever it is well-formed (checksum, a start, a measured rate within
// 1 % of the file's rate or none), finished file or not. Throws ServiceError
// "<path>: <reason>".
PcmRegion parse(PosixFile& file);

}  // namespace tolvex::caf
