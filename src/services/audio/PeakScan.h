// SPDX-License-Identifier: MIT
#pragma once
// The largest magnitude in a run of float samples: the merge's peak and the
// peak record a channel file keeps. Written over fixed groups of eight
// independent lanes so that the compiler turns it into SIMD code at -O2.
#include <cmath>
#include <cstddef>

namespace tolvex::samples {

inline constexpr std::size_t kLanes = 8;

// The largest |x| of n samples, at least start. Samples that are not a number
// are skipped (NaN never wins a comparison). Max is exact in any order, so the
// lanes give the same result as a plain loop.
inline float maxAbs(const float* x, std::size_t n, float start) {
  float lanes[kLanes];
  for (auto& lane : lanes) lane = start;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const float a = std::fabs(x[i + l]);
      lanes[l] = lanes[l] < a ? a : lanes[l];
    }
  }
  for (; i < n; ++i) {
    const float a = std::fabs(x[i]);
    lanes[0] = lanes[0] < a ? a : lanes[0];
  }
  float best = start;
  for (const float lane : lanes) best = best < lane ? lane : best;
  return best;
}

}  // namespace tolvex::samples
