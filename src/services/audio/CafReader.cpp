/*
 * Copies a file's stored samples into the caller's buffer, one forward block per call. The
 * constructor parses the header once for the data offset, frame count, sample type and byte order;
 * read() works from those and from position_, which nothing else moves. Raw bytes land in
 * scratch_, are swapped if big-endian, and are then decoded into the buffer.
 */
#include "services/audio/CafReader.h"

#include <algorithm>

#include "services/ServiceError.h"
#include "services/audio/SampleCodec.h"

namespace tolvex {

CafReader::CafReader(PosixFile file)
    : file_(std::move(file)),
      contents_(caf::parse(file_)),
      processing_(AudioFormat::float32(contents_.format.sampleRate, contents_.format.channels)) {}

void CafReader::read(AudioBuffer& buffer, std::uint32_t frames) {
  if (buffer.format().channels != processing_.channels)
    throw ServiceError(file_.describeFailure("read buffer format " + buffer.format().describe() +
                                             " differs from the processing format " + processing_.describe()));
  const std::int64_t wanted =
      std::min<std::int64_t>({frames, buffer.frameCapacity(), contents_.frames - position_});
  if (wanted <= 0) {
    buffer.setFrameLength(0);
    return;
  }
  const std::uint32_t bytesPerFrame = contents_.format.bytesPerFrame();
  const auto bytes = static_cast<std::size_t>(wanted) * bytesPerFrame;
  if (scratch_.size() < bytes) scratch_.resize(bytes);
  const std::size_t got = file_.readAt(contents_.dataOffset + position_ * bytesPerFrame, scratch_.data(), bytes);
  // The file may have shrunk since it was opened: whole frames only.
  const auto gotFrames = static_cast<std::uint32_t>(got / bytesPerFrame);
  if (contents_.bigEndian)
    samples::swapBytes(scratch_.data(), contents_.format.sampleType,
                       static_cast<std::size_t>(gotFrames) * contents_.format.channels);
  samples::decodeInterleaved(scratch_.data(), contents_.format.sampleType, contents_.format.channels, gotFrames, buffer,
                             0);
  buffer.setFrameLength(gotFrames);
  // Advances by the frames that arrived, not those asked for: with 1000 wanted and 600 read, the
  // next call goes on 600 frames further.
  position_ += gotFrames;
}

}  // namespace tolvex
