// SPDX-License-Identifier: MIT
// The converter in both modes: a tone keeps its frequency and level through
// rate conversion, chunking changes nothing, the first channel is routed,
// nothing is lost between calls, and sample types convert.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "services/ServiceError.h"
#include "services/audio/Converter.h"
#include "support/SampleAccess.h"

namespace tolvex {
namespace {

using Planes = std::vector<std::vector<float>>;

// Builds sine planes, streams them through a Converter by pull or by push, and judges what comes
// out either sample by sample or by the tone's measured amplitude. pullAll and pushAll take the
// frame count from input[0] and keep just the first output channel, so the planes must be equally
// long and a test of other channels has to look at the buffer itself. A Converter keeps stream
// state between calls, so each signal gets a new one. The tone generator needs one amplitude per
// channel.
Planes tone(double rate, std::int64_t frames, std::uint32_t channels, double hz,
            const std::vector<double>& amplitudes) {
  Planes planes(channels, std::vector<float>(static_cast<std::size_t>(frames)));
  // Each channel starts at phase zero on frame 0, so channels differ only in amplitude. At 48000
  // Hz a 1000 Hz tone repeats every 48 frames and first peaks at frame 12.
  for (std::uint32_t c = 0; c < channels; ++c)
    for (std::int64_t i = 0; i < frames; ++i)
      planes[c][static_cast<std::size_t>(i)] =
          static_cast<float>(amplitudes[c] * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return planes;
}

// Amplitude of the hz component and the RMS of everything, over [from, to).
struct Measure {
  double amplitude;
  double rms;
};
// Correlates the window with a sine and a cosine of the wanted frequency. Taking the hypotenuse of
// both sums makes the result independent of phase, so a delay added by the converter doesn't lower
// it. The window must be non-empty (to > from) and span many periods, or the two sums no longer
// separate cleanly.
Measure measure(const std::vector<float>& x, double rate, double hz, std::size_t from, std::size_t to) {
  double s = 0, c = 0, sq = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    s += x[i] * std::sin(phase);
    c += x[i] * std::cos(phase);
    sq += static_cast<double>(x[i]) * x[i];
  }
  const double n = static_cast<double>(to - from);
  // For a tone of amplitude 0.5 the hypotenuse comes to about 0.25 * n, and 2 / n turns that back
  // into 0.5, while the RMS is 0.5 / sqrt(2), about 0.354. Energy at other frequencies raises the
  // RMS but hardly the amplitude.
  return {2.0 / n * std::hypot(s, c), std::sqrt(sq / n)};
}

// Runs pull() to the end, feeding chunkFrames at a time and asking for
// blockFrames per call. Records each block's size.
std::vector<float> pullAll(Converter& converter, const Planes& input, std::uint32_t chunkFrames,
                           std::uint32_t blockFrames, std::vector<std::uint32_t>* blockSizes = nullptr) {
  const AudioFormat& in = converter.inputFormat();
  // One chunk serves every source call and is overwritten by the next, so the converter must be
  // done with a chunk before it asks for another.
  auto chunk = AudioBuffer::make(in, chunkFrames);
  const auto total = static_cast<std::int64_t>(input[0].size());
  std::int64_t fed = 0;
  const Converter::Source source = [&]() -> const AudioBuffer* {
    // The last chunk is short: 480000 frames in chunks of 8192 make 58 full ones and one of 4864.
    // After that n is 0 and the source returns null, which marks the end of the input.
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(chunkFrames, total - fed));
    test::fillBuffer(*chunk, n, fed,
                     [&](std::int64_t f, std::uint32_t c) { return input[c][static_cast<std::size_t>(f)]; });
    fed += n;
    return n > 0 ? chunk.get() : nullptr;
  };
  auto block = AudioBuffer::make(converter.outputFormat(), blockFrames);
  std::vector<float> out;
  while (true) {
    // Clears the length left by the previous round, so the comparison below sees what this pull
    // set and not a stale value.
    block->setFrameLength(0);
    const std::uint32_t got = converter.pull(*block, source);
    EXPECT_EQ(got, block->frameLength());
    // Zero frames is the loop's only way out, so pull may return 0 only when the stream is
    // finished; the ended() check after the loop holds it to that.
    if (got == 0) break;
    if (blockSizes) blockSizes->push_back(got);
    for (std::uint32_t i = 0; i < got; ++i) out.push_back(static_cast<float>(test::sampleAt(*block, i, 0)));
  }
  EXPECT_TRUE(converter.ended());
  return out;
}

TEST(Converter, ToneKeepsFrequencyAndLevelThroughRateConversion) {
  struct Case {
    double inRate, outRate, hz;
  };
  // The pairs cover a whole-number ratio down (3:1) and up (1:3) and fractional ratios down
  // (441:160) and up (147:160).
  for (const Case& c :
       {Case{48000, 16000, 1000}, Case{44100, 16000, 1000}, Case{16000, 48000, 1000}, Case{44100, 48000, 3000}}) {
    SCOPED_TRACE(testing::Message() << c.inRate << " -> " << c.outRate << " Hz");
    const auto frames = static_cast<std::int64_t>(c.inRate * 2);
    Converter converter(AudioFormat::float32(c.inRate, 1), AudioFormat::float32(c.outRate, 1));
    const auto out = pullAll(converter, tone(c.inRate, frames, 1, c.hz, {0.5}), 8192, 32768);
    // The stream covers the whole input: as many output frames as the duration holds.
    EXPECT_NEAR(static_cast<double>(out.size()), 2 * c.outRate, 2);
    // Leaves out 0.1 s at each end, 1600 frames at 16 kHz, because the resampler's filter reaches
    // past the signal's edges there and the level isn't steady.
    const auto steady = static_cast<std::size_t>(c.outRate * 0.1);
    const Measure m = measure(out, c.outRate, c.hz, steady, out.size() - steady);
    EXPECT_NEAR(m.amplitude, 0.5, 0.005);
    // Nearly all the energy sits at the tone's frequency.
    EXPECT_NEAR(m.rms, 0.5 / std::numbers::sqrt2, 0.002);
  }
}

TEST(Converter, ChunkedPullEqualsOneShot) {
  const Planes input = tone(48000, 100000, 2, 440, {0.7, 0.2});
  Converter oneShot(AudioFormat::float32(48000, 2), AudioFormat::float32(16000, 1));
  // The whole input arrives in one source call, and a block of 40000 has room for the roughly
  // 33333 frames that result.
  const auto whole = pullAll(oneShot, input, 100000, 40000);
  Converter chunked(AudioFormat::float32(48000, 2), AudioFormat::float32(16000, 1));
  // 777 input frames give about 259 output frames, so a block of 1013 takes around four source
  // calls and the two kinds of boundary keep shifting against each other. State lost at either one
  // shows up as a differing sample or length.
  const auto pieces = pullAll(chunked, input, 777, 1013);
  ASSERT_EQ(pieces.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(pieces[i], whole[i], 1e-6f) << "frame " << i;
}

TEST(Converter, PullFillsEveryBlockUntilTheInputEndsThenStaysEnded) {
  // 10 s at 16 kHz through 48 kHz: four full blocks of 32768, then the rest.
  const Planes input = tone(48000, 480000, 1, 1000, {0.3});
  Converter converter(AudioFormat::float32(48000, 1), AudioFormat::float32(16000, 1));
  std::vector<std::uint32_t> sizes;
  pullAll(converter, input, 8192, 32768, &sizes);
  ASSERT_EQ(sizes.size(), 5u);
  // A full block needs 98304 input frames, which is twelve chunks, so pull has to keep calling the
  // source instead of returning after the first one.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(sizes[i], 32768u);
  // 160000 - 131072 leaves 28928 frames, give or take the resampler's rounding at the end.
  EXPECT_NEAR(sizes[4], 160000 - 4 * 32768, 2);
  auto block = AudioBuffer::make(converter.outputFormat(), 16);
  // A source that returns null would yield 0 frames as well, so only the call count tells an ended
  // converter from one that asked again.
  int calls = 0;
  EXPECT_EQ(converter.pull(*block,
                           [&]() -> const AudioBuffer* {
                             ++calls;
                             return nullptr;
                           }),
            0u);
  EXPECT_EQ(calls, 0) << "an ended stream asks for no more input";
}

TEST(Converter, EmptyInputEndsAtOnce) {
  Converter converter(AudioFormat::float32(48000, 2), AudioFormat::float32(16000, 1));
  // Planes(2) holds two empty planes, so input[0] exists with size 0. The first source call
  // returns null, and pullAll still checks that the converter reports its end.
  EXPECT_TRUE(pullAll(converter, Planes(2), 8192, 32768).empty());
}

TEST(Converter, FewerOutputChannelsTakeTheFirstChannelWithoutMixing) {
  struct Case {
    double outRate;
    std::vector<double> amplitudes;
    double expected;
  };
  // Averaging the channels would give 0.3 in all four cases, and summing them would give 0.6 where
  // the left is silent. The 48000 Hz cases repeat the check without a rate change.
  for (const Case& c : {Case{16000, {0.6, 0.0}, 0.6}, Case{16000, {0.0, 0.6}, 0.0}, Case{48000, {0.6, 0.0}, 0.6},
                        Case{48000, {0.0, 0.6}, 0.0}}) {
    SCOPED_TRACE(testing::Message() << "to " << c.outRate << " Hz, left " << c.amplitudes[0]);
    const Planes input = tone(48000, 48000, 2, 1000, c.amplitudes);
    Converter converter(AudioFormat::float32(48000, 2), AudioFormat::float32(c.outRate, 1));
    const auto out = pullAll(converter, input, 8192, 32768);
    const auto steady = static_cast<std::size_t>(c.outRate * 0.1);
    EXPECT_NEAR(measure(out, c.outRate, 1000, steady, out.size() - steady).amplitude, c.expected, 0.006);
  }
}

TEST(Converter, EqualRatesCopyTheFirstChannelExactly) {
  const Planes input = tone(48000, 5000, 3, 700, {0.9, 0.1, 0.4});
  Converter converter(AudioFormat::float32(48000, 3), AudioFormat::float32(48000, 1));
  const auto out = pullAll(converter, input, 1000, 3000);
  // Compares without a tolerance: at equal rates the samples must pass through unfiltered. Vector
  // equality also checks the length, 5000 frames delivered as blocks of 3000 and 2000.
  EXPECT_EQ(out, input[0]);
}

TEST(Converter, MonoInputFillsEveryOutputChannel) {
  const Planes input = tone(48000, 2000, 1, 500, {0.5});
  Converter converter(AudioFormat::float32(48000, 1), AudioFormat::float32(48000, 2));
  auto in = AudioBuffer::make(converter.inputFormat(), 2000);
  test::fillBuffer(*in, 2000, 0, [&](std::int64_t f, std::uint32_t) { return input[0][static_cast<std::size_t>(f)]; });
  auto out = AudioBuffer::make(converter.outputFormat(), converter.maxOutputFrames(2000));
  // Without a rate change nothing is held back, so a single push returns all 2000 frames.
  ASSERT_EQ(converter.push(*in, *out), 2000u);
  for (std::uint32_t i = 0; i < 2000; ++i) {
    ASSERT_EQ(out->floatChannelData()[0][i], input[0][i]);
    ASSERT_EQ(out->floatChannelData()[1][i], input[0][i]);
  }
}

// Pushes input in blocks of blockFrames; output buffers of outCapacity (0:
// the converter's own estimate). Returns the first channel of everything out.
std::vector<double> pushAll(Converter& converter, const Planes& input, std::uint32_t blockFrames,
                            std::uint32_t outCapacity) {
  auto in = AudioBuffer::make(converter.inputFormat(), blockFrames);
  std::vector<double> out;
  const auto total = static_cast<std::int64_t>(input[0].size());
  for (std::int64_t fed = 0; fed < total; fed += blockFrames) {
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(blockFrames, total - fed));
    test::fillBuffer(*in, n, fed,
                     [&](std::int64_t f, std::uint32_t c) { return input[c][static_cast<std::size_t>(f)]; });
    // Every push gets a new output block. With the estimate as its capacity there should be room
    // for all that is ready; a smaller capacity forces the converter to keep the surplus.
    auto block = AudioBuffer::make(converter.outputFormat(), outCapacity ? outCapacity : converter.maxOutputFrames(n));
    const std::uint32_t got = converter.push(*in, *block);
    EXPECT_EQ(got, block->frameLength());
    for (std::uint32_t i = 0; i < got; ++i) out.push_back(test::sampleAt(*block, i, 0));
  }
  // No end of input is signalled here, so frames the converter still holds are missing from the
  // result and a later push on the same converter can collect them.
  return out;
}

TEST(Converter, PushHandsOutWhatIsReadyAndKeepsTheRestForLaterCalls) {
  // A 44.1 kHz stereo device feeding a 48 kHz mono float file, in tap-sized blocks.
  const AudioFormat device = AudioFormat::float32(44100, 2);
  const AudioFormat file = AudioFormat::float32(48000, 1);
  const Planes input = tone(44100, 44100, 2, 1000, {0.4, 0.0});

  Converter roomy(device, file);
  const auto withRoom = pushAll(roomy, input, 441, 0);
  // Only the resampler's own delay may still be held back.
  EXPECT_GT(withRoom.size(), 48000u - 2000u);
  // 44100 input frames last one second, so more than 48000 output frames would mean invented
  // samples.
  EXPECT_LE(withRoom.size(), 48000u);
  std::vector<float> asFloat(withRoom.begin(), withRoom.end());
  EXPECT_NEAR(measure(asFloat, 48000, 1000, 4800, asFloat.size() - 100).amplitude, 0.4, 0.005);

  // Output buffers far too small: the same samples come out, just later.
  Converter cramped(device, file);
  // Each push of 441 frames makes about 480 frames due but has room for 100, so the 100 pushes
  // return at most 10000 and the backlog grows throughout.
  const auto withoutRoom = pushAll(cramped, input, 441, 100);
  ASSERT_LT(withoutRoom.size(), withRoom.size());
  // The cramped output must be a prefix of the roomy one: a dropped or reordered frame would shift
  // every later sample.
  for (std::size_t i = 0; i < withoutRoom.size(); ++i) ASSERT_NEAR(withoutRoom[i], withRoom[i], 1e-6) << i;
  auto drain = AudioBuffer::make(file, 60000);
  auto none = AudioBuffer::make(device, 1);
  // The pushed buffer was never filled, so the call adds no input and just collects the backlog,
  // for which 60000 frames is ample room. Equal totals show that nothing was lost or repeated.
  EXPECT_EQ(withoutRoom.size() + cramped.push(*none, *drain), withRoom.size());
}

TEST(Converter, ConvertsToIntegerAndInterleavedOutputs) {
  struct Case {
    SampleType type;
    double quantum;
  };
  const Planes input = tone(48000, 4800, 2, 1000, {0.5, -0.25});
  // The quantum is the largest error allowed per sample. For Int16 and Int24 it is half an integer
  // step, the most that rounding to nearest can cost; Float64 holds every float exactly, so it
  // gets 0.
  for (const Case& c : {Case{SampleType::Int16, 0.5 / 32768}, Case{SampleType::Int24, 0.5 / 8388608},
                        Case{SampleType::Int32, 1e-7}, Case{SampleType::Float64, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const AudioFormat output{48000, 2, c.type, true};
    Converter converter(AudioFormat::float32(48000, 2), output);
    auto in = AudioBuffer::make(converter.inputFormat(), 4800);
    test::fillBuffer(*in, 4800, 0,
                     [&](std::int64_t f, std::uint32_t ch) { return input[ch][static_cast<std::size_t>(f)]; });
    auto out = AudioBuffer::make(output, 4800);
    ASSERT_EQ(converter.push(*in, *out), 4800u);
    for (std::uint32_t ch = 0; ch < 2; ++ch)
      for (std::uint32_t i = 0; i < 4800; ++i)
        ASSERT_NEAR(test::sampleAt(*out, i, ch), input[ch][i], c.quantum + 1e-12) << i;
  }

  // Resampling into 16-bit: the tone survives at its level.
  Converter toInt16(AudioFormat::float32(48000, 2), AudioFormat{16000, 1, SampleType::Int16, true});
  const auto out = pullAll(toInt16, tone(48000, 48000, 2, 1000, {0.5, 0.0}), 4096, 4096);
  EXPECT_NEAR(measure(out, 16000, 1000, 1600, out.size() - 1600).amplitude, 0.5, 0.005);
}

TEST(Converter, AcceptsIntegerInput) {
  const AudioFormat input{48000, 1, SampleType::Int16, true};
  Converter converter(input, AudioFormat::float32(48000, 1));
  auto in = AudioBuffer::make(input, 3);
  // Gives -0.5, 0 and 0.5, which 16 bits hold exactly as -16384, 0 and 16384, so the results can
  // be compared for equality.
  test::fillBuffer(*in, 3, 0, [](std::int64_t f, std::uint32_t) { return static_cast<float>(f - 1) / 2; });
  auto out = AudioBuffer::make(converter.outputFormat(), 3);
  ASSERT_EQ(converter.push(*in, *out), 3u);
  EXPECT_EQ(out->floatChannelData()[0][0], -0.5f);
  EXPECT_EQ(out->floatChannelData()[0][1], 0.0f);
  EXPECT_EQ(out->floatChannelData()[0][2], 0.5f);
}

TEST(Converter, RejectsUnusableFormatsAndMismatchedBuffers) {
  EXPECT_THROW(Converter(AudioFormat::float32(0, 1), AudioFormat::float32(16000, 1)), ServiceError);
  EXPECT_THROW(Converter(AudioFormat::float32(48000, 0), AudioFormat::float32(16000, 1)), ServiceError);
  // NaN fails every ordered comparison, so a test for a rate of zero or less would not catch it.
  EXPECT_THROW(Converter(AudioFormat::float32(48000, 1), AudioFormat::float32(NAN, 1)), ServiceError);
  Converter converter(AudioFormat::float32(48000, 2), AudioFormat::float32(16000, 1));
  auto wrong = AudioBuffer::make(AudioFormat::float32(48000, 1), 10);
  // Gives the buffer real frames, so the exception has to come from its channel count, 1 instead
  // of 2, and not from empty input.
  wrong->setFrameLength(10);
  auto out = AudioBuffer::make(converter.outputFormat(), 10);
  EXPECT_THROW(converter.push(*wrong, *out), ServiceError);
}

}  // namespace
}  // namespace tolvex
