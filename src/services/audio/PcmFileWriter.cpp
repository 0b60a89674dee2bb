// SPDX-License-Identifier: MIT
#include "services/audio/PcmFileWriter.h"

#include <algorithm>
#include <cmath>

#include "services/ServiceError.h"
#include "services/audio/CafFormat.h"
#include "services/audio/PeakScan.h"
#include "services/audio/SampleCodec.h"
#include "services/audio/WavFormat.h"
#include "services/events/Output.h"

namespace tolvex {

namespace {

// Runs before the file is created, so a refused format leaves the path untouched.
void checkFormats(const std::filesystem::path& path, Container container, const AudioFormat& stored,
                  const AudioFormat& processing) {
  auto reject = [&](const std::string& reason) { throw ServiceError(path.string() + ": " + reason); };
  // NaN makes both range comparisons false, so isfinite has to catch it.
  if (!std::isfinite(stored.sampleRate) || stored.sampleRate < caf::kMinSampleRate ||
      stored.sampleRate > caf::kMaxSampleRate || stored.channels == 0 || stored.channels > caf::kMaxChannels)
    reject("unsupported format " + stored.describe());
  // 44100 passes, 44100.5 is refused; a CAF file may have either.
  if (container == Container::Wav && stored.sampleRate != std::floor(stored.sampleRate))
    reject("unsupported format " + stored.describe() + " (WAV needs a whole sample rate)");
  // Writing converts sample type and layout but neither resamples nor remaps channels.
  if (processing.sampleRate != stored.sampleRate || processing.channels != stored.channels)
    reject("processing format " + processing.describe() + " differs in rate or channels from the stored format " +
           stored.describe());
}

}  // namespace

PcmFileWriter::PcmFileWriter(Container container, const std::filesystem::path& path, const AudioFormat& storedFormat,
                             const AudioFormat& processingFormat)
    : container_(container), stored_(storedFormat), processing_(processingFormat) {
  checkFormats(path, container, stored_, processing_);
  // Channel files hold CAF's own layout: interleaved.
  stored_.interleaved = true;
  // trackPeaks() reads the buffer as floats, and its figures match the file exactly only if the
  // same floats are stored. Otherwise no slot is reserved and no peak record is written.
  keepsPeaks_ = container == Container::Caf && stored_.sampleType == SampleType::Float32 &&
                processing_.sampleType == SampleType::Float32;
  if (keepsPeaks_) peaks_.resize(stored_.channels);
  const std::vector<std::byte> header =
      container == Container::Caf ? caf::makeHeader(stored_, keepsPeaks_) : wav::makeHeader(stored_);
  file_ = PosixFile::createForWriting(path);
  file_.writeAt(0, header.data(), header.size());
  // Samples start right after the header, so the header's length must not change once writing has
  // begun.
  dataStart_ = static_cast<std::int64_t>(header.size());
  if (container == Container::Caf) {
    dataSizeOffset_ = caf::dataSizeOffset(header);
    timingOffset_ = caf::timingSlotOffset(header);
  }
}

// An exception leaving a destructor would end the program, so a failed close is only logged here.
// A caller that must know about it has to call close() itself.
PcmFileWriter::~PcmFileWriter() {
  try {
    close();
  } catch (const ServiceError& error) {
    log(std::string("ERROR ") + error.what());
  }
}

void PcmFileWriter::write(const AudioBuffer& buffer) {
  if (!file_.isOpen()) throw ServiceError(file_.describeFailure("write after close"));
  if (buffer.format() != processing_)
    throw ServiceError(file_.describeFailure("buffer format " + buffer.format().describe() +
                                             " differs from the processing format " + processing_.describe()));
  const std::uint32_t frames = buffer.frameLength();
  if (frames == 0) return;
  const std::size_t bytes = static_cast<std::size_t>(frames) * stored_.bytesPerFrame();
  // Checked before anything is written, so a refused block leaves the file and the counters as
  // they were and close() can still finish the file.
  if (container_ == Container::Wav && dataBytes_ + static_cast<std::int64_t>(bytes) > wav::kMaxDataBytes)
    throw ServiceError(file_.describeFailure("file too large for WAV"));
  if (scratch_.size() < bytes) scratch_.resize(bytes);
  samples::encodeInterleaved(buffer, 0, frames, stored_.sampleType, scratch_.data());
  // The offset comes from dataBytes_, which moves on only after the write succeeds. If it throws,
  // the next block goes over the partial one, and close() cuts off what remains.
  file_.writeAt(dataStart_ + dataBytes_, scratch_.data(), bytes);
  // Must come before frames_ is advanced, since frames_ is still the number of this block's first
  // frame.
  if (keepsPeaks_) trackPeaks(buffer, frames_);
  dataBytes_ += static_cast<std::int64_t>(bytes);
  frames_ += frames;
}

// For WAV this does nothing while the file is open, so callers need not know the container.
void PcmFileWriter::writeTiming(const ChannelTiming& timing) {
  if (!file_.isOpen()) throw ServiceError(file_.describeFailure("timing record after close"));
  if (container_ != Container::Caf) return;
  // One write of a fixed-size chunk inside the first page of the file: a
  // reader sees the old record or the new one.
  const std::vector<std::byte> chunk = caf::timingChunk(timing);
  file_.writeAt(timingOffset_, chunk.data(), chunk.size());
}

// Finds each channel's largest absolute sample in the block first and looks for its position only
// if it beats the peak so far. With a peak of 0.5, a block starting at frame 4800 whose loudest
// sample is 0.75 at index 10 records {0.75, 4810}.
void PcmFileWriter::trackPeaks(const AudioBuffer& buffer, std::int64_t firstFrame) {
  const std::uint32_t frames = buffer.frameLength();
  const std::size_t stride = samples::channelStride(processing_);
  for (std::uint32_t c = 0; c < stored_.channels; ++c) {
    const auto* x = reinterpret_cast<const float*>(samples::channelStart(buffer, c, 0));
    caf::ChannelPeak& peak = peaks_[c];
    float loudest = 0.0f;
    if (stride == 1) {
      loudest = samples::maxAbs(x, frames, 0.0f);
    } else {
      for (std::uint32_t i = 0; i < frames; ++i) loudest = std::max(loudest, std::fabs(x[i * stride]));
    }
    // An equal value does not replace the peak, so the frame stays that of the first occurrence; a
    // silent channel keeps value 0 at frame 0.
    if (!(loudest > peak.value)) continue;
    // Rarely taken once a recording is under way: find where the new peak is.
    for (std::uint32_t i = 0; i < frames; ++i) {
      // Exact comparison works because loudest is itself one of these absolute values.
      if (std::fabs(x[i * stride]) == loudest) {
        peak = {loudest, firstFrame + i};
        break;
      }
    }
  }
}

void PcmFileWriter::writeSizes() {
  if (container_ == Container::Caf) {
    const auto field = caf::dataSizeField(dataBytes_);
    file_.writeAt(dataSizeOffset_, field.data(), field.size());
    // Only after the size: a record that stood while the size still said "to
    // the end of the file" would be trusted for a file that lost its end.
    if (keepsPeaks_) {
      const std::vector<std::byte> chunk = caf::peakChunk(peaks_);
      file_.writeAt(caf::kPeakSlotOffset, chunk.data(), chunk.size());
    }
    return;
  }
  std::int64_t end = dataStart_ + dataBytes_;
  // RIFF chunks start at even offsets, so an odd data length gets one zero byte after it. With 5
  // data bytes the file ends 6 bytes after dataStart_, while dataBytes_ stays 5.
  if (dataBytes_ & 1) {
    const std::byte pad{0};
    file_.writeAt(end, &pad, 1);
    ++end;
  }
  file_.truncate(end);
  for (const wav::Patch& patch : wav::sizePatches(stored_, dataBytes_, frames_)) {
    std::byte field[4];
    // Little-endian whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) field[i] = static_cast<std::byte>((patch.value >> (8 * i)) & 0xff);
    file_.writeAt(patch.offset, field, sizeof field);
  }
}

// A second call returns at once, so the destructor may follow an explicit close(). The cut comes
// before the sizes, so that the header never gives a final length while stray bytes still follow
// the data.
void PcmFileWriter::close() {
  if (!file_.isOpen()) return;
  try {
    // Drop whatever a failed last write left behind the last whole frame.
    file_.truncate(dataStart_ + dataBytes_);
    writeSizes();
  } catch (...) {
    // Takes the file out of file_ so that it is released as the exception leaves and the
    // destructor does not try to finish it again.
    PosixFile discard = std::move(file_);
    throw;
  }
  file_.close();
}

}  // namespace tolvex
