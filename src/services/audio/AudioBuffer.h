// SPDX-License-Identifier: MIT
#pragma once
// A PCM buffer of a fixed format and capacity, zero-filled when made.
// Non-interleaved formats hold one plane per channel; interleaved formats hold
// one plane with the channels' samples side by side.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "services/audio/AudioFormat.h"

namespace tolvex {

class AudioBuffer {
 public:
  // Nothing when the format is unusable (no channels, rate not above 0) or the
  // storage cannot be had.
  static std::unique_ptr<AudioBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Clamped to the capacity.
  void setFrameLength(std::uint32_t frames) { frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_; }

  std::size_t planeCount() const { return planes_.size(); }
  std::byte* plane(std::size_t index) { return planes_[index].data(); }
  const std::byte* plane(std::size_t index) const { return planes_[index].data(); }

  // One float array per channel for 32-bit float non-interleaved buffers;
  // nullptr for any other format.
  float* const* floatChannelData() { return floatChannels_.empty() ? nullptr : floatChannels_.data(); }
  const float* const* floatChannelData() const { return floatChannels_.empty() ? nullptr : floatChannels_.data(); }

 private:
  AudioBuffer() = default;
  AudioFormat format_{};
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  std::vector<std::vector<std::byte>> planes_;
  std::vector<float*> floatChannels_;
};

}  // namespace tolvex
