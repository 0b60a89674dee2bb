// SPDX-License-Identifier: MIT
#pragma once
// How late the far end's echo reaches the microphone, found by
// cross-correlating the two channels: first on both decimated by four, over
// every lag up to the longest, then at the full rate around the best coarse
// lag. Speech is strongly correlated with itself, so the peak is broad; the
// fine step puts it on the right sample.
#include <cstddef>
#include <optional>

namespace tolvex::mixdown {

struct EchoDelay {
  std::size_t lag = 0;       // mic[t] follows far[t - lag]
  double correlation = 0.0;  // normalised, at that lag
};

// mic and far hold n samples each, on the same timeline. Nothing when the far
// end is silent or no lag up to maxLag correlates at least minCorrelation.
std::optional<EchoDelay> estimateEchoDelay(const float* mic, const float* far, std::size_t n, std::size_t maxLag,
                                           double minCorrelation = 0.05);

}  // namespace tolvex::mixdown
