// SPDX-License-Identifier: MIT
#include "services/audio/SampleCodec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvex::samples {

// Converts samples between packed PCM bytes and float, and between interleaved and planar layouts.
// encodeInterleaved and decodeInterleaved are the buffer-level entry points: each tries a
// whole-block copy, then stereo fast paths, then works channel by channel. The channel loops use
// copyStrided when the types match, and otherwise toFloat and fromFloat, with a small float chunk
// between them when neither side can be used directly. The functions keep no state between calls.
// Loads and stores copy bytes in host order, which is why the host must be little-endian.
static_assert(std::endian::native == std::endian::little, "stored samples are little-endian like the host");

namespace {

// Powers of two, so multiplying by a scale or its reciprocal changes only the exponent and adds no
// rounding of its own for ordinary sample values.
constexpr float kScale16 = 32768.0f;
constexpr float kScale24 = 8388608.0f;
constexpr double kScale32 = 2147483648.0;

// Written as plain loops over contiguous or strided samples so that the
// contiguous case vectorises.
template <typename Load>
void decodeLoop(const std::byte* src, std::size_t stride, std::size_t bytes, std::size_t count, float* dst, Load load) {
  // With a stride of 1 the step is just the sample size, a constant once inlined, which the
  // compiler can vectorise; a run-time stride in the same loop would hide that.
  if (stride == 1) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = load(src + i * bytes);
  } else {
    for (std::size_t i = 0; i < count; ++i) dst[i] = load(src + i * stride * bytes);
  }
}

template <typename Store>
void encodeLoop(const float* src, std::size_t count, std::byte* dst, std::size_t stride, std::size_t bytes,
                Store store) {
  if (stride == 1) {
    for (std::size_t i = 0; i < count; ++i) store(src[i], dst + i * bytes);
  } else {
    for (std::size_t i = 0; i < count; ++i) store(src[i], dst + i * stride * bytes);
  }
}

// Goes through memcpy because packed sample bytes need not be aligned for T, and reading them
// through a cast pointer would be undefined.
template <typename T>
T loadAs(const std::byte* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
void storeAs(T value, std::byte* p) {
  std::memcpy(p, &value, sizeof value);
}

// Round to nearest (halves away from zero) after clamping; NaN gives 0.
inline float clampRound(float value, float low, float high) {
  // Both comparisons are false for NaN, so it passes through the clamps unchanged and is caught by
  // the self-comparison after them. It must be gone before the caller's integer cast, which is
  // undefined for NaN.
  value = value > high ? high : value;
  value = value < low ? low : value;
  value = value == value ? value : 0.0f;
  // Only half of the rounding: the caller's truncating cast finishes it. For 16 bits, 1.0 scales
  // to 32768, clamps to 32767, becomes 32767.5 and truncates to 32767; -1.0 becomes -32768.5 and
  // truncates to -32768.
  return value >= 0.0f ? value + 0.5f : value - 0.5f;
}

inline std::int16_t toInt16(float x) {
  return static_cast<std::int16_t>(clampRound(x * kScale16, -32768.0f, 32767.0f));
}

// The lowest byte comes first. Bytes FE FF FF form 0xFFFFFE00, and the arithmetic shift back by 8
// gives -2.
inline std::int32_t load24(const std::byte* p) {
  const auto b0 = static_cast<std::uint32_t>(p[0]);
  const auto b1 = static_cast<std::uint32_t>(p[1]);
  const auto b2 = static_cast<std::uint32_t>(p[2]);
  // Sign-extend by shifting the 24 bits to the top and back.
  return static_cast<std::int32_t>((b0 << 8) | (b1 << 16) | (b2 << 24)) >> 8;
}

// Keeps only the low 24 bits, so the caller must clamp first: 8388608 would be stored as 00 00 80
// and read back as -8388608.
inline void store24(std::int32_t value, std::byte* p) {
  const auto bits = static_cast<std::uint32_t>(value);
  p[0] = static_cast<std::byte>(bits & 0xff);
  p[1] = static_cast<std::byte>((bits >> 8) & 0xff);
  p[2] = static_cast<std::byte>((bits >> 16) & 0xff);
}

// Every other float (one channel of a stereo file), eight at a time so that
// the compiler turns it into shuffles. Fifteen floats hold eight of them: the
// sixteenth may lie past the end when src starts at the second channel.
void everyOtherFloat(const std::byte* src, std::size_t count, float* __restrict dst) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    float in[15];
    std::memcpy(in, src + i * 8, sizeof in);
    for (std::size_t k = 0; k < 8; ++k) dst[i + k] = in[2 * k];
  }
  // Copies just the four bytes of each wanted sample, so the last one never reaches into a
  // neighbour that may lie past the end.
  for (; i < count; ++i) std::memcpy(dst + i, src + i * 8, 4);
}

}  // namespace

void toFloat(const std::byte* src, SampleType type, std::size_t stride, std::size_t count, float* dst) {
  switch (type) {
    case SampleType::Int16:
      decodeLoop(src, stride, 2, count, dst,
                 [](const std::byte* p) { return static_cast<float>(loadAs<std::int16_t>(p)) * (1.0f / kScale16); });
      return;
    case SampleType::Int24:
      decodeLoop(src, stride, 3, count, dst,
                 [](const std::byte* p) { return static_cast<float>(load24(p)) * (1.0f / kScale24); });
      return;
    case SampleType::Int32:
      decodeLoop(src, stride, 4, count, dst, [](const std::byte* p) {
        // Scaled in double, which holds each 32-bit integer exactly, so the only rounding is the
        // final one to float's 24 significant bits.
        return static_cast<float>(static_cast<double>(loadAs<std::int32_t>(p)) * (1.0 / kScale32));
      });
      return;
    case SampleType::Float32:
      if (stride == 2) {
        everyOtherFloat(src, count, dst);
        return;
      }
      decodeLoop(src, stride, 4, count, dst, [](const std::byte* p) { return loadAs<float>(p); });
      return;
    case SampleType::Float64:
      decodeLoop(src, stride, 8, count, dst, [](const std::byte* p) { return static_cast<float>(loadAs<double>(p)); });
      return;
  }
}

void fromFloat(const float* src, std::size_t count, SampleType type, std::byte* dst, std::size_t stride) {
  switch (type) {
    case SampleType::Int16:
      encodeLoop(src, count, dst, stride, 2, [](float x, std::byte* p) { storeAs(toInt16(x), p); });
      return;
    case SampleType::Int24:
      encodeLoop(src, count, dst, stride, 3, [](float x, std::byte* p) {
        // Float still has steps of 0.5 just below 8388608, so the upper limit plus 0.5 is exactly
        // 8388607.5 and truncates to 8388607 instead of overflowing the 24 bits.
        store24(static_cast<std::int32_t>(clampRound(x * kScale24, -8388608.0f, 8388607.0f)), p);
      });
      return;
    case SampleType::Int32:
      encodeLoop(src, count, dst, stride, 4, [](float x, std::byte* p) {
        // Not clampRound, because float can't hold 2147483647: the limit would round up to
        // 2147483648, which doesn't fit the int32 cast. In double, 1.0 scales to 2147483648 and
        // clamps to 2147483647.
        double value = static_cast<double>(x) * kScale32;
        value = value > 2147483647.0 ? 2147483647.0 : value;
        value = value < -2147483648.0 ? -2147483648.0 : value;
        value = value == value ? value : 0.0;
        value = value >= 0.0 ? value + 0.5 : value - 0.5;
        value = value > 2147483647.0 ? 2147483647.0 : value;
        storeAs(static_cast<std::int32_t>(value), p);
      });
      return;
    case SampleType::Float32:
      encodeLoop(src, count, dst, stride, 4, [](float x, std::byte* p) { storeAs(x, p); });
      return;
    case SampleType::Float64:
      encodeLoop(src, count, dst, stride, 8, [](float x, std::byte* p) { storeAs(static_cast<double>(x), p); });
      return;
  }
}

void copyStrided(const std::byte* src, std::size_t srcStride, std::byte* dst, std::size_t dstStride, std::size_t count,
                 std::uint32_t bytesPerSample) {
  // Both sides are contiguous, so the run is one block. The ranges must not overlap, here or in
  // the strided copies.
  if (srcStride == 1 && dstStride == 1) {
    std::memcpy(dst, src, count * bytesPerSample);
    return;
  }
  const std::size_t srcStep = srcStride * bytesPerSample;
  const std::size_t dstStep = dstStride * bytesPerSample;
  // A constant size lets each sample's copy compile to one move instead of a
  // call to memcpy: de-interleaving a stereo file is otherwise dominated by
  // those calls.
  const auto copy = [&](auto width) {
    for (std::size_t i = 0; i < count; ++i) std::memcpy(dst + i * dstStep, src + i * srcStep, width());
  };
  // Three-byte samples take the default case, where the width is known only at run time.
  switch (bytesPerSample) {
    case 2: copy([] { return std::size_t{2}; }); return;
    case 4: copy([] { return std::size_t{4}; }); return;
    case 8: copy([] { return std::size_t{8}; }); return;
    default: copy([&] { return std::size_t{bytesPerSample}; }); return;
  }
}

// Reverses within each sample and leaves the sample order alone: 24-bit bytes 12 34 56 become 56
// 34 12.
void swapBytes(std::byte* data, SampleType type, std::size_t count) {
  const std::size_t width = AudioFormat{1, 1, type, false}.bytesPerSample();
  for (std::size_t i = 0; i < count; ++i) std::reverse(data + i * width, data + (i + 1) * width);
}

// Interleaved buffers keep all channels in plane 0, others one plane per channel. For interleaved
// 16-bit stereo, frame 3 of channel 1 starts at byte (3 * 2 + 1) * 2 = 14. Neither index is
// checked against the buffer.
std::byte* channelStart(AudioBuffer& buffer, std::uint32_t channel, std::uint32_t frame) {
  const AudioFormat& format = buffer.format();
  const std::size_t bytes = format.bytesPerSample();
  if (format.interleaved)
    return buffer.plane(0) + (static_cast<std::size_t>(frame) * format.channels + channel) * bytes;
  return buffer.plane(channel) + static_cast<std::size_t>(frame) * bytes;
}

// Casting const away only shares the address arithmetic; nothing is written, and the result is
// const again.
const std::byte* channelStart(const AudioBuffer& buffer, std::uint32_t channel, std::uint32_t frame) {
  return channelStart(const_cast<AudioBuffer&>(buffer), channel, frame);
}

namespace {
constexpr std::size_t kChunkSamples = 2048;
}

namespace {

// Two float planes into interleaved 16-bit samples: the merged WAV is written
// this way. With SSE2 (every x86-64) four frames at a time, with the exact
// clamping and rounding of clampRound: minps/maxps keep a NaN where the
// scalar compares do, it then becomes 0, and adding copysign(0.5) before
// truncating equals adding or subtracting 0.5 by sign (-0.0 gives 0 either way).
void interleaveFloat2ToInt16(const float* __restrict left, const float* __restrict right, std::uint32_t frames,
                             std::byte* dst) {
  // Shared by both loops: the scalar one picks up where the SSE2 one stops, or does all the frames
  // when SSE2 is absent.
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(kScale16);
  const __m128 high = _mm_set1_ps(32767.0f);
  const __m128 low = _mm_set1_ps(-32768.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 sign = _mm_set1_ps(-0.0f);
  const auto convert = [&](const float* x) {
    __m128 v = _mm_mul_ps(_mm_loadu_ps(x), scale);
    // Operand order matters: minps and maxps return their second operand when either is NaN, so v
    // must come second for the mask below to find the NaN and zero it.
    v = _mm_min_ps(high, v);
    v = _mm_max_ps(low, v);
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
    // Gives 0.5 the sign of v: -3.5 becomes -4.0 and truncates to -4, while -2.25 becomes -2.75
    // and truncates to -2.
    v = _mm_add_ps(v, _mm_or_ps(_mm_and_ps(v, sign), half));
    return _mm_cvttps_epi32(v);
  };
  for (; i + 8 <= frames; i += 8) {
    // Values are within 16 bits already, so the saturating packs only narrow.
    const __m128i l = _mm_packs_epi32(convert(left + i), convert(left + i + 4));
    const __m128i r = _mm_packs_epi32(convert(right + i), convert(right + i + 4));
    // Eight frames fill 32 bytes: the low halves give L0 R0 to L3 R3, the high halves L4 R4 to L7
    // R7 in the next 16.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_unpacklo_epi16(l, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4 + 16), _mm_unpackhi_epi16(l, r));
  }
#endif
  for (; i < frames; ++i) {
    const std::int16_t pair[2] = {toInt16(left[i]), toInt16(right[i])};
    std::memcpy(dst + i * 4, pair, sizeof pair);
  }
}

}  // namespace

// dst needs room for frames * channels samples of type, and first + frames must lie within the
// buffer; neither is checked here.
void encodeInterleaved(const AudioBuffer& buffer, std::uint32_t first, std::uint32_t frames, SampleType type,
                       std::byte* dst) {
  const AudioFormat& format = buffer.format();
  const std::uint32_t channels = format.channels;
  const std::uint32_t dstBytes = AudioFormat{1, 1, type, true}.bytesPerSample();
  const std::size_t srcStride = channelStride(format);
  // Same type and layout, so the frames are one contiguous block. A matching type further down
  // therefore means a planar buffer.
  if (format.sampleType == type && format.interleaved) {
    std::memcpy(dst, channelStart(buffer, 0, first), static_cast<std::size_t>(frames) * channels * dstBytes);
    return;
  }
  if (type == SampleType::Int16 && format.sampleType == SampleType::Float32 && !format.interleaved && channels == 2) {
    interleaveFloat2ToInt16(reinterpret_cast<const float*>(channelStart(buffer, 0, first)),
                            reinterpret_cast<const float*>(channelStart(buffer, 1, first)), frames, dst);
    return;
  }
  for (std::uint32_t c = 0; c < channels; ++c) {
    const std::byte* src = channelStart(buffer, c, first);
    std::byte* out = dst + static_cast<std::size_t>(c) * dstBytes;
    if (format.sampleType == type) {
      copyStrided(src, srcStride, out, channels, frames, dstBytes);
    } else if (format.sampleType == SampleType::Float32 && !format.interleaved) {
      // fromFloat reads its floats contiguously, so only planar float can be passed straight in;
      // interleaved float has to go through the chunk.
      fromFloat(reinterpret_cast<const float*>(src), frames, type, out, channels);
    } else {
      // Goes through float whatever the two types are, so Float64 to Int32 keeps only float
      // precision. The fixed chunk avoids an allocation: 5000 frames go as 2048, 2048 and 904.
      float chunk[kChunkSamples];
      const std::uint32_t srcBytes = format.bytesPerSample();
      for (std::size_t done = 0; done < frames; done += kChunkSamples) {
        const std::size_t n = std::min<std::size_t>(kChunkSamples, frames - done);
        toFloat(src + done * srcStride * srcBytes, format.sampleType, srcStride, n, chunk);
        fromFloat(chunk, n, type, out + done * channels * dstBytes, channels);
      }
    }
  }
}

namespace {

// Stereo 32-bit float into two planes, eight frames at a time so that the
// compiler turns it into shuffles: reading stereo channel files is mostly this.
void deinterleaveFloat2(const std::byte* src, std::uint32_t frames, float* __restrict left, float* __restrict right) {
  std::size_t i = 0;
  for (; i + 8 <= frames; i += 8) {
    // The local copy removes any doubt about alignment or about src overlapping the planes,
    // leaving a fixed pattern of 16 floats per pass.
    float in[16];
    std::memcpy(in, src + i * 8, sizeof in);
    for (std::size_t k = 0; k < 8; ++k) {
      left[i + k] = in[2 * k];
      right[i + k] = in[2 * k + 1];
    }
  }
  for (; i < frames; ++i) {
    std::memcpy(left + i, src + i * 8, 4);
    std::memcpy(right + i, src + i * 8 + 4, 4);
  }
}

// Stereo 16-bit samples into two float planes, eight frames at a time so
// that the compiler turns it into SIMD conversion: reading the merged WAV.
void deinterleaveInt16x2ToFloat(const std::byte* src, std::uint32_t frames, float* __restrict left,
                                float* __restrict right) {
  std::size_t i = 0;
  for (; i + 8 <= frames; i += 8) {
    std::int16_t in[16];
    std::memcpy(in, src + i * 4, sizeof in);
    for (std::size_t k = 0; k < 8; ++k) {
      // Exact, since a float holds any 16-bit integer and the scale is a power of two: -32768
      // gives -1.0 and 16384 gives 0.5.
      left[i + k] = static_cast<float>(in[2 * k]) * (1.0f / kScale16);
      right[i + k] = static_cast<float>(in[2 * k + 1]) * (1.0f / kScale16);
    }
  }
  for (; i < frames; ++i) {
    left[i] = static_cast<float>(loadAs<std::int16_t>(src + i * 4)) * (1.0f / kScale16);
    right[i] = static_cast<float>(loadAs<std::int16_t>(src + i * 4 + 2)) * (1.0f / kScale16);
  }
}

}  // namespace

// The mirror of encodeInterleaved. channels must equal the buffer's own count, since the block
// copy sizes itself by it, and the buffer must have room for frames from first on. The frame
// length is left for the caller to set.
void decodeInterleaved(const std::byte* src, SampleType type, std::uint32_t channels, std::uint32_t frames,
                       AudioBuffer& buffer, std::uint32_t first) {
  const AudioFormat& format = buffer.format();
  const std::uint32_t srcBytes = AudioFormat{1, 1, type, true}.bytesPerSample();
  const std::size_t dstStride = channelStride(format);
  if (format.sampleType == type && format.interleaved) {
    std::memcpy(channelStart(buffer, 0, first), src, static_cast<std::size_t>(frames) * channels * srcBytes);
    return;
  }
  // Needs no layout test: interleaved float buffers have already returned above, so both channels
  // are separate planes here.
  if (type == SampleType::Float32 && format.sampleType == SampleType::Float32 && channels == 2) {
    deinterleaveFloat2(src, frames, reinterpret_cast<float*>(channelStart(buffer, 0, first)),
                       reinterpret_cast<float*>(channelStart(buffer, 1, first)));
    return;
  }
  if (type == SampleType::Int16 && format.sampleType == SampleType::Float32 && !format.interleaved && channels == 2) {
    deinterleaveInt16x2ToFloat(src, frames, reinterpret_cast<float*>(channelStart(buffer, 0, first)),
                               reinterpret_cast<float*>(channelStart(buffer, 1, first)));
    return;
  }
  for (std::uint32_t c = 0; c < channels; ++c) {
    const std::byte* in = src + static_cast<std::size_t>(c) * srcBytes;
    std::byte* out = channelStart(buffer, c, first);
    if (format.sampleType == type) {
      copyStrided(in, channels, out, dstStride, frames, srcBytes);
    } else if (format.sampleType == SampleType::Float32 && !format.interleaved) {
      toFloat(in, type, channels, frames, reinterpret_cast<float*>(out));
    } else {
      // Reached for buffers that are neither of the stored type nor planar float. toFloat gathers
      // one channel into contiguous floats, and fromFloat spreads them at the buffer's own stride.
      float chunk[kChunkSamples];
      const std::uint32_t dstBytes = format.bytesPerSample();
      for (std::size_t done = 0; done < frames; done += kChunkSamples) {
        const std::size_t n = std::min<std::size_t>(kChunkSamples, frames - done);
        toFloat(in + done * channels * srcBytes, type, channels, n, chunk);
        fromFloat(chunk, n, format.sampleType, out + done * dstStride * dstBytes, dstStride);
      }
    }
  }
}

}  // namespace tolvex::samples
