#include "logic/capture/StreamClock.h"

#include <cmath>

namespace tolvex {

StreamClock::StreamClock(double bytesPerSecond, std::int64_t stepNs)
    : bytesPerNs_(bytesPerSecond / 1e9), quietNs_(2 * stepNs + kQuietNs) {}

void StreamClock::invalidate() {
  stale_ = true;
  justRefreshed_ = false;
}

void StreamClock::arrived(std::int64_t nowNs) {
  if (lastArrivalNs_ && nowNs - *lastArrivalNs_ > quietNs_) invalidate();
  lastArrivalNs_ = nowNs;
}

void StreamClock::refreshed() {
  stale_ = false;
  justRefreshed_ = true;
}

std::optional<std::int64_t> StreamClock::date(const Snapshot& snapshot, std::int64_t readIndex,
                                              std::int64_t heldBytes, std::int64_t nowNs) {
  if (stale_) return std::nullopt;
  const double capturedNs = static_cast<double>(snapshot.atNs - snapshot.sourceLatencyNs) -
                            static_cast<double>(snapshot.writeIndex - readIndex) / bytesPerNs_;
  // How long the newest frame at hand took from the source to here, by these
  // figures: a snapshot that saw the stream standing still makes it long.
  const double deliveryNs = static_cast<double>(nowNs) - capturedNs - static_cast<double>(heldBytes) / bytesPerNs_ -
                            static_cast<double>(snapshot.sourceLatencyNs);
  const bool plausible = std::fabs(deliveryNs) <= static_cast<double>(kMaxDeliveryNs);
  if (!plausible && !justRefreshed_) {
    invalidate();
    return std::nullopt;
  }
  justRefreshed_ = false;
  return std::llround(capturedNs);
}

}  // namespace tolvex
