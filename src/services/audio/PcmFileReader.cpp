// SPDX-License-Identifier: MIT
#include "services/audio/PcmFileReader.h"

#include <algorithm>

#include "services/ServiceError.h"
#include "services/audio/SampleCodec.h"

namespace tolvex {

// processing_ is built from region_, so region_ must stay declared ahead of it: members are
// initialised in declaration order.
PcmFileReader::PcmFileReader(PosixFile file, const PcmRegion& region)
    : file_(std::move(file)),
      region_(region),
      processing_(AudioFormat::float32(region_.format.sampleRate, region_.format.channels)) {}

// The loudest of the channels' recorded peaks. Without a record the result is nullopt, which a
// caller can tell from a recorded peak of 0.
std::optional<float> PcmFileReader::recordedPeak() const {
  if (region_.peaks.empty()) return std::nullopt;
  return *std::max_element(region_.peaks.begin(), region_.peaks.end());
}

void PcmFileReader::read(AudioBuffer& buffer, std::uint32_t frames) {
  const AudioFormat& target = buffer.format();
  if (target.channels != processing_.channels)
    throw ServiceError(file_.describeFailure("read buffer format " + target.describe() +
                                             " differs from the processing format " + processing_.describe()));
  // Zero when nothing is asked for, the buffer has no capacity or the region is used up; the
  // buffer then comes back with length 0.
  const std::int64_t wanted = std::min<std::int64_t>({frames, buffer.frameCapacity(), region_.frames - position_});
  if (wanted <= 0) {
    buffer.setFrameLength(0);
    return;
  }
  const AudioFormat& stored = region_.format;
  const std::uint32_t bytesPerFrame = stored.bytesPerFrame();
  const auto bytes = static_cast<std::size_t>(wanted) * bytesPerFrame;
  const std::int64_t offset = region_.dataOffset + position_ * bytesPerFrame;
  // The file may have shrunk since it was opened: whole frames only.
  std::uint32_t gotFrames = 0;
  // The bytes can go straight into the buffer when they need no swapping or conversion and the
  // channels lie as on disk. Mono qualifies in either layout, because a single channel has nothing
  // to interleave.
  if (!region_.bigEndian && target.sampleType == stored.sampleType && (target.interleaved || stored.channels == 1)) {
    gotFrames = static_cast<std::uint32_t>(file_.readAt(offset, buffer.plane(0), bytes) / bytesPerFrame);
  } else {
    if (scratch_.size() < bytes) scratch_.resize(bytes);
    gotFrames = static_cast<std::uint32_t>(file_.readAt(offset, scratch_.data(), bytes) / bytesPerFrame);
    if (region_.bigEndian)
      samples::swapBytes(scratch_.data(), stored.sampleType, static_cast<std::size_t>(gotFrames) * stored.channels);
    samples::decodeInterleaved(scratch_.data(), stored.sampleType, stored.channels, gotFrames, buffer, 0);
  }
  // Also hides the bytes of a partial last frame that a direct read may have left in the buffer.
  buffer.setFrameLength(gotFrames);
  position_ += gotFrames;
}

}  // namespace tolvex
