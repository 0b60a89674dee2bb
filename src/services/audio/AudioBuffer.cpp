// SPDX-License-Identifier: MIT
#include "services/audio/AudioBuffer.h"

#include <limits>
#include <new>

namespace tolvex {

// Sizes and zero-fills the sample storage once, then points the float channel table into it, so
// the planes must not be resized afterwards.
std::unique_ptr<AudioBuffer> AudioBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  // Written as a negation so that a NaN rate is refused too.
  if (!(format.sampleRate > 0) || format.channels == 0) return nullptr;
  const std::size_t planes = format.interleaved ? 1 : format.channels;
  const std::size_t samplesPerPlane =
      static_cast<std::size_t>(frameCapacity) * (format.interleaved ? format.channels : 1);
  // Dividing keeps the test itself from overflowing; 8 bytes is the widest sample, so the byte
  // counts below cannot wrap.
  if (samplesPerPlane > std::numeric_limits<std::size_t>::max() / 8 / planes) return nullptr;
  std::unique_ptr<AudioBuffer> buffer(new (std::nothrow) AudioBuffer());
  if (!buffer) return nullptr;
  try {
    buffer->planes_.resize(planes);
    for (auto& plane : buffer->planes_) plane.resize(samplesPerPlane * format.bytesPerSample());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  buffer->format_ = format;
  buffer->frameCapacity_ = frameCapacity;
  if (format.sampleType == SampleType::Float32 && !format.interleaved) {
    for (auto& plane : buffer->planes_) buffer->floatChannels_.push_back(reinterpret_cast<float*>(plane.data()));
  }
  return buffer;
}

}  // namespace tolvex
