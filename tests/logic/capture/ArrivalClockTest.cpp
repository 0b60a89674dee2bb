// Dating a record stream's frames from when they arrived, against a fake
// graph-period server: a source captures at its own clock's rate (and stands
// still while paused); once per graph period the server takes the period's
// frames and hands over every whole fragment it holds, which reaches the
// reader a little later (a varying delay). The reader keeps what arrived
// waiting until the clock dates it. Every dated read must be dated where the
// source captured it.
#include "logic/capture/ArrivalClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace tolvex {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr double kRate = 48000.0;
constexpr std::int64_t kStartNs = 5'000'000 * kMs;  // some CLOCK_MONOTONIC time

struct Graph {
  std::int64_t periodFrames = 2048;
  std::int64_t fragmentFrames = 1920;
  std::int64_t frameBytes = 4;
  double ppm = 0;  // the source's clock against the monotonic one
  // [from, to) from the start: the graph stands still (no period begins).
  std::vector<std::pair<std::int64_t, std::int64_t>> pauses = {};

  double framesPerNs() const { return kRate * (1 + ppm * 1e-6) / 1e9; }
  // When frame n was captured: periods are captured whole, so a pause moves
  // every period that would have begun after its start.
  double capturedNs(std::int64_t frame) const {
    const double periodStart = static_cast<double>(frame / periodFrames * periodFrames) / framesPerNs();
    double t = static_cast<double>(kStartNs) + static_cast<double>(frame) / framesPerNs();
    for (const auto& [from, to] : pauses)
      if (periodStart >= static_cast<double>(from)) t += static_cast<double>(to - from);
    return t;
  }
  // A reader that woke this much late, every seventh period.
  std::int64_t lateReaderNs = 5 * kMs;

  // The delay from a period's end to the reader: 0.3 to 0.86 ms, and more
  // when the reader woke late.
  std::int64_t delayNs(std::int64_t period) const {
    return 300'000 + (period * 7919 % 29) * 20'000 + (period % 7 == 0 ? lateReaderNs : 0);
  }
};

struct Outcome {
  double worstErrorMs = 0;    // of every dated read
  double worstSettledMs = 0;  // of the reads over 3 s after the figures last started over (and from settledFromNs)
  double heldMs = 0;          // the longest a read waited before it was dated
  int dated = 0;
};

// Runs the graph for the given seconds of capture; invalidations (from the
// start) are the caller's (a suspend or move seen). Each read is checked by
// its last frame: the first may have been captured before a pause, in a
// fragment the server could only finish after it, and nothing in the stream
// tells where in that fragment the pause fell.
Outcome drive(const Graph& graph, double seconds, std::vector<std::int64_t> invalidateAtNs = {},
              std::int64_t settledFromNs = 0) {
  ArrivalClock clock(kRate * static_cast<double>(graph.frameBytes),
                     static_cast<std::int64_t>(static_cast<double>(graph.fragmentFrames) / kRate * 1e9));
  Outcome outcome;
  std::int64_t sent = 0;  // frames handed over
  std::int64_t read = 0;  // frames read (dated)
  std::int64_t startedOverNs = kStartNs;
  std::int64_t lastNs = kStartNs;
  const auto periods = static_cast<std::int64_t>(seconds * kRate / static_cast<double>(graph.periodFrames));
  for (std::int64_t k = 1; k <= periods; ++k) {
    const std::int64_t captured = k * graph.periodFrames;
    const std::int64_t fragments = (captured - sent) / graph.fragmentFrames;
    if (fragments == 0) continue;
    sent += fragments * graph.fragmentFrames;
    const auto now = static_cast<std::int64_t>(graph.capturedNs(captured - 1)) + graph.delayNs(k);
    while (!invalidateAtNs.empty() && kStartNs + invalidateAtNs.front() <= now) {
      clock.invalidate();
      startedOverNs = now;
      invalidateAtNs.erase(invalidateAtNs.begin());
    }
    if (now - lastNs > 200 * kMs) startedOverNs = now;  // a pause
    lastNs = now;
    clock.arrived(now, sent * graph.frameBytes);
    const auto date = clock.date(read * graph.frameBytes);
    if (!date) continue;  // waits in the stream
    const double last = static_cast<double>(*date) + static_cast<double>(sent - 1 - read) / kRate * 1e9;
    const double errorMs = std::fabs(last - graph.capturedNs(sent - 1)) / 1e6;
    outcome.worstErrorMs = std::max(outcome.worstErrorMs, errorMs);
    if (now - startedOverNs > 3000 * kMs && now - kStartNs >= settledFromNs)
      outcome.worstSettledMs = std::max(outcome.worstSettledMs, errorMs);
    outcome.heldMs = std::max(outcome.heldMs, static_cast<double>(now - *date) / 1e6);
    ++outcome.dated;
    read = sent;
  }
  return outcome;
}

struct Case {
  const char* name;
  Graph graph;
};

TEST(ArrivalClock, DatesWhatArrivedWhereTheSourceCapturedIt) {
  const Case cases[] = {
      {"microphone: 40 ms mono fragments, 2048-frame periods", {}},
      {"system audio: 20 ms stereo fragments", {2048, 960, 8}},
      {"1024-frame periods", {1024, 1920, 4}},
      {"a fragment as long as a period", {1024, 1024, 4}},
      {"source clock 250 ppm fast", {2048, 1920, 4, 250}},
      {"source clock 250 ppm slow", {2048, 1920, 4, -250}},
      // Caught as a quiet spell: starts over, and dates after it from new arrivals.
      {"output suspended for 10 s", {2048, 1920, 4, 0, {{3000 * kMs, 13000 * kMs}}}},
      // Too short to be quiet, but the first arrival after it is far later
      // than any before.
      {"60 ms stall", {1024, 960, 8, 0, {{3000 * kMs, 3060 * kMs}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = drive(c.graph, 30);
    EXPECT_GT(outcome.dated, 300);
    EXPECT_LE(outcome.worstErrorMs, 1.5);
    // Held until settled: never much longer than that.
    EXPECT_LE(outcome.heldMs, static_cast<double>(ArrivalClock::kSettleNs) / 1e6 + 100);
  }
}

TEST(ArrivalClock, AStallHiddenInTheSpreadOfArrivalsIsFoundBeforeLong) {
  // 25 ms without capture, where a reader that wakes 30 ms late now and then
  // spreads arrivals over 70 ms: the first arrivals after it are no later
  // than some before it, so it is dated early until a late one after it
  // stands out from the last settle span.
  Graph graph;
  graph.pauses = {{3000 * kMs, 3025 * kMs}};
  graph.lateReaderNs = 30 * kMs;
  const Outcome outcome = drive(graph, 30, {}, 3025 * kMs + ArrivalClock::kSettleNs + 200 * kMs);
  EXPECT_GT(outcome.worstErrorMs, 20.0) << "dated early until found";
  EXPECT_LE(outcome.worstSettledMs, 1.5);
}

TEST(ArrivalClock, StartsOverWhenTheCallerSaysSo) {
  // An invalidation without any change to the stream: held again for a settle
  // span, then dated as exactly as before.
  const Outcome outcome = drive(Graph{}, 10, {4000 * kMs});
  EXPECT_LE(outcome.worstErrorMs, 1.5);
  EXPECT_GT(outcome.heldMs, static_cast<double>(ArrivalClock::kSettleNs) / 1e6 - 100);
  EXPECT_EQ(ArrivalClock(kRate * 4, 40 * kMs).date(0), std::nullopt) << "nothing dated before any arrival";
}

}  // namespace
}  // namespace tolvex
