// SPDX-License-Identifier: MIT
#include "services/audio/SndfileReader.h"

#include <algorithm>

#include "services/ServiceError.h"
#include "services/audio/CafFormat.h"
#include "services/audio/SampleCodec.h"

namespace tolvex {

namespace {

// Reads audio through libsndfile as float, whatever the stored type, and hands it out in
// caller-sized pieces. The constructor opens the file and fixes the formats and the length; each
// read then goes through scratch_ into the caller's buffer and advances position_, so reads run
// strictly forward. The stored type found here only describes the file and doesn't affect
// decoding.
SampleType storedType(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: return SampleType::Int16;
    case SF_FORMAT_PCM_24: return SampleType::Int24;
    case SF_FORMAT_PCM_32: return SampleType::Int32;
    case SF_FORMAT_DOUBLE: return SampleType::Float64;
    default: return SampleType::Float32;  // anything else is read as float
  }
}

}  // namespace

SndfileReader::SndfileReader(const std::filesystem::path& path) : path_(path) {
  SF_INFO info{};
  file_.reset(sf_open(path.c_str(), SFM_READ, &info));
  // A failed open leaves no handle to ask, so the message comes from libsndfile's global error,
  // which a null handle selects.
  if (!file_) throw ServiceError(path.string() + ": " + sf_strerror(nullptr));
  // The sign is tested first, so the cast to unsigned only sees positive counts.
  if (info.channels <= 0 || static_cast<std::uint32_t>(info.channels) > caf::kMaxChannels || info.samplerate <= 0)
    throw ServiceError(path.string() + ": unsupported format: " + std::to_string(info.channels) + " channels at " +
                       std::to_string(info.samplerate) + " Hz");
  const auto channels = static_cast<std::uint32_t>(info.channels);
  processing_ = AudioFormat::float32(info.samplerate, channels);
  stored_ = AudioFormat{static_cast<double>(info.samplerate), channels, storedType(info.format), true};
  length_ = info.frames;
}

void SndfileReader::read(AudioBuffer& buffer, std::uint32_t frames) {
  // Only the channel count has to match; decodeInterleaved adapts to the buffer's sample type and
  // layout.
  if (buffer.format().channels != processing_.channels)
    throw ServiceError(path_.string() + ": read buffer format " + buffer.format().describe() +
                       " differs from the processing format " + processing_.describe());
  // With 1000 frames left, a request for 4096 is cut to 1000; the next call finds 0 left and
  // reports the end as an empty buffer.
  const std::int64_t wanted = std::min<std::int64_t>({frames, buffer.frameCapacity(), length_ - position_});
  if (wanted <= 0) {
    buffer.setFrameLength(0);
    return;
  }
  const auto samples = static_cast<std::size_t>(wanted) * processing_.channels;
  if (scratch_.size() < samples) scratch_.resize(samples);
  const sf_count_t got = sf_readf_float(file_.get(), scratch_.data(), wanted);
  // Zero frames can mean either the end or an error, so sf_error decides. Without an error the
  // buffer just ends up empty.
  if (got < 0 || (got == 0 && sf_error(file_.get()) != SF_ERR_NO_ERROR))
    throw ServiceError(path_.string() + ": read failed: " + sf_strerror(file_.get()));
  samples::decodeInterleaved(reinterpret_cast<const std::byte*>(scratch_.data()), SampleType::Float32,
                             processing_.channels, static_cast<std::uint32_t>(got), buffer, 0);
  buffer.setFrameLength(static_cast<std::uint32_t>(got));
  // Advances by what was delivered, not by what was asked for, so a short read leaves the rest to
  // the next call.
  position_ += got;
}

}  // namespace tolvex
