// SPDX-License-Identifier: MIT
#include "logic/capture/DiskSpace.h"

#include <cmath>
#include <cstdio>

namespace tolvex {

namespace {

std::string formatted(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Decimal units, as disks are sold and as `df -H` prints them; one decimal
// down to a gigabyte, whole megabytes below.
std::string sizeText(std::uint64_t bytes) {
  const double gigabytes = static_cast<double>(bytes) / 1e9;
  if (gigabytes >= 1.0) return formatted("%.1f GB", std::floor(gigabytes * 10.0) / 10.0);
  return formatted("%.0f MB", std::floor(static_cast<double>(bytes) / 1e6));
}

// Whole hours from ten up, tenths of an hour from one, whole minutes below.
std::string roomText(double seconds) {
  const double hours = seconds / 3600.0;
  if (hours >= 10.0) return formatted("%.0f h", std::floor(hours));
  if (hours >= 1.0) return formatted("%.1f h", std::floor(hours * 10.0) / 10.0);
  return formatted("%.0f min", std::floor(seconds / 60.0));
}

}  // namespace

double channelBytesPerSecond(const AudioFormat& format) {
  if (!(format.sampleRate > 0)) return 0.0;
  return format.sampleRate * format.bytesPerFrame();
}

std::optional<DiskSpaceNote> diskSpaceNote(std::uint64_t freeBytes, double bytesPerSecond, double lowBelowSeconds) {
  if (!(bytesPerSecond > 0) || !std::isfinite(bytesPerSecond)) return std::nullopt;
  const double seconds = static_cast<double>(freeBytes) / bytesPerSecond;
  return DiskSpaceNote{sizeText(freeBytes) + " free: room for about " + roomText(seconds) + " of recording",
                       seconds < lowBelowSeconds};
}

}  // namespace tolvex
