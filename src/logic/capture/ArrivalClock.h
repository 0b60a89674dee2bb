// SPDX-License-Identifier: MIT
#pragma once
// Dates the frames of a record stream from when they arrived, for a sound
// server whose timing snapshots are too coarse to place audio by (PipeWire's
// pulse server moves them in whole graph periods and reports no source delay).
//
// The server hands audio over once per graph period, in fragments: bytes up
// to index E that arrive at time T were all captured by T, so T - E / rate is
// never earlier than the time byte 0 was captured, plus the server's own
// delay. Arrivals come late by a varying amount (where a fragment ends within
// a period, scheduling), never early, so the lowest of them is the stream's
// origin; fragments and periods of different lengths bring a fragment's end
// onto a period's end every so often (with 40 ms fragments and 2048-frame
// periods at 48 kHz, every 0.64 s), and that arrival is exact. The estimate
// may rise slowly between such arrivals (kRiseRate), so a device clock a
// little slower than the monotonic one is followed, not taken for a gap.
//
// Nothing is dated until the stream has arrived for kSettleNs: before that the
// lowest arrival may still be a fragment late, and a gap measured from it
// would be that much too long, for good. The caller keeps the audio waiting
// in the stream meanwhile. Figures start over after a quiet spell (more than
// two steps and kQuietNs without data), when the caller saw the stream
// suspended, resumed or moved, and when an arrival comes more than kMaxLagNs
// later than any of the last settle span (the stream stood still, or frames
// were lost before they reached us).
//
// Platform-free; one thread at a time (the stream's).
#include <cstdint>
#include <deque>
#include <optional>

namespace tolvex {

class ArrivalClock {
 public:
  // Arrivals over this long settle the estimate.
  static constexpr std::int64_t kSettleNs = 2'000'000'000;
  // The estimate may rise by this much per ns between exact arrivals.
  static constexpr double kRiseRate = 0.0003;
  // An arrival this much later than any of the last settle span: the stream
  // fell behind the estimate.
  static constexpr std::int64_t kMaxLagNs = 15'000'000;
  // Nothing arrived for this long beyond two of the stream's own steps: the
  // figures start over. (PipeWire's pulse server may hold a fragment back
  // for two graph periods or more.)
  static constexpr std::int64_t kQuietNs = 200'000'000;

  // bytesPerSecond: rate times frame size; stepNs: how much the server hands
  // over at a time (its fragment).
  ArrivalClock(double bytesPerSecond, std::int64_t stepNs);

  // The figures start over (suspended, resumed, moved).
  void invalidate();
  // The stream's bytes up to endIndex (holes included) had arrived at nowNs.
  void arrived(std::int64_t nowNs, std::int64_t endIndex);
  // The capture time (CLOCK_MONOTONIC ns) of byte index; nothing until the
  // estimate has settled.
  std::optional<std::int64_t> date(std::int64_t index) const;

 private:
  struct Arrival {
    std::int64_t atNs;
    double originNs;  // when, by it, byte 0 was captured
  };

  // Figures exist and the arrivals since they started cover a settle span.
  bool settledAt(std::int64_t nowNs) const;

  double bytesPerNs_;
  std::int64_t quietNs_;
  std::optional<double> originNs_;  // the estimate
  std::int64_t originAtNs_ = 0;     // when it was last lowered or let rise
  std::int64_t firstNs_ = 0;        // the first arrival since the figures started over
  std::optional<std::int64_t> lastNs_;
  std::deque<Arrival> recent_;  // the last settle span's arrivals
};

}  // namespace tolvex
