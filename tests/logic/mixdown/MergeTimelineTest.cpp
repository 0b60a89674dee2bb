// SPDX-License-Identifier: MIT
// The merge lays channel files on one timeline by their timing records:
// the later channel is padded at its start, a clock that ran fast or slow is
// resampled from its measured rate, and files without records (or within the
// drift tolerance) merge exactly as they always did.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

#include "logic/capture/ChannelTimeline.h"
#include "logic/mixdown/AudioMerger.h"
#include "logic/mixdown/Salvage.h"
#include "logic/mixdown/TimelinePlan.h"
#include "services/audio/AudioFile.h"
#include "support/EventPipe.h"
#include "support/SampleAccess.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using test::TempDir;

constexpr std::int64_t kStartNs = 9'100'000'000'000;

std::vector<char> bytesOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A channel file of seconds at rate whose clock really ran at rate * ratio,
// with a click at each of clickSeconds (true time since start), and its
// timing record when given. Left open when keepOpen (a recorder that was
// killed: the file holds everything written so far).
std::unique_ptr<AudioFileWriter> writeClicks(const std::filesystem::path& path, double rate, double ratio,
                                             double seconds, const std::vector<double>& clickSeconds,
                                             std::optional<ChannelTiming> timing, bool keepOpen = false) {
  const double trueRate = rate * ratio;
  std::vector<std::int64_t> clickFrames;
  for (double t : clickSeconds) clickFrames.push_back(std::llround(t * trueRate));
  const auto frames = static_cast<std::int64_t>(seconds * trueRate);
  const AudioFormat format{rate, 1, SampleType::Float32, true};
  auto writer = test::writeBlocks(
      path, format, AudioFormat::float32(rate, 1), frames,
      [&](std::int64_t f, std::uint32_t) {
        for (std::int64_t c : clickFrames)
          if (f == c) return 0.7f;
        return 0.0f;
      },
      4800);
  if (timing) writer->writeTiming(*timing);
  if (!keepOpen) writer->close();
  return writer;
}

// Seconds into the merged channel where the loudest sample near expected lies.
double clickAt(const test::PcmFile& wav, std::uint32_t channel, double expected) {
  const auto from = static_cast<std::int64_t>(std::max(0.0, (expected - 0.2) * 16000));
  const auto to = std::min<std::int64_t>(wav.frames(), static_cast<std::int64_t>((expected + 0.2) * 16000));
  std::int64_t best = from;
  for (std::int64_t k = from; k < to; ++k)
    if (std::fabs(wav.planes[channel][k]) > std::fabs(wav.planes[channel][best])) best = k;
  return static_cast<double>(best) / 16000.0;
}

TEST(TimelinePlan, PadsTheLaterChannelAndCorrectsClocksBeyondTheTolerance) {
  struct Case {
    const char* name;
    std::optional<ChannelTiming> mic, system;
    std::int64_t micLead, systemLead;
    double micRate, systemRate;
  };
  const ChannelTiming at0{kStartNs, 0, 0};
  const ChannelTiming at250{kStartNs + 250'000'000, 0, 0};
  const ChannelTiming fast{kStartNs, 48048.0, 60'000'000'000};
  const ChannelTiming close{kStartNs + 31'250, 44100.0 * (1 + 19e-6), 60'000'000'000};
  const ChannelTiming stale{kStartNs + 7 * 3600 * 1'000'000'000LL, 0, 0};
  // 300 ppm measured over 25 s: within what the capture times' noise allows.
  const ChannelTiming shortFast{kStartNs, 48000 * (1 + 300e-6), 25'000'000'000};
  const Case cases[] = {
      {"no records", std::nullopt, std::nullopt, 0, 0, 48000, 44100},
      {"system later", at0, at250, 0, 4000, 48000, 44100},
      {"mic later", at250, at0, 4000, 0, 48000, 44100},
      {"one record only: no padding", at250, std::nullopt, 0, 0, 48000, 44100},
      {"fast mic clock", fast, at250, 0, 4000, 48048, 44100},
      {"within 20 ppm, half a frame later", at0, close, 0, 1, 48000, 44100},
      {"starts hours apart", at0, stale, 0, 0, 48000, 44100},
      {"a short measurement is not trusted", shortFast, at0, 0, 0, 48000, 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimelinePlan plan = planTimeline({48000, c.mic}, {44100, c.system}, 16000);
    EXPECT_EQ(plan.mic.leadFrames, c.micLead);
    EXPECT_EQ(plan.system.leadFrames, c.systemLead);
    EXPECT_EQ(plan.mic.inputRate, c.micRate);
    EXPECT_EQ(plan.system.inputRate, c.systemRate);
  }
}

class MergeTimeline : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path mic = dir / "m-mic.caf";
  std::filesystem::path system = dir / "m-system.caf";
  std::filesystem::path wav = dir / "m.wav";
};

// The system channel started 250 ms after the mic and the mic's clock ran
// 0.1 % fast: a sound that reached both at once lands on the same frame.
TEST_F(MergeTimeline, ClicksCapturedTogetherLandTogether) {
  const std::vector<double> clicks = {0.5, 4.0, 9.5};
  struct Case {
    const char* name;
    double micRatio;
    std::int64_t systemStartNs;
  };
  for (const Case c : {Case{"system later, fast mic", 1.001, kStartNs + 250'000'000},
                       Case{"mic later, slow mic", 0.999, kStartNs - 120'000'000}}) {
    SCOPED_TRACE(c.name);
    const double micSeconds = 10.0, systemSeconds = 10.0 - (c.systemStartNs - kStartNs) / 1e9;
    std::vector<double> systemClicks;
    for (double t : clicks) systemClicks.push_back(t - (c.systemStartNs - kStartNs) / 1e9);
    writeClicks(mic, 48000, c.micRatio, micSeconds, clicks,
                ChannelTiming{kStartNs, 48000 * c.micRatio, 100'000'000'000});
    writeClicks(system, 48000, 1.0, systemSeconds, systemClicks,
                ChannelTiming{c.systemStartNs, 48000.0, 100'000'000'000});
    AudioMerger::merge(mic, system, wav);
    const test::PcmFile out = test::readPcmFile(wav);
    const double origin = std::min<double>(0.0, (c.systemStartNs - kStartNs) / 1e9);
    for (double t : clicks) {
      SCOPED_TRACE(t);
      EXPECT_NEAR(clickAt(out, 0, t - origin), t - origin, 0.0005);
      EXPECT_NEAR(clickAt(out, 1, t - origin), t - origin, 0.0005);
    }
  }
}

// Within the tolerance, or with a record on one side only, the merge is the
// one files without records get, to the byte.
TEST_F(MergeTimeline, FilesWithoutUsableFiguresMergeAsBefore) {
  const std::vector<double> clicks = {1.0, 3.0};
  writeClicks(mic, 48000, 1.0, 5, clicks, std::nullopt);
  writeClicks(system, 44100, 1.0, 4, clicks, std::nullopt);
  AudioMerger::merge(mic, system, wav);
  const std::vector<char> plain = bytesOf(wav);

  const ChannelTiming within{kStartNs, 48000 * (1 + 15e-6), 5'000'000'000};
  writeClicks(mic, 48000, 1.0, 5, clicks, within);
  writeClicks(system, 44100, 1.0, 4, clicks, std::nullopt);
  AudioMerger::merge(mic, system, wav);
  EXPECT_EQ(bytesOf(wav), plain) << "a record on one side only, within 20 ppm";

  writeClicks(mic, 48000, 1.0, 5, clicks, within);
  writeClicks(system, 44100, 1.0, 4, clicks, ChannelTiming{kStartNs, 44100 * (1 - 19e-6), 5'000'000'000});
  AudioMerger::merge(mic, system, wav);
  EXPECT_EQ(bytesOf(wav), plain) << "both within 20 ppm, same start";
}

// The echo canceller finds the echo's delay between the channels as the
// merge lays them out: a system channel that started 30 ms after the
// microphone does not make an echo 2 ms late look 32 ms late (the canceller
// would then wait for a reference that came before the echo).
TEST_F(MergeTimeline, EchoCancellationSeesTheChannelsOnTheTimeline) {
  constexpr double kRate = 16000.0;
  constexpr std::int64_t kLateFrames = 480;  // the system channel's start: 30 ms
  constexpr std::int64_t kEchoFrames = 32;   // the echo: 2 ms after the far end
  constexpr std::int64_t kFrames = 10 * 16000;
  // The far end: speech-like bursts, 1 s on, 1 s off, on the timeline.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> far(kFrames + kLateFrames);
  float state = 0.0f, previous = 0.0f;
  for (std::size_t i = 0; i < far.size(); ++i) {
    state = 0.7f * state + noise(random);
    far[i] = (i / 16000) % 2 == 0 ? state - previous : 0.0f;
    previous = state;
  }
  const AudioFormat format{kRate, 1, SampleType::Float32, true};
  const auto timelineAt = [&](std::int64_t i) { return i >= 0 ? far[static_cast<std::size_t>(i)] : 0.0f; };
  test::writeBlocks(
      mic, format, AudioFormat::float32(kRate, 1), kFrames,
      [&](std::int64_t f, std::uint32_t) { return 0.25f * timelineAt(f - kEchoFrames); }, 1600)
      ->writeTiming(ChannelTiming{kStartNs, 0, 0});
  test::writeBlocks(
      system, format, AudioFormat::float32(kRate, 1), kFrames - kLateFrames,
      [&](std::int64_t f, std::uint32_t) { return timelineAt(f + kLateFrames); }, 1600)
      ->writeTiming(ChannelTiming{kStartNs + 30'000'000, 0, 0});

  const MergeReport report = AudioMerger::merge(mic, system, wav, MergeOptions{.echoCancel = true});
  ASSERT_TRUE(report.echoReductionDb);
  EXPECT_GE(*report.echoReductionDb, 20.0);
}

// What a killed recorder leaves (files never closed: no peak record, data
// size unknown, the latest timing figures) merges like the stop would have.
TEST_F(MergeTimeline, SalvageOfAKilledRecordingAlignsLikeTheStop) {
  const std::vector<double> clicks = {0.3, 2.0, 5.5};
  const ChannelTiming micTiming{kStartNs, 48000 * 1.0008, 100'000'000'000};
  const ChannelTiming systemTiming{kStartNs + 180'000'000, 48000, 100'000'000'000};
  std::vector<double> systemClicks;
  for (double t : clicks) systemClicks.push_back(t - 0.18);
  auto micWriter = writeClicks(mic, 48000, 1.0008, 6, clicks, micTiming, true);
  auto systemWriter = writeClicks(system, 48000, 1.0, 5.82, systemClicks, systemTiming, true);
  TempDir killed;
  std::filesystem::copy_file(mic, killed / "k-mic.caf");
  std::filesystem::copy_file(system, killed / "k-system.caf");
  micWriter->close();
  systemWriter->close();
  AudioMerger::merge(mic, system, wav);

  test::EventPipe events;
  salvage(Layout{killed.path(), "k"}, nullptr);
  ASSERT_TRUE(events.readLine(std::chrono::seconds(10)));
  EXPECT_EQ(bytesOf(killed / "k.wav"), bytesOf(wav));
  const test::PcmFile out = test::readPcmFile(killed / "k.wav");
  for (double t : clicks) {
    EXPECT_NEAR(clickAt(out, 0, t), t, 0.0005);
    EXPECT_NEAR(clickAt(out, 1, t), t, 0.0005);
  }
}

// A microphone whose clock runs 0.1 % fast for a whole hour (3.6 s of
// drift), its figures measured by the tracker from jittered capture times,
// ends within 5 ms of the system channel after the merge. The files run at
// 1 kHz so that an hour stays small.
TEST_F(MergeTimeline, AnHourOfAFastClockEndsAlignedWithTheOther) {
  constexpr double kRate = 1000.0, kRatio = 1.001, kSeconds = 3600.0;
  constexpr std::int64_t kBlock = 20;
  ChannelTimeline timeline("microphone", kRate);
  std::uint32_t noise = 12345;
  double ns = static_cast<double>(kStartNs);
  while (ns - kStartNs < kSeconds * 1e9) {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    const double jitter = (static_cast<double>(noise) / 2147483648.0 - 1.0) * 2e6;
    const auto step = timeline.block(kBlock, std::llround(ns + jitter));
    ASSERT_EQ(step.silenceFrames, 0);
    ns += kBlock * 1e9 / (kRate * kRatio);
  }
  const std::optional<ChannelTiming> micTiming = timeline.timing();
  ASSERT_TRUE(micTiming);
  ASSERT_GT(micTiming->measuredRate, 0);

  const std::vector<double> clicks = {10.0, 1800.0, 3590.0};
  writeClicks(mic, kRate, kRatio, kSeconds, clicks, micTiming);
  writeClicks(system, kRate, 1.0, kSeconds, clicks, ChannelTiming{kStartNs, 0, 0});
  AudioMerger::merge(mic, system, wav);

  // Only the stretches around the clicks are read back.
  SF_INFO info{};
  SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  for (double t : clicks) {
    SCOPED_TRACE(t);
    const auto first = static_cast<sf_count_t>((t - 0.2) * 16000);
    std::vector<float> frames(2 * 6400);
    ASSERT_EQ(sf_seek(file, first, SEEK_SET), first);
    ASSERT_EQ(sf_readf_float(file, frames.data(), 6400), 6400);
    double loudest[2] = {0, 0};
    sf_count_t where[2] = {0, 0};
    for (sf_count_t k = 0; k < 6400; ++k)
      for (int c = 0; c < 2; ++c)
        if (std::fabs(frames[2 * k + c]) > loudest[c]) {
          loudest[c] = std::fabs(frames[2 * k + c]);
          where[c] = first + k;
        }
    EXPECT_NEAR(static_cast<double>(where[0] - where[1]) / 16000.0, 0.0, 0.005) << "mic against system";
    EXPECT_NEAR(static_cast<double>(where[1]) / 16000.0, t, 0.001);
  }
  sf_close(file);
}

}  // namespace
}  // namespace tolvex
