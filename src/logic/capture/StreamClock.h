#pragma once
// Dates the frames of a record stream from the sound server's raw timing
// snapshots, without any smoothing: a snapshot says that at monotonic time
// atNs the server had written writeIndex bytes into the stream, and that the
// frame it would write next was captured sourceLatencyNs before atNs. A byte
// index i is then captured at atNs - sourceLatencyNs - (writeIndex - i) / rate.
// Between snapshots the figures are exact to the frame; each new snapshot
// only moves them by the server's own rounding (about a millisecond).
//
// A snapshot holds only while the stream flows: one taken while the source
// delivered nothing (suspended, stalled) dates everything after it too early
// by the time it went on standing still. So figures are refreshed (the caller
// asks the server for a new snapshot, and hands out no capture time before it
// arrives) at the start, after the caller saw the stream suspended, resumed
// or moved, after data stopped arriving for a while, and whenever the newest
// frame at hand would have taken implausibly long to get here. Snapshots that
// arrived on request are taken as they are, three of them one after the
// other, and the median of the last three snapshots dates the stream from
// then on: one snapshot a server thread took late on a busy machine moves
// nothing, not even where a gap is measured.
//
// Platform-free; one thread at a time (the stream's).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace tolvex {

class StreamClock {
 public:
  struct Snapshot {
    std::int64_t atNs = 0;             // CLOCK_MONOTONIC
    std::int64_t writeIndex = 0;       // bytes the server had written into the stream
    std::int64_t sourceLatencyNs = 0;  // how long the next of them had been captured already
  };

  // The newest frame at hand may take this long from the source to the
  // reader (beyond the source's own latency: transport, scheduling) before
  // the figures are suspected of being stale.
  static constexpr std::int64_t kMaxDeliveryNs = 15'000'000;
  // Nothing arrived for this long beyond the stream's own step: a snapshot
  // taken meanwhile may have seen it standing still.
  static constexpr std::int64_t kQuietNs = 40'000'000;
  // Snapshots asked for, one after the other, before stale figures date
  // anything again.
  static constexpr std::size_t kFreshSnapshots = 3;

  // bytesPerSecond: rate times frame size; stepNs: how much the server hands
  // over at a time (its fragment).
  StreamClock(double bytesPerSecond, std::int64_t stepNs);

  // The figures are stale from now on (started, suspended, resumed, moved),
  // and so is every snapshot so far.
  void invalidate();
  // Data arrived at nowNs; a long quiet before it makes the figures stale.
  void arrived(std::int64_t nowNs);
  // True while fresh figures are needed before anything is dated.
  bool stale() const { return stale_; }
  // The snapshot the server holds now is one asked for after the figures
  // went stale: the next date() takes it as it is.
  void refreshed();

  // The capture time (CLOCK_MONOTONIC ns) of byte readIndex, the oldest of
  // heldBytes at hand at nowNs; nothing when the figures are stale (or just
  // turned out to be, or more fresh snapshots are needed): the caller asks
  // for a new snapshot and asks again once it arrived.
  std::optional<std::int64_t> date(const Snapshot& snapshot, std::int64_t readIndex, std::int64_t heldBytes,
                                   std::int64_t nowNs);

 private:
  struct Recent {
    std::int64_t atNs;  // which snapshot
    double originNs;    // when, by it, byte 0 of the stream was captured
  };
  double originOf(const Snapshot& snapshot) const;
  double origin() const;  // of the recent snapshots, the one to trust
  void remember(const Snapshot& snapshot);

  double bytesPerNs_;
  std::int64_t quietNs_;
  bool stale_ = true;
  bool justRefreshed_ = false;
  std::optional<std::int64_t> lastArrivalNs_;
  std::deque<Recent> recent_;  // the last three snapshots since the figures were last stale
};

}  // namespace tolvex
