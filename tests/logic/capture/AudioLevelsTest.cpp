// SPDX-License-Identifier: MIT
#include "logic/capture/AudioLevels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "logic/capture/RateText.h"

namespace tolvex {
namespace {

// Builds a 48 kHz float buffer whose value at frame i of channel c is sample(i, c): frame first,
// channel second. With zero frames the sample function is never called.
std::unique_ptr<AudioBuffer> block(std::uint32_t channels, std::uint32_t frames,
                                   const std::function<float(std::uint32_t, std::uint32_t)>& sample) {
  auto buffer = AudioBuffer::make(AudioFormat::float32(48000, channels), frames);
  buffer->setFrameLength(frames);
  for (std::uint32_t c = 0; c < channels; ++c)
    for (std::uint32_t i = 0; i < frames; ++i) buffer->floatChannelData()[c][i] = sample(i, c);
  return buffer;
}

struct LevelCase {
  const char* name;
  std::uint32_t channels;
  std::uint32_t frames;
  std::function<float(std::uint32_t, std::uint32_t)> sample;
  // Root of the sum of squares over channels times frames. For "half and zero", 1024 samples of
  // 0.25 spread over 2048 give 0.125, whose root is about 0.354.
  float level;
  float peakAfter;  // starting from a peak of 0.25
};

TEST(AudioLevels, LevelIsRootMeanSquareOverEveryChannelAndPeakOnlyRises) {
  const LevelCase cases[] = {
      {"silence", 2, 480, [](auto, auto) { return 0.0f; }, 0.0f, 0.25f},
      {"half and zero", 2, 1024, [](auto, std::uint32_t c) { return c == 0 ? 0.5f : 0.0f; }, std::sqrt(0.125f), 0.5f},
      {"negative loudest", 1, 100, [](std::uint32_t i, auto) { return i == 40 ? -0.9f : 0.1f; },
       std::sqrt((99 * 0.01f + 0.81f) / 100), 0.9f},
      {"quieter than peak", 1, 64, [](auto, auto) { return -0.2f; }, 0.2f, 0.25f},
      {"second channel loudest", 3, 10, [](auto, std::uint32_t c) { return c == 2 ? 0.75f : 0.0f; },
       std::sqrt(0.5625f / 3), 0.75f},
      {"one frame", 1, 1, [](auto, auto) { return 0.3f; }, 0.3f, 0.3f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = block(c.channels, c.frames, c.sample);
    // Starts over at 0.25 for each case, so blocks quieter than that must leave it alone, while a
    // sample of -0.9 must raise it to 0.9 by its magnitude.
    float peak = 0.25f;
    const auto level = measureBlock(*buffer, peak);
    ASSERT_TRUE(level.has_value());
    EXPECT_NEAR(*level, c.level, 1e-6f);
    EXPECT_FLOAT_EQ(peak, c.peakAfter);
  }
}

TEST(AudioLevels, HalfAndZeroGivesTheDocumentedFigure) {
  auto buffer = block(2, 4096, [](auto, std::uint32_t c) { return c == 0 ? 0.5f : 0.0f; });
  float peak = 0;
  EXPECT_NEAR(*measureBlock(*buffer, peak), 0.3536f, 1e-4f);
}

TEST(AudioLevels, NanIsNeverThePeak) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The NaN comes before the loudest sample on purpose. Comparisons with NaN are false, so a peak
  // that had once become NaN could not be replaced by the 0.4 that follows.
  auto buffer = block(1, 4, [&](std::uint32_t i, auto) { return i == 1 ? nan : (i == 2 ? -0.4f : 0.1f); });
  float peak = 0;
  const auto level = measureBlock(*buffer, peak);
  EXPECT_FLOAT_EQ(peak, 0.4f);
  ASSERT_TRUE(level.has_value());
  EXPECT_TRUE(std::isnan(*level));  // the NaN reaches the sum, as it would for any listener
}

TEST(AudioLevels, NoFloatDataOrNoFramesMeasuresNothing) {
  // Has 16 frames, so only the sample type can be the reason that nothing is measured.
  auto ints = AudioBuffer::make(AudioFormat{48000, 1, SampleType::Int16, true}, 16);
  ints->setFrameLength(16);
  float peak = 0.5f;
  EXPECT_FALSE(measureBlock(*ints, peak).has_value());
  auto empty = block(2, 0, [](auto, auto) { return 1.0f; });
  EXPECT_FALSE(measureBlock(*empty, peak).has_value());
  // Neither refused block may touch the caller's peak.
  EXPECT_FLOAT_EQ(peak, 0.5f);
}

TEST(AudioLevels, AtomicPeakFollowsThePlainOne) {
  // The loud block is measured first: its 0.9 must outlast a block that reaches only 0.1.
  auto loud = block(1, 8, [](std::uint32_t i, auto) { return i == 3 ? -0.9f : 0.0f; });
  auto quiet = block(1, 8, [](auto, auto) { return 0.1f; });
  std::atomic<float> peak{0.0f};
  measureBlock(*loud, peak);
  measureBlock(*quiet, peak);
  EXPECT_FLOAT_EQ(peak.load(), 0.9f);
}

TEST(RateText, AlwaysHasADigitAfterThePoint) {
  EXPECT_EQ(rateText(48000.0), "48000.0");
  EXPECT_EQ(rateText(44100.0), "44100.0");
  // A real fraction is kept as it is; the whole rates get ".0".
  EXPECT_EQ(rateText(22050.5), "22050.5");
  EXPECT_EQ(rateText(8000.0), "8000.0");
}

}  // namespace
}  // namespace tolvex
