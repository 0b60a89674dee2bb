// SPDX-License-Identifier: MIT
#include "backends/pulse/SampleLayout.h"

#include <cstring>

namespace tolvex::pulse {

void deinterleaveFloat(const std::uint8_t* interleaved, std::size_t frames, std::uint32_t channels,
                       float* const* planes) {
  // memcpy per sample: the server's memory blocks promise no float alignment.
  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint8_t* frame = interleaved + f * channels * sizeof(float);
    for (std::uint32_t c = 0; c < channels; ++c) std::memcpy(&planes[c][f], frame + c * sizeof(float), sizeof(float));
  }
}

}  // namespace tolvex::pulse
