// SPDX-License-Identifier: MIT
// The timeline of a channel file against a fake device: a clock of its own
// (fast, slow, exact), timestamps with jitter, and the ways a stream loses
// frames. Each block's place in the file, read through the timing figures the
// tracker keeps, must be the time the device captured it.
#include "logic/capture/ChannelTimeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logic/mixdown/TimelinePlan.h"

namespace tolvex {
namespace {

constexpr double kRate = 48000.0;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kDeviceStartNs = 7'300'000'000'000;  // some CLOCK_MONOTONIC time

// xorshift32: deterministic noise in [-1, 1).
struct Noise {
  std::uint32_t state = 0x9e3779b9u;
  double next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<double>(state) / 2147483648.0 - 1.0;
  }
};

// Something that happens to the stream before a block.
struct Incident {
  double atSeconds;
  enum Kind { Lose, Hole, Restart } kind;
  std::int64_t lostNs;  // Restart: negative = the new stream repeats that much
  std::optional<GapCause> announced;
};

struct Scenario {
  const char* name;
  double seconds = 60;
  double clockRatio = 1.0;  // device frames per file-rate frame: 1.001 runs 0.1 % fast
  std::int64_t blockFrames = 960;
  double jitterMs = 2.0;  // uniform timing noise on every block, +-
  std::function<std::int64_t(std::int64_t block)> spikeNs = [](std::int64_t) { return 0; };
  std::vector<Incident> incidents = {};
  bool timestamps = true;
  double quietSeconds = 0.15;  // after an incident, blocks not judged
};

struct Outcome {
  std::int64_t silence = 0;
  std::int64_t skipped = 0;
  std::vector<std::string> logLines;
  std::optional<ChannelTiming> timing;
  // Largest distance between where a block's first frame lies by the final
  // figures (as the merge reads them) and when the device captured it,
  // outside the short confirmation windows after incidents.
  double worstErrorMs = 0;
  std::int64_t framesLanded = 0;
};

// Runs a device through the tracker the way a channel writer does: silence,
// then the block without its skipped frames.
Outcome run(const Scenario& s) {
  ChannelTimeline timeline("microphone", kRate);
  Noise noise;
  const double deviceRate = kRate * s.clockRatio;
  double deviceNs = static_cast<double>(kDeviceStartNs);  // capture time of the next frame
  struct Landed {
    std::int64_t position;
    double trueNs;
    bool judged;
  };
  std::vector<Landed> landed;
  Outcome out;
  std::size_t next = 0;
  double quietUntil = 0;  // no judging inside a confirmation window after an incident
  for (std::int64_t b = 0; deviceNs - kDeviceStartNs < s.seconds * 1e9; ++b) {
    const double elapsed = (deviceNs - kDeviceStartNs) / 1e9;
    while (next < s.incidents.size() && s.incidents[next].atSeconds <= elapsed) {
      const Incident& incident = s.incidents[next++];
      if (incident.announced) timeline.expectGap(*incident.announced);
      if (incident.kind == Incident::Hole) {
        const std::int64_t frames = std::llround(incident.lostNs * kRate / 1e9);
        const auto step = timeline.hole(frames);
        out.silence += step.silenceFrames;
        if (step.logLine) out.logLines.push_back(*step.logLine);
      }
      deviceNs += static_cast<double>(incident.lostNs);
      quietUntil = (deviceNs - kDeviceStartNs) / 1e9 + s.quietSeconds;
    }
    const double jitter = s.jitterMs * kMs * noise.next() + static_cast<double>(s.spikeNs(b));
    std::optional<std::int64_t> stamp;
    if (s.timestamps) stamp = std::llround(deviceNs + jitter);
    const auto step = timeline.block(s.blockFrames, stamp);
    out.silence += step.silenceFrames;
    out.skipped += step.skipFrames;
    if (step.logLine) out.logLines.push_back(*step.logLine);
    const std::int64_t position = timeline.position() - (s.blockFrames - step.skipFrames);
    const bool judged = (deviceNs - kDeviceStartNs) / 1e9 > quietUntil && step.skipFrames == 0;
    landed.push_back({position, deviceNs + static_cast<double>(step.skipFrames) * 1e9 / deviceRate, judged});
    out.framesLanded += s.blockFrames - step.skipFrames;
    deviceNs += static_cast<double>(s.blockFrames) * 1e9 / deviceRate;
  }
  out.timing = timeline.timing();
  if (!out.timing) return out;
  // How the merge reads the file: the measured rate when it is off by more
  // than the tolerance, the file's own otherwise.
  const ChannelPlacement placement =
      planTimeline(ChannelClock{kRate, out.timing}, ChannelClock{kRate, std::nullopt}, 16000.0).mic;
  for (const Landed& l : landed) {
    if (!l.judged) continue;
    const double placedNs = static_cast<double>(out.timing->startNs) + l.position * 1e9 / placement.inputRate;
    out.worstErrorMs = std::max(out.worstErrorMs, std::fabs(placedNs - l.trueNs) / kMs);
  }
  return out;
}

std::int64_t framesOf(double ms) { return std::llround(ms * kRate / 1000.0); }

bool anyLineHas(const Outcome& out, const std::string& text) {
  return std::any_of(out.logLines.begin(), out.logLines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(ChannelTimeline, ClocksAndJitterNeverInsertSilence) {
  struct Case {
    Scenario scenario;
    double worstMs;
  };
  // Spikes: one late block in 40 by up to 15 ms, one early in 70 by 8 ms,
  // like a loaded machine's scheduling.
  const auto spikes = [](std::int64_t b) -> std::int64_t {
    if (b % 40 == 17) return (5 + b % 11) * kMs;
    if (b % 70 == 33) return -8 * kMs;
    return 0;
  };
  const Case cases[] = {
      {{.name = "exact clock, 2 ms jitter"}, 1.0},
      {{.name = "0.1 % fast", .clockRatio = 1.001}, 1.0},
      {{.name = "0.1 % slow", .clockRatio = 0.999}, 1.0},
      {{.name = "10 ppm fast", .clockRatio = 1.00001}, 1.0},
      {{.name = "scheduling spikes", .clockRatio = 1.0005, .spikeNs = spikes}, 1.0},
      {{.name = "tiny blocks, 3 ms jitter", .seconds = 20, .blockFrames = 64, .jitterMs = 3.0}, 1.0},
      {{.name = "large blocks", .blockFrames = 4096, .jitterMs = 1.0}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario.name);
    const Outcome out = run(c.scenario);
    EXPECT_EQ(out.silence, 0);
    EXPECT_EQ(out.skipped, 0);
    EXPECT_TRUE(out.logLines.empty()) << out.logLines.front();
    EXPECT_LE(out.worstErrorMs, c.worstMs);
    ASSERT_TRUE(out.timing);
    EXPECT_NEAR(static_cast<double>(out.timing->startNs - kDeviceStartNs) / kMs, 0.0, 0.5);
  }
}

TEST(ChannelTimeline, MeasuresTheRateTheDeviceClockRuns) {
  struct Case {
    double clockRatio;
    bool corrected;  // beyond the merge's 20 ppm tolerance
  };
  for (const Case c : {Case{1.001, true}, Case{0.999, true}, Case{1.0001, true}, Case{1.00001, false},
                       Case{0.99999, false}, Case{1.0, false}}) {
    SCOPED_TRACE(c.clockRatio);
    const Outcome out = run({.name = "rate", .seconds = 120, .clockRatio = c.clockRatio, .jitterMs = 3.0});
    ASSERT_TRUE(out.timing);
    ASSERT_GT(out.timing->measuredRate, 0);
    EXPECT_NEAR(out.timing->measuredRate / (kRate * c.clockRatio) - 1.0, 0.0, 2e-6);
    EXPECT_GT(out.timing->measuredOverNs, 115'000 * kMs);
    const ChannelPlacement placement =
        planTimeline(ChannelClock{kRate, out.timing}, ChannelClock{kRate, std::nullopt}, 16000.0).mic;
    EXPECT_EQ(placement.inputRate != kRate, c.corrected);
  }
}

// A gap is filled by what the first block after it says; when that block's
// capture time is a few milliseconds off, the stretch after the gap sits that
// much off the one before. The rate is measured within each stretch, so the
// step never reads as a clock running fast or slow (over a short recording it
// would otherwise pass for thousands of ppm, and the merge would resample
// the whole channel by it).
TEST(ChannelTimeline, AGapFilledAFewMillisecondsOffDoesNotTiltTheRate) {
  for (const std::int64_t offNs : {6 * kMs, -6 * kMs}) {
    SCOPED_TRACE(offNs);
    // Block 150 is the first after the gap at 3 s.
    const auto firstAfterGapOff = [offNs](std::int64_t b) { return b == 150 ? offNs : 0; };
    const Outcome out = run({.name = "gap off",
                             .seconds = 8,
                             .jitterMs = 0.3,
                             .spikeNs = firstAfterGapOff,
                             .incidents = {{3.0, Incident::Lose, 1500 * kMs, GapCause::DeviceChange}}});
    ASSERT_TRUE(out.timing);
    ASSERT_GT(out.timing->measuredRate, 0);
    EXPECT_NEAR((out.timing->measuredRate / kRate - 1.0) * 1e6, 0.0, 50.0);
    EXPECT_NEAR(static_cast<double>(out.timing->startNs - kDeviceStartNs) / kMs, 0.0, 0.5);
  }
}

TEST(ChannelTimeline, LostFramesBecomeSilenceOfTheirLength) {
  struct Case {
    Scenario scenario;
    std::int64_t silenceFrames;
    std::int64_t toleranceFrames;
    const char* logged;  // nullptr: no line
  };
  const Case cases[] = {
      {{.name = "reported hole", .incidents = {{10.0, Incident::Hole, 100 * kMs, std::nullopt}}},
       framesOf(100),
       0,
       "Gap in microphone audio at 10.0"},
      {{.name = "overflow", .incidents = {{20.0, Incident::Lose, 250 * kMs, GapCause::Overflow}}},
       framesOf(250),
       framesOf(2),
       "ms of silence inserted (overflow"},
      {{.name = "idle output delivers nothing for 10 s",
        .incidents = {{15.0, Incident::Lose, 10'000 * kMs, std::nullopt}}},
       framesOf(10'000),
       framesOf(2),
       "(no audio delivered)"},
      {{.name = "device change", .incidents = {{5.0, Incident::Lose, 420 * kMs, GapCause::DeviceChange}}},
       framesOf(420),
       framesOf(2),
       "(device change)"},
      // Too short to be filled at once: confirmed over the blocks after it,
      // and still put down to the device change.
      {{.name = "short device change", .incidents = {{5.0, Incident::Lose, 24 * kMs, GapCause::DeviceChange}}},
       framesOf(24),
       framesOf(2),
       "(device change)"},
      {{.name = "server restart",
        .clockRatio = 0.999,
        .incidents = {{30.0, Incident::Lose, 3'000 * kMs, GapCause::ServerRestart}}},
       std::llround(3.0 * kRate * 0.999),
       framesOf(2),
       "(sound server restart)"},
      {{.name = "gap under the log threshold", .incidents = {{8.0, Incident::Lose, 12 * kMs, std::nullopt}}},
       framesOf(12),
       framesOf(2),
       nullptr},
      {{.name = "several gaps",
        .clockRatio = 1.001,
        .incidents = {{3.0, Incident::Lose, 40 * kMs, std::nullopt},
                      {9.0, Incident::Hole, 60 * kMs, std::nullopt},
                      {14.0, Incident::Lose, 5'000 * kMs, GapCause::OutputSwitch}}},
       std::llround(5.04 * kRate * 1.001) + framesOf(60),
       framesOf(4),
       "(output switch)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario.name);
    const Outcome out = run(c.scenario);
    EXPECT_NEAR(static_cast<double>(out.silence), static_cast<double>(c.silenceFrames),
                static_cast<double>(c.toleranceFrames));
    EXPECT_LE(out.worstErrorMs, 2.5);
    if (c.logged) {
      EXPECT_TRUE(anyLineHas(out, c.logged)) << (out.logLines.empty() ? "no log line" : out.logLines.front());
    } else {
      EXPECT_TRUE(out.logLines.empty()) << out.logLines.front();
    }
  }
}

// Losses too short to tell from jitter one by one look like a slow clock:
// the measured rate takes them in, so the channel still never drifts off.
TEST(ChannelTimeline, SmallRegularLossesNeverShiftTheChannel) {
  Scenario s{.name = "1 ms lost every 2 s", .seconds = 60};
  for (double at = 2.0; at < 60.0; at += 2.0) s.incidents.push_back({at, Incident::Lose, 1 * kMs, std::nullopt});
  const Outcome out = run(s);
  EXPECT_LE(out.worstErrorMs, 2.5);
  EXPECT_TRUE(out.logLines.empty());
}

// On a busy machine the server's timing figures can date a channel a few ms
// late for seconds (until fresh ones outvote them): the lag goes away again,
// and silence inserted for it would stay, moving the channel for good.
TEST(ChannelTimeline, CaptureTimesAFewMillisecondsLateForSecondsInsertNothing) {
  for (const std::int64_t lateNs : {std::int64_t{3 * kMs}, std::int64_t{4'500'000}}) {
    SCOPED_TRACE(lateNs);
    // Blocks 200 to 349: three seconds from 4 s on.
    const auto late = [lateNs](std::int64_t b) { return b >= 200 && b < 350 ? lateNs : 0; };
    const Outcome out = run({.name = "late figures", .seconds = 12, .jitterMs = 0.3, .spikeNs = late});
    EXPECT_EQ(out.silence, 0);
    EXPECT_TRUE(out.logLines.empty());
  }
}

TEST(ChannelTimeline, ARestartedStreamThatRepeatsAudioLeavesTheRepeatOut) {
  // A restart, or a stream whose clock stepped back (more audio than time);
  // blocks are 20 ms, so 24 ms leaves a rest under the noise threshold after
  // the first block.
  for (const GapCause cause : {GapCause::OutputSwitch, GapCause::ClockStep}) {
    for (const int overlapMs : {30, 24}) {
      SCOPED_TRACE(std::string(gapCauseText(cause)) + ", " + std::to_string(overlapMs) + " ms");
      const Outcome out = run({.name = "overlap", .incidents = {{6.0, Incident::Restart, -overlapMs * kMs, cause}}});
      EXPECT_NEAR(static_cast<double>(out.skipped), static_cast<double>(framesOf(overlapMs)),
                  static_cast<double>(framesOf(2)));
      EXPECT_EQ(out.silence, 0);
      EXPECT_TRUE(anyLineHas(out, "Overlap in microphone audio at 6.0")) << out.logLines.size();
      EXPECT_TRUE(anyLineHas(out, gapCauseText(cause)));
      EXPECT_LE(out.worstErrorMs, 2.5);
    }
  }

  // Without a restart announced, early blocks are never cut: audio is kept.
  const Outcome kept = run({.name = "unannounced", .incidents = {{6.0, Incident::Restart, -30 * kMs, std::nullopt}}});
  EXPECT_EQ(kept.skipped, 0);
}

// A restart's gap or overlap is real however short, and a fill is only as
// exact as the block after the gap: the blocks that follow place the new
// stretch by their median, so a few ms left by one block's figures go.
TEST(ChannelTimeline, ARestartOrAFillIsPlacedByTheBlocksAfterIt) {
  struct Case {
    Scenario scenario;
    double shiftMs;  // silence inserted less frames left out
  };
  // Blocks are 20 ms: block 250 is the first at 5 s, 750 the first after 10 s
  // of nothing from 15 s on.
  const auto firstAfterGap = [](std::int64_t offNs) {
    return [offNs](std::int64_t b) { return b == 750 ? offNs : 0; };
  };
  const auto restart = [](std::int64_t lostNs, GapCause cause) {
    return std::vector<Incident>{{5.0, Incident::Restart, lostNs, cause}};
  };
  const std::vector<Incident> tenSecondsOfNothing = {{15.0, Incident::Lose, 10'000 * kMs, std::nullopt}};
  const Case cases[] = {
      {{.name = "device change 3.75 ms after the old stream",
        .jitterMs = 0.5,
        .incidents = restart(3'750'000, GapCause::DeviceChange),
        .quietSeconds = 0.8},
       3.75},
      {{.name = "output switch repeating 3 ms",
        .jitterMs = 0.5,
        .incidents = restart(-3 * kMs, GapCause::OutputSwitch),
        .quietSeconds = 0.8},
       -3},
      {{.name = "restart without a gap", .incidents = restart(0, GapCause::ServerRestart), .quietSeconds = 0.8}, 0},
      {{.name = "first block after 10 s of nothing 3 ms late",
        .jitterMs = 0.5,
        .spikeNs = firstAfterGap(3 * kMs),
        .incidents = tenSecondsOfNothing,
        .quietSeconds = 0.8},
       10'000},
      {{.name = "first block after 10 s of nothing 3 ms early",
        .jitterMs = 0.5,
        .spikeNs = firstAfterGap(-3 * kMs),
        .incidents = tenSecondsOfNothing,
        .quietSeconds = 0.8},
       10'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario.name);
    const Outcome out = run(c.scenario);
    EXPECT_NEAR(static_cast<double>(out.silence - out.skipped), static_cast<double>(framesOf(c.shiftMs)),
                static_cast<double>(framesOf(0.6)));
    EXPECT_LE(out.worstErrorMs, 1.2);
  }
}

// The file begins when the recording was asked for: a stream that took a
// while to come up gets silence for it, so the WAV runs as long as the
// recording did; a first frame from before the request, or from another clock,
// gets none.
TEST(ChannelTimeline, TheFileBeginsWhenTheRecordingWasAskedFor) {
  struct Case {
    const char* name;
    std::int64_t askedBeforeNs;  // before the first frame's capture
    std::int64_t silenceFrames;
    bool logged;
  };
  const Case cases[] = {
      {"stream up 35 ms after the request", 35 * kMs, framesOf(35), true},
      {"stream up 4 ms after the request", 4 * kMs, framesOf(4), false},
      {"first frame from before the request", -3 * kMs, 0, false},
      {"first frame on another clock", 3'600'000 * kMs, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelTimeline timeline("system", kRate);
    const std::int64_t askedNs = kDeviceStartNs - c.askedBeforeNs;
    timeline.beginsAt(askedNs);
    const auto step = timeline.block(960, kDeviceStartNs);
    EXPECT_EQ(step.silenceFrames, c.silenceFrames);
    EXPECT_EQ(step.logLine.has_value(), c.logged);
    if (step.logLine) {
      EXPECT_NE(step.logLine->find("(the stream was still starting)"), std::string::npos);
    }
    for (int b = 1; b < 100; ++b) timeline.block(960, kDeviceStartNs + b * 20 * kMs);
    ASSERT_TRUE(timeline.timing());
    const std::int64_t expectedStartNs = c.silenceFrames > 0 ? askedNs : kDeviceStartNs;
    EXPECT_NEAR(static_cast<double>(timeline.timing()->startNs - expectedStartNs) / kMs, 0.0, 0.05);
  }
}

TEST(ChannelTimeline, WithoutCaptureTimesOnlyReportedHolesCount) {
  const Outcome out =
      run({.name = "no timestamps",
           .incidents = {{4.0, Incident::Hole, 50 * kMs, std::nullopt}, {8.0, Incident::Lose, 500 * kMs, std::nullopt}},
           .timestamps = false});
  EXPECT_EQ(out.silence, framesOf(50));
  EXPECT_FALSE(out.timing);
}

TEST(ChannelTimeline, TimingFiguresAreWorthWritingOncePerSecond) {
  ChannelTimeline timeline("system audio", kRate);
  EXPECT_FALSE(timeline.timing());
  int writes = 0;
  std::int64_t ns = kDeviceStartNs;
  for (int b = 0; b < 500; ++b) {  // 10 s in blocks of 20 ms
    const auto step = timeline.block(960, ns);
    if (b == 0) {
      EXPECT_TRUE(step.timingChanged) << "the start is known at the first block";
    }
    writes += step.timingChanged;
    ns += 20 * kMs;
  }
  EXPECT_GE(writes, 9);
  EXPECT_LE(writes, 12);
  ASSERT_TRUE(timeline.timing());
  EXPECT_NEAR(static_cast<double>(timeline.timing()->startNs - kDeviceStartNs), 0.0, 1000.0);
  EXPECT_NEAR(timeline.timing()->measuredRate, kRate, 1e-3);
}

}  // namespace
}  // namespace tolvex
