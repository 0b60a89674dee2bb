// SPDX-License-Identifier: MIT
// The mono resampler on real files, and on a scripted reader for read errors.
#include "logic/mixdown/MonoResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "logic/RecorderError.h"
#include "services/ServiceError.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using test::TempDir;
using test::writeFloatFile;

// Every block of the stream, asked for maxFrames at a time.
std::vector<std::vector<float>> drain(MonoResampler& resampler, std::uint32_t maxFrames) {
  // Collects the stream until next returns null, which is how the resampler reports its end. An
  // error thrown by next passes through to the caller, and the blocks gathered so far are lost
  // with it.
  std::vector<std::vector<float>> blocks;
  while (const AudioBuffer* block = resampler.next(maxFrames)) {
    EXPECT_EQ(block->format(), AudioFormat::float32(16000, 1));
    const float* samples = block->floatChannelData()[0];
    // The samples are copied out here, so the collected blocks do not depend on what the resampler
    // does with its buffer on the following call.
    blocks.emplace_back(samples, samples + block->frameLength());
    // A stream that never ended would hang the test; the cap turns that into a failed block count
    // or size instead.
    if (blocks.size() > 100000) break;
  }
  return blocks;
}

std::vector<float> joined(const std::vector<std::vector<float>>& blocks) {
  std::vector<float> all;
  for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
  return all;
}

// Amplitude of the frequency component hz in x (a single-bin DFT).
double amplitudeAt(const std::vector<float>& x, std::size_t from, std::size_t to, double hz, double rate) {
  // Correlates the range with a cosine and a sine of hz; the hypotenuse of the two sums does not
  // depend on the tone's phase. Scaled by 2 / (to - from), a sine of level 0.5 at hz gives about
  // 0.5. The range must not be empty and must lie within x, as neither is checked.
  double re = 0, im = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += x[i] * std::cos(w);
    im += x[i] * std::sin(w);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(to - from);
}

class MonoResamplerFiles : public ::testing::Test {
 protected:
  TempDir dir;
};

// Callers may rely on full blocks of maxFrames up to the last one. The expected counts follow from
// the rates: 441,000 frames at 44.1 kHz are 160,000 at 16 kHz, which is 4 blocks of 32,768 and a
// tail of 28,928.
TEST_F(MonoResamplerFiles, EveryBlockButTheLastIsFull) {
  struct Case {
    std::string name;
    double rate;
    std::int64_t frames;
    std::uint32_t maxFrames;
    std::size_t fullBlocks;
    double tailFrames;  // frames of the last, shorter block; 0 for none
  };
  const Case cases[] = {
      {"empty", 48000, 0, 32768, 0, 0},
      {"two-seconds-48k", 48000, 96000, 32768, 0, 32000},
      {"ten-seconds-16k", 16000, 160000, 32768, 4, 28928},
      {"ten-seconds-44k1", 44100, 441000, 32768, 4, 28928},
      {"small-blocks", 48000, 48000, 1000, 16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (c.name + ".caf");
    writeFloatFile(path, c.rate, 1, c.frames, [](std::int64_t i, std::uint32_t) { return 0.1f * std::sin(0.01f * i); });
    MonoResampler resampler(path, 16000);
    const auto blocks = drain(resampler, c.maxFrames);
    // A tail of 0 means the stream ends on a block boundary, or is empty, and no short or empty
    // block may follow. In "small-blocks", 48,000 input frames become 16,000, exactly 16 blocks of
    // 1,000.
    const std::size_t expectedBlocks = c.fullBlocks + (c.tailFrames > 0 ? 1 : 0);
    ASSERT_EQ(blocks.size(), expectedBlocks);
    for (std::size_t i = 0; i < c.fullBlocks; ++i) EXPECT_EQ(blocks[i].size(), c.maxFrames) << "block " << i;
    if (c.tailFrames > 0) {
      // The tail may be off by two frames, since the resampler's rounding at the end of the input
      // is not pinned down. The full blocks before it are checked exactly.
      EXPECT_NEAR(static_cast<double>(blocks.back().size()), c.tailFrames, 2.0);
    }
    EXPECT_TRUE(resampler.reachedEnd());
    // Ended for good, without touching the file again.
    std::filesystem::remove(path);
    EXPECT_EQ(resampler.next(c.maxFrames), nullptr);
    EXPECT_EQ(resampler.next(c.maxFrames), nullptr);
  }
}

TEST_F(MonoResamplerFiles, ToneKeepsItsFrequencyLevelAndTiming) {
  // 1 kHz at 0.5 for 3 s at 48 kHz, silent before 0.5 s.
  const auto path = dir / "tone.caf";
  // The phase counts from frame 0, not from the onset. At frame 24,000 the sine has made 500 whole
  // periods, so it starts from zero without a jump, and the output can be compared with the same
  // formula.
  writeFloatFile(path, 48000, 1, 144000, [](std::int64_t i, std::uint32_t) {
    return i < 24000 ? 0.0f : static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
  });
  MonoResampler resampler(path, 16000);
  const auto out = joined(drain(resampler, 4096));
  ASSERT_NEAR(static_cast<double>(out.size()), 48000.0, 2.0);
  // The measured range starts well after the onset at 8,000 and stops 1,000 frames before the end,
  // so neither edge affects the level. The two checks 100 Hz to either side show that the energy
  // sits at 1 kHz and nowhere near it.
  EXPECT_NEAR(amplitudeAt(out, 16000, 47000, 1000.0, 16000), 0.5, 0.005);
  EXPECT_LT(amplitudeAt(out, 16000, 47000, 1100.0, 16000), 0.005);
  EXPECT_LT(amplitudeAt(out, 16000, 47000, 900.0, 16000), 0.005);
  // In phase with the input: sample k at 16 kHz is input sample 3k.
  for (std::size_t k = 9000; k < 9100; ++k) {
    // This catches a delay left in by the resampler: one output frame of shift turns a 1 kHz tone
    // by 22.5 degrees, an error of up to about 0.195 at this level, far above the 0.003 allowed.
    ASSERT_NEAR(out[k], 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(k) / 16000.0), 0.003) << k;
  }
  // The onset stays at 0.5 s (8,000 frames at 16 kHz).
  for (std::size_t k = 0; k < 7900; ++k) ASSERT_LT(std::abs(out[k]), 0.002) << k;
  float onset = 0;
  // Fifty frames hold three periods of 16 frames each, so a tone that starts on time reaches its
  // peak within them. The silence check above stops 100 frames early to leave room for the
  // filter's ringing ahead of the onset.
  for (std::size_t k = 8000; k < 8050; ++k) onset = std::max(onset, std::abs(out[k]));
  EXPECT_GT(onset, 0.45f);
}

TEST_F(MonoResamplerFiles, OnlyTheFirstChannelIsUsed) {
  struct Case {
    std::string name;
    float leftLevel;
    float rightLevel;
    double expected;
  };
  // The levels tell the first channel from a mix: averaging both would give 0.4 for "tone-left",
  // 0.4 for "tone-right" and 0.45 for "both".
  const Case cases[] = {{"tone-left", 0.8f, 0.0f, 0.8}, {"tone-right", 0.0f, 0.8f, 0.0}, {"both", 0.3f, 0.6f, 0.3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (c.name + ".caf");
    writeFloatFile(path, 48000, 2, 48000, [&](std::int64_t i, std::uint32_t ch) {
      const double s = std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0);
      return static_cast<float>((ch == 0 ? c.leftLevel : c.rightLevel) * s);
    });
    MonoResampler resampler(path, 16000);
    const auto out = joined(drain(resampler, 32768));
    EXPECT_NEAR(amplitudeAt(out, 1600, 14400, 440.0, 16000), c.expected, 0.005);
  }
}

TEST_F(MonoResamplerFiles, MissingFileFailsWithTheReadersError) {
  // The RecorderError handler stands before the general one, which would otherwise also take a
  // RecorderError derived from std::exception. The error that does arrive must name the file.
  try {
    MonoResampler resampler(dir / "gone-mic.caf", 16000);
    ADD_FAILURE() << "opened a missing file";
  } catch (const RecorderError& error) {
    ADD_FAILURE() << "the reader's error was replaced: " << error.what();
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("gone-mic.caf"), std::string::npos) << error.what();
  }
}

// A reader of a silent mono file whose reads fail from the failAt-th on.
class FailingReader : public AudioFileReader {
 public:
  // The counter belongs to the test, not to the reader: the resampler takes ownership of the
  // reader, and the test still needs the number of reads afterwards. It must outlive the reader.
  FailingReader(std::int64_t length, int failAt, int* reads) : length_(length), failAt_(failAt), reads_(reads) {}
  const AudioFormat& processingFormat() const override { return format_; }
  const AudioFormat& storedFormat() const override { return format_; }
  std::int64_t length() const override { return length_; }
  std::int64_t framePosition() const override { return position_; }
  void read(AudioBuffer& buffer, std::uint32_t frames) override {
    // The count includes the failing read, so failAt 20 means 19 good reads and then an error on
    // the 20th and on each later one.
    if (++*reads_ >= failAt_) throw ServiceError("/x/fail-mic.caf: Input/output error");
    // Reads are cut to what is left of the length. At the end n is 0 and the buffer comes back
    // empty rather than with an error.
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(frames, length_ - position_));
    for (std::uint32_t i = 0; i < n; ++i) buffer.floatChannelData()[0][i] = 0.25f;
    buffer.setFrameLength(n);
    position_ += n;
  }

 private:
  AudioFormat format_ = AudioFormat::float32(48000, 1);
  std::int64_t length_;
  int failAt_;
  int* reads_;
  std::int64_t position_ = 0;
};

TEST(MonoResamplerReadError, SticksToEveryLaterCall) {
  int reads = 0;
  // Ten seconds of input whose 20th read fails: half-way, after some blocks.
  MonoResampler resampler(std::make_unique<FailingReader>(480000, 20, &reads), "fail-mic.caf", 16000);
  int blocks = 0;
  std::string firstError;
  // The failing call is counted in blocks as well, because the increment runs after the catch. One
  // good block followed by the error gives 2, which is why the check below asks for more than 1.
  for (; blocks < 100 && firstError.empty(); ++blocks) {
    try {
      ASSERT_NE(resampler.next(32768), nullptr) << "the stream ended before the failing read";
    } catch (const std::exception& error) {
      firstError = error.what();
    }
  }
  EXPECT_GT(blocks, 1) << "the failure should come after some good blocks";
  EXPECT_EQ(firstError, "/x/fail-mic.caf: Input/output error");
  const int readsAtFailure = reads;
  // The error is kept and thrown again with its own text. A null here would pass for a normal end,
  // and the caller would take half a recording for the whole.
  for (int call = 0; call < 5; ++call) {
    try {
      resampler.next(32768);
      ADD_FAILURE() << "a call after the read error succeeded";
    } catch (const RecorderError& error) {
      ADD_FAILURE() << "read error replaced by " << error.what();
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), "/x/fail-mic.caf: Input/output error");
    }
  }
  // The failing read was the last one: later calls never touch the file.
  EXPECT_EQ(reads, readsAtFailure);
  EXPECT_EQ(readsAtFailure, 20);
  // reachedEnd stays false after a failure, so a caller can tell a broken stream from a finished
  // one.
  EXPECT_FALSE(resampler.reachedEnd());
}

}  // namespace
}  // namespace tolvex
