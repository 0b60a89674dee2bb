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
#include "services/audio/PcmRegion.h"
#include "services/audio/PosixFile.h"

namespace tolvex::caf {

// Offset of the 64-bit data chunk size in headers we write.
constexpr std::int64_t kDataSizeOffset = 56;
// Offset of the first sample in headers we write (after the 4-byte edit count).
constexpr std::int64_t kDataStart = 68;
// Above this a header is not trusted (fuzzed or corrupt files).
constexpr std::uint32_t kMaxChannels = 256;
constexpr double kMaxSampleRate = 10'000'000.0;
// Below this a rate is corrupt, not a device: resampling a few bytes of it to
// 16 kHz would run for hours and fill the disk.
constexpr double kMinSampleRate = 1'000.0;

// The header of a file holding stored (interleaved on disk whatever its
// interleaved flag says), little-endian, with the data size unknown.
std::vector<std::byte> makeHeader(const AudioFormat& stored);
// The data chunk size field for dataBytes of samples.
std::array<std::byte, 8> dataSizeField(std::int64_t dataBytes);

// Reads and checks the header. A data size of -1 or one that runs past the
// end of the file means "to the end of the file"; a partial last frame is
// left out. Throws ServiceError "<path>: <reason>".
PcmRegion parse(PosixFile& file);

}  // namespace tolvex::caf
