// SPDX-License-Identifier: MIT
#pragma once
// Sample-type conversion between stored PCM (little-endian integers or
// floats, any layout) and 32-bit float. Floats map to integers by full-scale
// scaling (1.0 = 32768 for 16-bit), rounded to nearest and clamped to the
// type's range; NaN becomes 0. Integers map back by the same scale, so
// int -> float -> int is exact for 16 and 24 bits.
#include <cstddef>
#include <cstdint>

#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFormat.h"

namespace tolvex::samples {

// Decodes count samples of type at src, taking every stride-th sample
// (stride counted in samples), into dst.
void toFloat(const std::byte* src, SampleType type, std::size_t stride, std::size_t count, float* dst);
// Encodes count floats into samples of type at dst, every stride-th sample.
void fromFloat(const float* src, std::size_t count, SampleType type, std::byte* dst, std::size_t stride);
// Copies count samples of one type between two strides (a layout change).
void copyStrided(const std::byte* src, std::size_t srcStride, std::byte* dst, std::size_t dstStride, std::size_t count,
                 std::uint32_t bytesPerSample);
// Reverses the byte order of count samples in place (big-endian files).
void swapBytes(std::byte* data, SampleType type, std::size_t count);

// Where channel's first sample of frame lies in buffer, and the distance in
// samples between consecutive frames of that channel.
std::byte* channelStart(AudioBuffer& buffer, std::uint32_t channel, std::uint32_t frame);
const std::byte* channelStart(const AudioBuffer& buffer, std::uint32_t channel, std::uint32_t frame);
inline std::size_t channelStride(const AudioFormat& format) { return format.interleaved ? format.channels : 1; }

// Copies frames [first, first + frames) of buffer, whatever its format, into
// interleaved samples of type at dst (the same channel count).
void encodeInterleaved(const AudioBuffer& buffer, std::uint32_t first, std::uint32_t frames, SampleType type,
                       std::byte* dst);
// Decodes frames interleaved samples of type with channels channels into
// buffer, whatever its format, starting at buffer frame first.
void decodeInterleaved(const std::byte* src, SampleType type, std::uint32_t channels, std::uint32_t frames,
                       AudioBuffer& buffer, std::uint32_t first);

}  // namespace tolvex::samples
