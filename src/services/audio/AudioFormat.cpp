// SPDX-License-Identifier: MIT
#include "services/audio/AudioFormat.h"

#include <cstdio>

namespace tolvex {

// Gives a sample's width and a format's log text, both keyed on the sample type, so a new type
// needs an entry in each.
std::uint32_t AudioFormat::bytesPerSample() const {
  switch (sampleType) {
    case SampleType::Int16: return 2;
    case SampleType::Int24: return 3;
    case SampleType::Int32:
    case SampleType::Float32: return 4;
    case SampleType::Float64: return 8;
  }
  return 0;
}

std::string AudioFormat::describe() const {
  // Indexed by the enum's value: the order must match SampleType.
  static constexpr const char* kTypes[] = {"int16", "int24", "int32", "float32", "float64"};
  char text[96];
  std::snprintf(text, sizeof text, "%g Hz, %u ch, %s, %s", sampleRate, channels, kTypes[static_cast<int>(sampleType)],
                interleaved ? "interleaved" : "non-interleaved");
  return text;
}

}  // namespace tolvex
