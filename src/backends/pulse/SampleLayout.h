// SPDX-License-Identifier: MIT
#pragma once
// The server's float32 samples come interleaved; our buffers hold one plane
// per channel.
#include <cstddef>
#include <cstdint>

namespace tolvex::pulse {

// frames frames of channels interleaved little-endian floats (any alignment)
// into planes[0..channels).
void deinterleaveFloat(const std::uint8_t* interleaved, std::size_t frames, std::uint32_t channels,
                       float* const* planes);

}  // namespace tolvex::pulse
