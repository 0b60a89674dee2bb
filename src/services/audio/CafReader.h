#pragma once
// Reads our CAF channel files (and any linear-PCM CAF) forward in large
// sequential reads, converting to 32-bit float non-interleaved.
#include <cstdint>
#include <vector>

#include "services/audio/AudioFile.h"
#include "services/audio/CafFormat.h"
#include "services/audio/PosixFile.h"

namespace tolvex {

class CafReader final : public AudioFileReader {
 public:
  // file is open on a file that starts with 'caff'. Throws ServiceError.
  explicit CafReader(PosixFile file);

  const AudioFormat& processingFormat() const override { return processing_; }
  const AudioFormat& storedFormat() const override { return contents_.format; }
  std::int64_t length() const override { return contents_.frames; }
  std::int64_t framePosition() const override { return position_; }
  void read(AudioBuffer& buffer, std::uint32_t frames) override;

 private:
  PosixFile file_;
  caf::Contents contents_;
  AudioFormat processing_;
  std::int64_t position_ = 0;
  std::vector<std::byte> scratch_;  // raw samples, reused between reads
};

}  // namespace tolvex
