// SPDX-License-Identifier: MIT
// Full-scale edges of every integer type: clamping, rounding and sign.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "services/audio/SampleCodec.h"

#include <vector>

namespace tolvex {
namespace {

// Pins the codec's float-to-integer conversion to exact stored values, then uses that conversion
// as the yardstick for the faster paths. The edge table goes through fromFloat, is decoded by a
// helper that doesn't rely on the codec, and comes back through toFloat. The stereo test compares
// encodeInterleaved with one-sample fromFloat calls, so its verdict is worth only as much as the
// Int16 rows of the table. Byte swapping is checked on its own, on raw bytes.
struct EdgeCase {
  SampleType type;
  float in;
  std::int64_t stored;  // the integer the sample must hold
};

// Decodes without the codec, so an error shared by fromFloat and toFloat can't cancel out. memcpy
// avoids any demand on the alignment of p. The default branch reads four bytes as a signed
// integer, so it suits Int32 and not the float types.
std::int64_t storedInteger(const std::byte* p, SampleType type) {
  switch (type) {
    case SampleType::Int16: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case SampleType::Int24: {
      std::int64_t v = static_cast<std::int64_t>(p[0]) | static_cast<std::int64_t>(p[1]) << 8 |
                       static_cast<std::int64_t>(p[2]) << 16;
      // Extends the sign by hand, as no 24-bit integer type exists: bytes FF FF FF read as
      // 16777215, which is at least 0x800000, so 16777216 comes off and -1 remains.
      return v >= 0x800000 ? v - 0x1000000 : v;
    }
    default: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

TEST(SampleCodec, IntegerEdgesClampRoundAndComeBackSigned) {
  const float inf = std::numeric_limits<float>::infinity();
  // 1.0 scales to one more than the largest integer and must clamp, while -1.0 fits exactly. The
  // 2.5 row tells rounding away from zero, which gives 3, from rounding to even, which gives 2.
  const EdgeCase cases[] = {
      {SampleType::Int16, 1.0f, 32767},
      {SampleType::Int16, -1.0f, -32768},
      {SampleType::Int16, -inf, -32768},
      {SampleType::Int16, 2.5f / 32768, 3},
      {SampleType::Int24, 1.0f, 8388607},
      {SampleType::Int24, -1.0f, -8388608},
      {SampleType::Int24, -1.0f / 8388608, -1},
      {SampleType::Int24, 100.0f, 8388607},
      {SampleType::Int24, std::nanf(""), 0},
      {SampleType::Int32, 1.0f, 2147483647},
      {SampleType::Int32, -1.0f, -2147483647 - 1},
      {SampleType::Int32, inf, 2147483647},
      {SampleType::Int32, 0.5f, 1073741824},
      {SampleType::Int32, -0.25f, -536870912},
      {SampleType::Int32, std::nanf(""), 0},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(c.type) << " input " << c.in);
    std::byte stored[4] = {};
    samples::fromFloat(&c.in, 1, c.type, stored, 1);
    EXPECT_EQ(storedInteger(stored, c.type), c.stored);
    float back = 0;
    samples::toFloat(stored, c.type, 1, 1, &back);
    const double scale = c.type == SampleType::Int16 ? 32768.0 : c.type == SampleType::Int24 ? 8388608.0 : 2147483648.0;
    // Compares with the stored integer and not with the input, since clamping and rounding may
    // have changed it: 1.0 as Int16 comes back as 32767 / 32768.
    EXPECT_FLOAT_EQ(back, static_cast<float>(static_cast<double>(c.stored) / scale));
  }
}

// Values where clamping, rounding and NaN handling can go wrong.
const float kAwkward[] = {0.0f,
                          -0.0f,
                          1.0f,
                          -1.0f,
                          1.5f,
                          -7.0f,
                          0.5f / 32768,
                          -0.5f / 32768,
                          0.49f / 32768,
                          -0.49f / 32768,
                          1.5f / 32768,
                          -2.5f / 32768,
                          32766.5f / 32768,
                          -32767.5f / 32768,
                          1000.6f / 32768,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::denorm_min(),
                          0.99999994f};

TEST(SampleCodec, StereoPathsMatchTheOneSampleConversionAtEveryLength) {
  // The merged WAV's stereo encoding and the stereo gather run blocks of
  // several frames and a scalar tail: every value, in either channel, at every
  // position and length, must come out as the one-sample conversion gives it.
  constexpr std::size_t kCount = std::size(kAwkward);
  // With 20 values this runs from 0 to 43 frames, so a block loop meets many combinations of full
  // blocks and leftover tail.
  for (std::uint32_t frames = 0; frames <= 2 * kCount + 3; ++frames) {
    // The extra frame keeps the capacity above zero when frames is 0.
    auto buffer = AudioBuffer::make(AudioFormat::float32(16000, 2), frames + 1);
    ASSERT_TRUE(buffer);
    float* left = buffer->floatChannelData()[0];
    float* right = buffer->floatChannelData()[1];
    for (std::uint32_t i = 0; i < frames; ++i) {
      // The left channel's start moves on by one value with each length, so over 20 successive
      // lengths every value visits a given position. The right channel runs through the table
      // backwards, which pairs different values within a frame.
      left[i] = kAwkward[(i + frames) % kCount];
      right[i] = kAwkward[(kCount - 1 - i % kCount)];
    }
    buffer->setFrameLength(frames);
    // The spare samples at the end hold a marker that a write beyond the last frame would destroy.
    std::vector<std::int16_t> encoded(2 * frames + 2, 0x5555);
    samples::encodeInterleaved(*buffer, 0, frames, SampleType::Int16, reinterpret_cast<std::byte*>(encoded.data()));
    for (std::uint32_t i = 0; i < frames; ++i) {
      for (std::uint32_t c = 0; c < 2; ++c) {
        const float in = c == 0 ? left[i] : right[i];
        std::int16_t one = 0;
        // Converts a single value per call, leaving no block for a multi-frame path to work on.
        samples::fromFloat(&in, 1, SampleType::Int16, reinterpret_cast<std::byte*>(&one), 1);
        ASSERT_EQ(encoded[2 * i + c], one) << "frames " << frames << " frame " << i << " channel " << c << " in " << in;
      }
    }
    EXPECT_EQ(encoded[2 * frames], 0x5555) << "wrote past the last frame";

    std::vector<float> interleaved(2 * frames), first(frames + 1, 42.0f);
    for (std::uint32_t i = 0; i < frames; ++i) {
      interleaved[2 * i] = left[i];
      interleaved[2 * i + 1] = right[i];
    }
    // Either channel, from a buffer that ends with the last frame (under
    // AddressSanitizer a read past it fails the test).
    for (std::uint32_t c = 0; c < 2; ++c) {
      samples::toFloat(reinterpret_cast<const std::byte*>(interleaved.data() + c), SampleType::Float32, 2, frames,
                       first.data());
      // Compares bits because NaN never equals itself and -0.0 equals 0.0: float equality would
      // fail on the first and miss a lost sign on the second.
      for (std::uint32_t i = 0; i < frames; ++i)
        ASSERT_EQ(std::memcmp(&first[i], c == 0 ? &left[i] : &right[i], 4), 0)
            << "frames " << frames << " frame " << i << " channel " << c;
      EXPECT_EQ(first[frames], 42.0f);
    }
  }
}

TEST(SampleCodec, BigEndianSamplesSwapInPlace) {
  std::byte data[] = {std::byte{0x12}, std::byte{0x34}, std::byte{0x56},
                      std::byte{0xAB}, std::byte{0xCD}, std::byte{0xEF}};
  // The count is in samples, not bytes. Each group of three is reversed on its own and the samples
  // keep their order; reversing all six bytes would put EF first.
  samples::swapBytes(data, SampleType::Int24, 2);
  const std::byte expected[] = {std::byte{0x56}, std::byte{0x34}, std::byte{0x12},
                                std::byte{0xEF}, std::byte{0xCD}, std::byte{0xAB}};
  EXPECT_EQ(std::memcmp(data, expected, sizeof data), 0);
}

}  // namespace
}  // namespace tolvex
