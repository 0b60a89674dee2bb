// SPDX-License-Identifier: MIT
#include "logic/mixdown/TimelinePlan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tolvex {
namespace {

void append(std::string& description, const char* part) {
  if (!description.empty()) description += "; ";
  description += part;
}

// The file's own rate, or its measured one when that is further off than the
// tolerance.
double inputRate(const ChannelClock& clock, const char* name, std::string& description) {
  if (!clock.timing || !(clock.timing->measuredRate > 0) || !(clock.fileRate > 0)) return clock.fileRate;
  const double deviation = clock.timing->measuredRate / clock.fileRate - 1.0;
  // A rate measured over a short stretch is mostly the noise of the capture
  // times at its two ends: trust it only as far as that noise allows.
  const double span = static_cast<double>(clock.timing->measuredOverNs);
  const double tolerance =
      span > 0 ? std::max(timeline::kDriftTolerance, timeline::kTimingUncertaintyNs / span) : timeline::kDriftTolerance;
  if (!(std::fabs(deviation) > tolerance)) return clock.fileRate;
  char text[160];
  std::snprintf(text, sizeof text, "%s clock measured at %.2f Hz (%+.0f ppm), corrected", name,
                clock.timing->measuredRate, deviation * 1e6);
  append(description, text);
  return clock.timing->measuredRate;
}

}  // namespace

TimelinePlan planTimeline(const ChannelClock& mic, const ChannelClock& system, double targetRate) {
  TimelinePlan plan;
  if (mic.timing && system.timing) {
    const std::int64_t spread = system.timing->startNs - mic.timing->startNs;
    if (spread != 0 && spread <= timeline::kMaxStartSpreadNs && spread >= -timeline::kMaxStartSpreadNs) {
      const double ns = std::fabs(static_cast<double>(spread));
      (spread > 0 ? plan.system : plan.mic).leadFrames = std::llround(ns * targetRate / 1e9);
      char text[160];
      std::snprintf(text, sizeof text, "%s starts %.1f ms after the %s", spread > 0 ? "system audio" : "microphone",
                    ns / 1e6, spread > 0 ? "microphone" : "system audio");
      append(plan.description, text);
    }
  }
  plan.mic.inputRate = inputRate(mic, "microphone", plan.description);
  plan.system.inputRate = inputRate(system, "system-audio", plan.description);
  return plan;
}

}  // namespace tolvex
