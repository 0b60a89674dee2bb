// Full-scale edges of every integer type: clamping, rounding and sign.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "services/audio/SampleCodec.h"

namespace tolvex {
namespace {

struct EdgeCase {
  SampleType type;
  float in;
  std::int64_t stored;  // the integer the sample must hold
};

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
  const EdgeCase cases[] = {
      {SampleType::Int16, 1.0f, 32767},          {SampleType::Int16, -1.0f, -32768},
      {SampleType::Int16, -inf, -32768},         {SampleType::Int16, 2.5f / 32768, 3},
      {SampleType::Int24, 1.0f, 8388607},        {SampleType::Int24, -1.0f, -8388608},
      {SampleType::Int24, -1.0f / 8388608, -1},  {SampleType::Int24, 100.0f, 8388607},
      {SampleType::Int24, std::nanf(""), 0},     {SampleType::Int32, 1.0f, 2147483647},
      {SampleType::Int32, -1.0f, -2147483647 - 1}, {SampleType::Int32, inf, 2147483647},
      {SampleType::Int32, 0.5f, 1073741824},     {SampleType::Int32, -0.25f, -536870912},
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
    EXPECT_FLOAT_EQ(back, static_cast<float>(static_cast<double>(c.stored) / scale));
  }
}

TEST(SampleCodec, BigEndianSamplesSwapInPlace) {
  std::byte data[] = {std::byte{0x12}, std::byte{0x34}, std::byte{0x56}, std::byte{0xAB}, std::byte{0xCD}, std::byte{0xEF}};
  samples::swapBytes(data, SampleType::Int24, 2);
  const std::byte expected[] = {std::byte{0x56}, std::byte{0x34}, std::byte{0x12},
                                std::byte{0xEF}, std::byte{0xCD}, std::byte{0xAB}};
  EXPECT_EQ(std::memcmp(data, expected, sizeof data), 0);
}

}  // namespace
}  // namespace tolvex
