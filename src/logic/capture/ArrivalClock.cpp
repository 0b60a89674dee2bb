// SPDX-License-Identifier: MIT
#include "logic/capture/ArrivalClock.h"

#include <algorithm>
#include <cmath>

namespace tolvex {

ArrivalClock::ArrivalClock(double bytesPerSecond, std::int64_t stepNs)
    : bytesPerNs_(bytesPerSecond / 1e9), quietNs_(2 * stepNs + kQuietNs) {}

void ArrivalClock::invalidate() {
  originNs_.reset();
  recent_.clear();
}

void ArrivalClock::arrived(std::int64_t nowNs, std::int64_t endIndex) {
  if (lastNs_ && nowNs - *lastNs_ > quietNs_) invalidate();
  lastNs_ = nowNs;
  const double origin = static_cast<double>(nowNs) - static_cast<double>(endIndex) / bytesPerNs_;
  if (settledAt(nowNs) && !recent_.empty()) {
    // Far later than any arrival of the last settle span: the stream stood
    // still (a gap) or the reader was held up. Either way the figures start
    // over; they come out the same when nothing was lost.
    double latest = *originNs_;
    for (const Arrival& arrival : recent_) latest = std::max(latest, arrival.originNs);
    if (origin - latest > static_cast<double>(kMaxLagNs)) invalidate();
  }
  if (!originNs_) {
    originNs_ = origin;
    firstNs_ = nowNs;
  } else {
    const double risen = *originNs_ + kRiseRate * static_cast<double>(nowNs - originAtNs_);
    originNs_ = std::min(risen, origin);
  }
  originAtNs_ = nowNs;
  recent_.push_back(Arrival{nowNs, origin});
  while (nowNs - recent_.front().atNs > kSettleNs) recent_.pop_front();
}

bool ArrivalClock::settledAt(std::int64_t nowNs) const { return originNs_ && nowNs - firstNs_ >= kSettleNs; }

std::optional<std::int64_t> ArrivalClock::date(std::int64_t index) const {
  if (!lastNs_ || !settledAt(*lastNs_)) return std::nullopt;
  return std::llround(*originNs_ + static_cast<double>(index) / bytesPerNs_);
}

}  // namespace tolvex
