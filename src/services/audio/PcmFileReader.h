// SPDX-License-Identifier: MIT
#pragma once
// Reads the linear-PCM samples of a CAF or plain WAV file forward in large
// sequential reads, converting to 32-bit float. Samples already in the
// buffer's layout are read straight into it.
#include <cstdint>
#include <vector>

#include "services/audio/AudioFile.h"
#include "services/audio/PcmRegion.h"
#include "services/audio/PosixFile.h"

namespace tolvex {

class PcmFileReader final : public AudioFileReader {
 public:
  // region: where file's samples lie, as its header says.
  PcmFileReader(PosixFile file, const PcmRegion& region);

  const AudioFormat& processingFormat() const override { return processing_; }
  const AudioFormat& storedFormat() const override { return region_.format; }
  std::int64_t length() const override { return region_.frames; }
  std::int64_t framePosition() const override { return position_; }
  void read(AudioBuffer& buffer, std::uint32_t frames) override;
  std::optional<float> recordedPeak() const override;
  std::optional<ChannelTiming> timing() const override { return region_.timing; }

 private:
  PosixFile file_;
  PcmRegion region_;
  AudioFormat processing_;
  std::int64_t position_ = 0;
  std::vector<std::byte> scratch_;  // raw samples, reused between reads
};

}  // namespace tolvex
