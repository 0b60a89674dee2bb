// Dating a record stream's frames from the server's raw timing snapshots,
// against a fake server: a source that captures at its rate and stands still
// while paused (a suspended output, a stall), a server that writes what the
// source captured into the stream a latency later and takes snapshots on its
// own schedule (also while the source stands still), and a reader that reads
// what arrived every so often and asks for a fresh snapshot whenever the
// clock wants one. Every dated read must be dated where the source captured it.
#include "logic/capture/StreamClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tolvex {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr double kRate = 48000.0;
constexpr std::int64_t kFrameBytes = 4;
constexpr std::int64_t kStartNs = 5'000'000 * kMs;  // some CLOCK_MONOTONIC time
constexpr std::int64_t kFragmentNs = 20 * kMs;

struct FakeServer {
  std::vector<std::pair<std::int64_t, std::int64_t>> pauses;  // [from, to): the source captures nothing
  std::int64_t sourceLatencyNs = 2 * kMs;
  std::int64_t transportNs = 1 * kMs;
  // Snapshots (by time from the start) taken while the server's render
  // thread ran this late: it had written what it should have 10 ms earlier.
  std::vector<std::int64_t> lateAtNs;
  int snapshotsTaken = 0;

  // Source time: how long the source had been capturing by t.
  std::int64_t sourceNs(std::int64_t t) const {
    std::int64_t running = t - kStartNs;
    for (const auto& [from, to] : pauses) running -= std::max<std::int64_t>(0, std::min(t, to) - from);
    return std::max<std::int64_t>(0, running);
  }
  // When byte index i was captured.
  double capturedNs(std::int64_t index) const {
    double t = static_cast<double>(kStartNs) + static_cast<double>(index / kFrameBytes) * 1e9 / kRate;
    for (const auto& [from, to] : pauses)
      if (t >= static_cast<double>(from)) t += static_cast<double>(to - from);
    return t;
  }
  // Bytes written into the stream by t: what was captured a latency before.
  std::int64_t writtenBy(std::int64_t t) const {
    return static_cast<std::int64_t>(static_cast<double>(sourceNs(t - sourceLatencyNs)) * kRate / 1e9) * kFrameBytes;
  }
  // The server's snapshot at t; its latency figure is rounded by half a
  // millisecond one way or the other.
  StreamClock::Snapshot snapshot(std::int64_t t) {
    const std::int64_t rounding = (snapshotsTaken++ % 2 == 0 ? 1 : -1) * kMs / 2;
    const bool late = std::find(lateAtNs.begin(), lateAtNs.end(), t - kStartNs) != lateAtNs.end();
    return StreamClock::Snapshot{t, writtenBy(late ? t - 10 * kMs : t), sourceLatencyNs + rounding};
  }
};

struct Schedule {
  double seconds = 20;
  std::int64_t readEveryNs = 10 * kMs;
  std::vector<std::int64_t> snapshotsAtNs;  // on the server's own schedule, from the start
};

struct Outcome {
  double worstErrorMs = 0;
  int refreshes = 0;       // times the figures went stale
  int snapshotsAsked = 0;  // snapshots the reader asked for
  int dated = 0;
};

Outcome drive(FakeServer& server, const Schedule& run) {
  StreamClock clock(kRate * kFrameBytes, kFragmentNs);
  Outcome outcome;
  StreamClock::Snapshot current = server.snapshot(kStartNs);
  std::size_t nextSnapshot = 0;
  std::int64_t readIndex = 0;
  const auto end = kStartNs + static_cast<std::int64_t>(run.seconds * 1e9);
  for (std::int64_t t = kStartNs + run.readEveryNs; t < end; t += run.readEveryNs) {
    while (nextSnapshot < run.snapshotsAtNs.size() && kStartNs + run.snapshotsAtNs[nextSnapshot] <= t)
      current = server.snapshot(kStartNs + run.snapshotsAtNs[nextSnapshot++]);
    std::int64_t now = t;
    const std::int64_t arrived = server.writtenBy(now - server.transportNs);
    if (arrived <= readIndex) continue;
    clock.arrived(now);
    auto date = clock.date(current, readIndex, arrived - readIndex, now);
    if (!date) ++outcome.refreshes;
    for (int asked = 0; !date && asked < 10; ++asked) {
      // The reader asks for a snapshot and reads once it is here.
      EXPECT_TRUE(clock.stale());
      ++outcome.snapshotsAsked;
      now += 2 * kMs;
      current = server.snapshot(now);
      clock.refreshed();
      date = clock.date(current, readIndex, server.writtenBy(now - server.transportNs) - readIndex, now);
    }
    EXPECT_TRUE(date.has_value()) << "snapshots asked for are taken as they are";
    if (!date) break;
    outcome.worstErrorMs =
        std::max(outcome.worstErrorMs, std::fabs(static_cast<double>(*date) - server.capturedNs(readIndex)) / 1e6);
    ++outcome.dated;
    readIndex = server.writtenBy(now - server.transportNs);
  }
  return outcome;
}

// libpulse's schedule: every 1.5 s once settled.
std::vector<std::int64_t> every1500ms(double seconds) {
  std::vector<std::int64_t> at;
  for (std::int64_t t = 1500 * kMs; t < static_cast<std::int64_t>(seconds * 1e9); t += 1500 * kMs) at.push_back(t);
  return at;
}

struct Case {
  const char* name;
  std::vector<std::pair<std::int64_t, std::int64_t>> pauses;  // from the start
  std::int64_t sourceLatencyNs;
  std::int64_t readEveryNs;
  int refreshes;  // the first one at the start included
  std::vector<std::int64_t> lateAtNs = {};
};

TEST(StreamClock, DatesEveryReadWhereTheSourceCapturedIt) {
  const Case cases[] = {
      {"steady stream", {}, 2 * kMs, 10 * kMs, 1},
      {"source with a long latency of its own", {}, 40 * kMs, 10 * kMs, 1},
      {"reader waking every 50 ms", {}, 2 * kMs, 50 * kMs, 1},
      // A snapshot at 4.5 s, taken while the output stood still, then the
      // stream resumes: the first data after the quiet spell is not dated by it.
      {"output suspended for 10 s", {{2000 * kMs, 12000 * kMs}}, 2 * kMs, 10 * kMs, 2},
      // Too short for the quiet spell to show, but the snapshot at 3 s saw the
      // source standing still for 58 ms: the delivery check catches it.
      {"60 ms stall around a snapshot", {{2998 * kMs, 3058 * kMs}}, 2 * kMs, 10 * kMs, 2},
      // Outvoted by the snapshots around it; too small for the delivery check.
      {"one snapshot 10 ms late", {}, 2 * kMs, 10 * kMs, 1, {6000 * kMs}},
      {"two late snapshots apart", {}, 2 * kMs, 10 * kMs, 1, {6000 * kMs, 12000 * kMs}},
      // The stream resumes at 12 s and is first read at 12.010 s; the first
      // snapshot asked for then (at 12.012 s) comes from a late server
      // thread. The gap measured there must not take its error for good.
      {"the first snapshot after a suspension late", {{2000 * kMs, 12000 * kMs}}, 2 * kMs, 10 * kMs, 2, {12012 * kMs}},
      {"the first snapshot at the start late", {}, 2 * kMs, 10 * kMs, 1, {12 * kMs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.sourceLatencyNs = c.sourceLatencyNs;
    server.lateAtNs = c.lateAtNs;
    for (const auto& [from, to] : c.pauses) server.pauses.emplace_back(kStartNs + from, kStartNs + to);
    Schedule run;
    run.readEveryNs = c.readEveryNs;
    run.snapshotsAtNs = every1500ms(run.seconds);
    const Outcome outcome = drive(server, run);
    EXPECT_GT(outcome.dated, 100);
    EXPECT_LE(outcome.worstErrorMs, 1.0);
    EXPECT_EQ(outcome.refreshes, c.refreshes);
    EXPECT_EQ(outcome.snapshotsAsked, c.refreshes * static_cast<int>(StreamClock::kFreshSnapshots));
  }
}

TEST(StreamClock, ForgetsItsFiguresWhenTheStreamIsSuspendedOrMoved) {
  FakeServer server;
  StreamClock clock(kRate * kFrameBytes, kFragmentNs);
  std::int64_t now = kStartNs + 1000 * kMs;
  const std::int64_t held = 4800;
  // Three snapshots asked for, 2 ms apart, then a read is dated.
  const auto refresh = [&] {
    std::optional<std::int64_t> date;
    for (std::size_t asked = 0; asked < StreamClock::kFreshSnapshots; ++asked) {
      EXPECT_FALSE(date) << "dated after " << asked << " fresh snapshots";
      now += 2 * kMs;
      const auto snapshot = server.snapshot(now);
      clock.refreshed();
      date = clock.date(snapshot, snapshot.writeIndex - held, held, now);
      if (date) {
        EXPECT_NEAR(static_cast<double>(*date), server.capturedNs(snapshot.writeIndex - held), 1.0 * kMs);
      }
    }
    return date.has_value();
  };

  EXPECT_TRUE(clock.stale()) << "nothing is dated before a snapshot was asked for";
  const auto first = server.snapshot(now);
  EXPECT_FALSE(clock.date(first, first.writeIndex - held, held, now));
  ASSERT_TRUE(refresh());
  EXPECT_FALSE(clock.stale());

  clock.invalidate();
  EXPECT_FALSE(clock.date(first, first.writeIndex - held, held, now));
  ASSERT_TRUE(refresh());
}

}  // namespace
}  // namespace tolvex
