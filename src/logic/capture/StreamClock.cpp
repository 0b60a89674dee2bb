#include "logic/capture/StreamClock.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tolvex {

StreamClock::StreamClock(double bytesPerSecond, std::int64_t stepNs)
    : bytesPerNs_(bytesPerSecond / 1e9), quietNs_(2 * stepNs + kQuietNs) {}

void StreamClock::invalidate() {
  stale_ = true;
  justRefreshed_ = false;
  // Figures from before a pause or a move say nothing about what follows.
  recent_.clear();
}

void StreamClock::arrived(std::int64_t nowNs) {
  if (lastArrivalNs_ && nowNs - *lastArrivalNs_ > quietNs_) invalidate();
  lastArrivalNs_ = nowNs;
}

void StreamClock::refreshed() { justRefreshed_ = true; }

double StreamClock::originOf(const Snapshot& snapshot) const {
  return static_cast<double>(snapshot.atNs - snapshot.sourceLatencyNs) -
         static_cast<double>(snapshot.writeIndex) / bytesPerNs_;
}

double StreamClock::origin() const {
  // Dating starts only once kFreshSnapshots were taken, and the set is never
  // smaller after that. One late snapshot (a server thread that ran late on a
  // busy machine) is outvoted by the two around it.
  std::array<double, kFreshSnapshots> origins{};
  std::transform(recent_.begin(), recent_.end(), origins.begin(), [](const Recent& r) { return r.originNs; });
  std::sort(origins.begin(), origins.end());
  return origins[kFreshSnapshots / 2];
}

std::optional<std::int64_t> StreamClock::date(const Snapshot& snapshot, std::int64_t readIndex, std::int64_t heldBytes,
                                              std::int64_t nowNs) {
  if (stale_) {
    if (!justRefreshed_) return std::nullopt;
    // A snapshot asked for: taken as it is, whatever the delivery looks like
    // (audio waited in the stream for it).
    justRefreshed_ = false;
    remember(snapshot);
    // One of them may come from a server thread that ran late: the figures
    // are fresh once three agree by their median.
    if (recent_.size() < kFreshSnapshots) return std::nullopt;
    stale_ = false;
    return std::llround(origin() + static_cast<double>(readIndex) / bytesPerNs_);
  }
  const double own = originOf(snapshot);
  // How long the newest frame at hand took from the source to here, by this
  // snapshot's figures: one that saw the stream standing still makes it long.
  const double deliveryNs = static_cast<double>(nowNs) - own -
                            static_cast<double>(readIndex + heldBytes) / bytesPerNs_ -
                            static_cast<double>(snapshot.sourceLatencyNs);
  if (std::fabs(deliveryNs) > static_cast<double>(kMaxDeliveryNs)) {
    // The stream may have stood still (or the source moved on): fresh
    // figures, on their own.
    invalidate();
    return std::nullopt;
  }
  remember(snapshot);
  return std::llround(origin() + static_cast<double>(readIndex) / bytesPerNs_);
}

void StreamClock::remember(const Snapshot& snapshot) {
  if (!recent_.empty() && recent_.back().atNs == snapshot.atNs) return;
  recent_.push_back(Recent{snapshot.atNs, originOf(snapshot)});
  if (recent_.size() > kFreshSnapshots) recent_.pop_front();
}

}  // namespace tolvex
