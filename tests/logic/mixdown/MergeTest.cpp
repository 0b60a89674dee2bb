// SPDX-License-Identifier: MIT
// The merge end to end on real files: channel files written by libsndfile,
// the merged WAV read back by libsndfile.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "logic/mixdown/AudioMerger.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using test::readPcmFile;
using test::TempDir;
using test::writeFloatFile;

// Each test writes one or two channel files into the fixture's temporary directory, runs
// AudioMerger::merge on them and judges only the returned report, the thrown error or the WAV read
// back. The inputs are synthetic waves whose value at any time can be computed, so the output is
// compared with a formula and no reference file is needed. The microphone file is expected on
// plane 0 and the system file on plane 1, at 16 kHz. Tolerances are counted in steps of one 16-bit
// sample, with full scale at 1.0.
constexpr double kLsb = 1.0 / 32768.0;

// A triangle wave of the given period and amplitude, 0 at t = 0 and rising.
double triangle(double t, double period, double amplitude) {
  // The quarter-period offset puts t = 0 at phase 0.25, where the next line gives 1 - 4 * 0.25 =
  // 0. Phase 0.5 is the positive corner and phase 0 the negative one. fmod keeps the sign of its
  // input, so t must not be negative.
  const double phase = std::fmod(t / period + 0.25, 1.0);
  return amplitude * (1.0 - 4.0 * std::abs(phase - 0.5));
}

// Seconds from t to the nearest corner of the triangle.
double distanceToCorner(double t, double period) {
  const double phase = std::fmod(t / period + 0.25, 1.0);
  // Corners lie at phase 0.5 and at the wrap between 1 and 0, so both ends of the phase range are
  // measured. With a period of 2 s, t = 0 has phase 0.25 and is 0.25 * 2 = 0.5 s from a corner.
  const double fromCorner = std::min(std::abs(phase - 0.5), std::min(phase, 1.0 - phase));
  return fromCorner * period;
}

class Merge : public ::testing::Test {
 protected:
  // Declared before the paths because members are initialised in declaration order and each path
  // is built from dir.
  TempDir dir;
  std::filesystem::path mic = dir / "m-mic.caf";
  std::filesystem::path system = dir / "m-system.caf";
  std::filesystem::path wav = dir / "m.wav";
};

// Two slow triangles of different periods, one per channel file, longer than
// several merge blocks: a dropped, repeated or shifted block, a swapped
// channel or a wrong gain each move samples far from the expected curve.
TEST_F(Merge, EachChannelLandsOnItsSideTimeAlignedAtItsGain) {
  constexpr double kMicPeriod = 2.0, kMicAmp = 0.35;  // gain 2.0
  constexpr double kSysPeriod = 1.5, kSysAmp = 0.2;   // first channel
  // The gain comes from the louder channel, 0.7 / 0.5 = 1.4, though only the first channel is
  // expected in the output. Measuring the first channel alone would give 0.7 / 0.2 = 3.5.
  constexpr double kSysOtherAmp = 0.5;                // second channel: sets the peak, gain 1.4
  writeFloatFile(mic, 48000, 1, 48000 * 10, [&](std::int64_t i, std::uint32_t) {
    return static_cast<float>(triangle(i / 48000.0, kMicPeriod, kMicAmp));
  });
  // The system file is 6 s shorter than the microphone's, which leaves a stretch where the right
  // side has no input left.
  writeFloatFile(system, 48000, 2, 48000 * 4, [&](std::int64_t i, std::uint32_t c) {
    return static_cast<float>(c == 0 ? triangle(i / 48000.0, kSysPeriod, kSysAmp)
                                     : -triangle(i / 48000.0, 0.9, kSysOtherAmp));
  });

  const auto report = AudioMerger::merge(mic, system, wav);
  EXPECT_FLOAT_EQ(report.micGain, 2.0f);
  EXPECT_FLOAT_EQ(report.systemGain, 1.4f);

  const auto out = readPcmFile(wav);
  EXPECT_EQ(out.sampleRate, 16000);
  ASSERT_EQ(out.channels, 2u);
  // The longer input sets the length: 480,000 frames at 48 kHz become 160,000 at 16 kHz.
  EXPECT_NEAR(static_cast<double>(out.frames()), 160000.0, 4.0);

  int checkedLeft = 0, checkedRight = 0, silentRight = 0;
  for (std::int64_t k = 0; k < out.frames(); ++k) {
    const double t = k / 16000.0;
    const double left = out.planes[0][k];
    const double right = out.planes[1][k];
    // Corners and file ends are rounded off by the band limit; skip them.
    if (t > 0.02 && t < 9.98 && distanceToCorner(t, kMicPeriod) > 0.02) {
      // The left curve moves about 2.9 steps per output frame (1.4 per second / 16,000), so a
      // shift of two frames already exceeds the four allowed.
      ASSERT_NEAR(left, report.micGain * triangle(t, kMicPeriod, kMicAmp), 4 * kLsb) << "left at frame " << k;
      ++checkedLeft;
    }
    if (t > 0.02 && t < 3.98 && distanceToCorner(t, kSysPeriod) > 0.02) {
      ASSERT_NEAR(right, report.systemGain * triangle(t, kSysPeriod, kSysAmp), 4 * kLsb) << "right at frame " << k;
      ++checkedRight;
    }
    if (t > 4.02) {
      // Compared exactly: past the end of the shorter file the samples must be true zeros, with no
      // resampler tail or noise.
      ASSERT_EQ(right, 0.0) << "right after the system file ended, frame " << k;
      ++silentRight;
    }
  }
  // These counts prove that the skipping above did not empty the checks. On the left, 9.96 s less
  // ten corners of 0.04 s leaves about 152,960 frames.
  EXPECT_GT(checkedLeft, 140000);
  EXPECT_GT(checkedRight, 55000);
  EXPECT_GT(silentRight, 95000);
}

TEST_F(Merge, GainFollowsEachFilesPeak) {
  // A 500 Hz sine: at both 48 kHz and 16 kHz some samples fall on its crests,
  // so the merged channel's peak is the file's peak times the gain.
  struct Case {
    float peak;
    float gain;
  };
  // 0.02 would need a gain of 35 and is capped at 20, while 0.001 sits on the floor and, like
  // silence, keeps a gain of 1.
  const Case cases[] = {{0.35f, 2.0f}, {1.0f, 0.7f}, {0.02f, 20.0f}, {0.001f, 1.0f}, {0.0f, 1.0f}};
  for (const auto& c : cases) {
    const auto sine = [&](std::int64_t i, std::uint32_t) {
      return static_cast<float>(c.peak * std::sin(2 * std::numbers::pi * 500.0 * i / 48000.0));
    };
    writeFloatFile(mic, 48000, 1, 48000, sine);
    writeFloatFile(system, 48000, 1, 48000, [](std::int64_t, std::uint32_t) { return 0.0f; });
    const auto report = AudioMerger::merge(mic, system, wav);
    EXPECT_FLOAT_EQ(report.micGain, c.gain) << c.peak;
    EXPECT_EQ(report.systemGain, 1.0f);
    const auto out = readPcmFile(wav);
    float loudest = 0;
    // Leaves out 50 ms at either end, where the sine's abrupt start and stop could overshoot the
    // steady peak.
    for (std::int64_t k = 800; k < out.frames() - 800; ++k) loudest = std::max(loudest, std::abs(out.planes[0][k]));
    EXPECT_NEAR(loudest, c.peak * c.gain, 2 * kLsb + 0.002 * c.peak * c.gain) << c.peak;
  }
}

TEST_F(Merge, EmptyChannelFilesGiveAnEmptyWav) {
  writeFloatFile(mic, 48000, 1, 0, [](std::int64_t, std::uint32_t) { return 0.0f; });
  writeFloatFile(system, 48000, 2, 0, [](std::int64_t, std::uint32_t) { return 0.0f; });
  // With no samples the peak is 0, so both gains stay at 1, and the WAV must still be a readable
  // stereo file.
  const auto report = AudioMerger::merge(mic, system, wav);
  EXPECT_EQ(report.micGain, 1.0f);
  EXPECT_EQ(report.systemGain, 1.0f);
  const auto out = readPcmFile(wav);
  EXPECT_EQ(out.frames(), 0);
  EXPECT_EQ(out.channels, 2u);
  EXPECT_EQ(out.sampleRate, 16000);
}

TEST_F(Merge, MergedFileIsSixteenBitStereoWav) {
  writeFloatFile(mic, 44100, 1, 4410, [](std::int64_t, std::uint32_t) { return 0.25f; });
  writeFloatFile(system, 48000, 2, 4800, [](std::int64_t, std::uint32_t) { return -0.25f; });
  AudioMerger::merge(mic, system, wav);
  const auto out = readPcmFile(wav);
  // The masks drop the byte-order bits, leaving the container and the sample encoding to compare.
  EXPECT_EQ(out.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(out.channels, 2u);
  EXPECT_EQ(out.sampleRate, 16000);
  EXPECT_NEAR(static_cast<double>(out.frames()), 1600.0, 2.0);
}

TEST_F(Merge, MissingChannelFileFailsBeforeAnyWavExists) {
  struct Case {
    bool micThere;
    bool systemThere;
    std::string missingName;
  };
  // With both files missing the error must name the microphone file, which fixes which failure is
  // reported first.
  const Case cases[] = {{false, true, "m-mic.caf"}, {true, false, "m-system.caf"}, {false, false, "m-mic.caf"}};
  for (const auto& c : cases) {
    // All cases share one directory, so files from the previous pass must go first. Removing a
    // path that does not exist is not an error.
    std::filesystem::remove(mic);
    std::filesystem::remove(system);
    const auto tone = [](std::int64_t i, std::uint32_t) { return 0.1f * static_cast<float>(i % 7); };
    if (c.micThere) writeFloatFile(mic, 48000, 1, 4800, tone);
    if (c.systemThere) writeFloatFile(system, 48000, 2, 4800, tone);
    try {
      AudioMerger::merge(mic, system, wav);
      ADD_FAILURE() << "merge succeeded without " << c.missingName;
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.missingName), std::string::npos) << error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(wav)) << c.missingName;
  }
}

TEST_F(Merge, UnreadableChannelFileFailsWithTheReadersText) {
  { std::ofstream(mic) << "this is not audio at all, just some text that is long enough"; }
  // A valid system file, so the failure can only come from the microphone side.
  writeFloatFile(system, 48000, 1, 4800, [](std::int64_t, std::uint32_t) { return 0.1f; });
  try {
    AudioMerger::merge(mic, system, wav);
    ADD_FAILURE() << "merge of a text file succeeded";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("m-mic.caf"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(std::filesystem::exists(wav));
}

TEST_F(Merge, ExistingWavIsReplaced) {
  { std::ofstream(wav) << std::string(100000, 'x'); }
  // The new WAV holds about 1,600 * 2 * 2 = 6,400 bytes of samples, far less than the 100,000
  // bytes already there.
  writeFloatFile(mic, 16000, 1, 1600, [](std::int64_t, std::uint32_t) { return 0.1f; });
  writeFloatFile(system, 16000, 1, 800, [](std::int64_t, std::uint32_t) { return 0.1f; });
  AudioMerger::merge(mic, system, wav);
  const auto out = readPcmFile(wav);
  EXPECT_NEAR(static_cast<double>(out.frames()), 1600.0, 2.0);
}

}  // namespace
}  // namespace tolvex
