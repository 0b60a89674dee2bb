// SPDX-License-Identifier: MIT
#pragma once
// A linear-PCM format: rate, channel count, sample type and layout. Formats
// compare equal when they describe the same samples.
#include <cstdint>
#include <string>

namespace tolvex {

enum class SampleType : std::uint8_t { Int16, Int24, Int32, Float32, Float64 };

struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  SampleType sampleType = SampleType::Float32;
  bool interleaved = false;

  bool operator==(const AudioFormat&) const = default;

  std::uint32_t bytesPerSample() const;
  // Bytes of one frame of all channels (the same for either layout).
  std::uint32_t bytesPerFrame() const { return bytesPerSample() * channels; }
  bool isFloat32() const { return sampleType == SampleType::Float32; }

  // 32-bit float, non-interleaved: the processing format of readers and the merge.
  static AudioFormat float32(double sampleRate, std::uint32_t channels) {
    return AudioFormat{sampleRate, channels, SampleType::Float32, false};
  }

  // For log and error texts, e.g. "48000 Hz, 2 ch, float32, interleaved".
  std::string describe() const;
};

}  // namespace tolvex
