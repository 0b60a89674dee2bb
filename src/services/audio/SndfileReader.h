// SPDX-License-Identifier: MIT
#pragma once
// Reads WAV (and whatever else libsndfile knows) through libsndfile, as
// 32-bit float non-interleaved. Integer samples come back scaled like ours
// (full scale = 1.0).
#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "services/audio/AudioFile.h"

namespace tolvex {

class SndfileReader final : public AudioFileReader {
 public:
  // Throws ServiceError with libsndfile's text.
  explicit SndfileReader(const std::filesystem::path& path);

  const AudioFormat& processingFormat() const override { return processing_; }
  const AudioFormat& storedFormat() const override { return stored_; }
  std::int64_t length() const override { return length_; }
  std::int64_t framePosition() const override { return position_; }
  void read(AudioBuffer& buffer, std::uint32_t frames) override;

 private:
  struct Closer {
    void operator()(SNDFILE* file) const { sf_close(file); }
  };
  std::filesystem::path path_;
  std::unique_ptr<SNDFILE, Closer> file_;
  AudioFormat processing_;
  AudioFormat stored_;
  std::int64_t length_ = 0;
  std::int64_t position_ = 0;
  std::vector<float> scratch_;  // interleaved samples, reused between reads
};

}  // namespace tolvex
