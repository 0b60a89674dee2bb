// SPDX-License-Identifier: MIT
// Peak, speech duty, the gain rule and the per-sample helpers they rest on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "logic/RecorderError.h"
#include "logic/mixdown/AudioMerger.h"
#include "logic/mixdown/SampleMath.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using test::TempDir;
using test::writeFloatFile;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(GainRule, AimsThePeakAtTargetWithinTheCap) {
  struct Case {
    float peak;
    float gain;
  };
  const Case cases[] = {
      {0.35f, 2.0f},  {0.5f, 1.4f},    {1.0f, 0.7f},
      {0.7f, 1.0f},   {0.02f, 20.0f},  {0.035f, 20.0f},  // 0.7 / 0.02 = 35 is capped
      {0.001f, 1.0f}, {0.0005f, 1.0f}, {0.0f, 1.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(AudioMerger::gain(c.peak), c.gain) << "peak " << c.peak;
  // Just above the floor the cap applies, not the unity gain.
  EXPECT_EQ(AudioMerger::gain(std::nextafter(0.001f, 1.0f)), 20.0f);
}

TEST(Limit, ClampsToFullScaleAndTurnsNaNIntoPlusOne) {
  struct Case {
    float in;
    float out;
  };
  const Case cases[] = {{0.5f, 0.5f},   {-0.25f, -0.25f}, {1.0f, 1.0f},   {-1.0f, -1.0f}, {1.5f, 1.0f},
                        {-3.0f, -1.0f}, {kInf, 1.0f},     {-kInf, -1.0f}, {kNaN, 1.0f},   {0.0f, 0.0f}};
  for (const auto& c : cases) EXPECT_EQ(mixdown::limit(c.in), c.out) << c.in;
}

TEST(SampleMath, LaneLoopsMatchPlainLoopsAtEveryLengthAndPosition) {
  for (std::size_t n = 0; n <= 19; ++n) {
    for (std::size_t loud = 0; loud < n; ++loud) {
      std::vector<float> x(n);
      for (std::size_t i = 0; i < n; ++i) x[i] = (i % 2 ? -0.1f : 0.1f) * static_cast<float>(i % 3);
      x[loud] = -0.9f;
      if (loud + 1 < n) x[loud + 1] = kNaN;
      EXPECT_EQ(mixdown::maxAbs(x.data(), n, 0.0f), 0.9f) << n << " " << loud;

      std::vector<float> out(n, 42.0f);
      mixdown::scaleLimited(out.data(), x.data(), n, 2.0f);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], mixdown::limit(x[i] * 2.0f)) << n << " " << i;
    }
  }
  const float start = 0.5f;
  EXPECT_EQ(mixdown::maxAbs(nullptr, 0, start), start);
}

TEST(SampleMath, SixteenBitSumOfSquaresEqualsTheInOrderSumBitForBit) {
  // A second of the merged file's rate at full scale and at the smallest
  // steps, plus odd lengths for the scalar tail: the lane sum must not differ
  // from the in-order sum in a single bit, or windows at the threshold flip.
  const std::size_t lengths[] = {0, 1, 7, 9, 16000, 16003, 48000};
  std::uint32_t seed = 12345;
  for (const std::size_t n : lengths) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const int k = i % 5 == 0 ? (i % 10 == 0 ? -32768 : 32767) : static_cast<int>(seed >> 16) - 32768;
      x[i] = static_cast<float>(k) / 32768.0f;
    }
    EXPECT_EQ(mixdown::sumSquaresOf16Bit(x.data(), n), mixdown::sumSquares(x.data(), n)) << n;
    for (float& v : x) v = (v < 0.0f ? -1.0f : 1.0f) / 32768.0f;
    EXPECT_EQ(mixdown::sumSquaresOf16Bit(x.data(), n), mixdown::sumSquares(x.data(), n)) << n;
  }
}

class ChannelAnalysis : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(ChannelAnalysis, PeakCoversEveryChannelAndEveryReadBlock) {
  // The loudest sample sits in the second channel, past the first read block.
  const auto path = dir / "two.caf";
  const std::int64_t loudFrame = AudioMerger::kBlockFrames + 1234;
  writeFloatFile(path, 48000, 2, 3 * AudioMerger::kBlockFrames, [&](std::int64_t i, std::uint32_t c) {
    if (c == 1 && i == loudFrame) return -0.8125f;
    return c == 0 ? 0.25f : 0.0f;
  });
  EXPECT_EQ(AudioMerger::peak(path), 0.8125f);
}

TEST_F(ChannelAnalysis, PeakIsLimitedToOneAndIgnoresNaN) {
  struct Case {
    std::string name;
    std::vector<float> samples;
    float peak;
  };
  const std::vector<Case> cases = {
      {"negative", {0.1f, -1.5f, 0.2f}, 1.0f},
      {"positive", {0.1f, 3.0f, -0.2f}, 1.0f},
      {"infinite", {0.1f, -kInf}, 1.0f},
      {"nan", {0.3f, kNaN, -0.4f}, 0.4f},
      {"only-nan", {kNaN, kNaN}, 0.0f},
      {"silent", {0.0f, 0.0f}, 0.0f},
      {"empty", {}, 0.0f},
  };
  for (const auto& c : cases) {
    const auto path = dir / (c.name + ".caf");
    writeFloatFile(path, 16000, 1, static_cast<std::int64_t>(c.samples.size()),
                   [&](std::int64_t i, std::uint32_t) { return c.samples[static_cast<std::size_t>(i)]; });
    EXPECT_EQ(AudioMerger::peak(path), c.peak) << c.name;
  }
}

TEST_F(ChannelAnalysis, MissingFileFailsWithTheReadersError) {
  const auto path = dir / "absent.caf";
  EXPECT_THROW(AudioMerger::peak(path), std::exception);
  EXPECT_THROW(AudioMerger::speechDuty(path), std::exception);
  try {
    AudioMerger::peak(path);
  } catch (const RecorderError&) {
    ADD_FAILURE() << "the reader's own error must pass through unchanged";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("absent.caf"), std::string::npos) << error.what();
  }
}

// A file whose windows hold constant levels, one level per window, and a last
// window of lastFrames (0: a full window).
struct DutyCase {
  std::string name;
  double rate;
  std::vector<std::vector<float>> levels;  // per channel, per window
  std::int64_t lastFrames;
  std::vector<float> duty;
};

TEST_F(ChannelAnalysis, SpeechDutyCountsActiveWindowsWithAnActiveNeighbour) {
  constexpr float L = 0.3f;    // loud
  constexpr float Q = 0.001f;  // quiet
  const std::vector<DutyCase> cases = {
      {"two-of-three", 16000, {{L, L, Q}}, 0, {2.0f / 3.0f}},
      {"alternating", 16000, {{L, Q, L, Q, L, Q, L, Q, L}}, 0, {0.0f}},
      {"exactly-threshold", 16000, {{0.01f, 0.01f, Q}}, 0, {2.0f / 3.0f}},
      {"just-below-threshold", 16000, {{0.0099f, 0.0099f, Q}}, 0, {0.0f}},
      {"one-loud-window", 16000, {{1.0f}}, 0, {0.0f}},
      {"one-short-window", 16000, {{1.0f}}, 8000, {0.0f}},
      {"burst-between-quiet", 16000, {{Q, Q, L, Q, Q}}, 0, {0.0f}},
      {"two-and-a-half-seconds", 48000, {{L, L, L}}, 24000, {1.0f}},
      {"ends-active", 16000, {{Q, Q, L, L}}, 0, {0.5f}},
      {"channels-apart", 16000, {{L, L, Q, Q}, {Q, L, L, L}}, 0, {0.5f, 0.75f}},
  };
  for (const auto& c : cases) {
    const auto path = dir / (c.name + ".caf");
    const auto window = static_cast<std::int64_t>(c.rate);
    const std::size_t windows = c.levels[0].size();
    const std::int64_t frames =
        window * static_cast<std::int64_t>(windows - 1) + (c.lastFrames ? c.lastFrames : window);
    writeFloatFile(path, c.rate, static_cast<std::uint32_t>(c.levels.size()), frames,
                   [&](std::int64_t i, std::uint32_t ch) {
                     // Alternate the sign so the level is the window's RMS.
                     const float level = c.levels[ch][static_cast<std::size_t>(i / window)];
                     return i % 2 ? -level : level;
                   });
    const auto duty = AudioMerger::speechDuty(path);
    ASSERT_EQ(duty.size(), c.duty.size()) << c.name;
    for (std::size_t ch = 0; ch < duty.size(); ++ch) EXPECT_EQ(duty[ch], c.duty[ch]) << c.name << " ch " << ch;
  }
}

TEST_F(ChannelAnalysis, SpeechDutyWindowIsOneSecondOfTheFilesOwnRate) {
  // Loud in the first 16,000 frames and frames 16,000..31,999, quiet after:
  // at 16 kHz that is two active windows of four; at 48 kHz the same frames
  // fill two thirds of one window, whose RMS stays loud, but it has no
  // active neighbour.
  const std::int64_t frames = 64000;
  const auto sample = [](std::int64_t i, std::uint32_t) { return i < 32000 ? 0.5f : 0.0f; };
  writeFloatFile(dir / "16k.caf", 16000, 1, frames, sample);
  writeFloatFile(dir / "48k.caf", 48000, 1, frames, sample);
  EXPECT_EQ(AudioMerger::speechDuty(dir / "16k.caf"), std::vector<float>{0.5f});
  EXPECT_EQ(AudioMerger::speechDuty(dir / "48k.caf"), std::vector<float>{0.0f});
}

TEST_F(ChannelAnalysis, EmptyFileGivesZeroPerChannel) {
  writeFloatFile(dir / "empty.caf", 16000, 2, 0, [](std::int64_t, std::uint32_t) { return 0.0f; });
  EXPECT_EQ(AudioMerger::speechDuty(dir / "empty.caf"), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(AudioMerger::peak(dir / "empty.caf"), 0.0f);
}

}  // namespace
}  // namespace tolvex
