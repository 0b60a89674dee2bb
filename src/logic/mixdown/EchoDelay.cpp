// SPDX-License-Identifier: MIT
#include "logic/mixdown/EchoDelay.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tolvex::mixdown {
namespace {

constexpr std::size_t kDecimation = 4;
// Below this the far end counts as silent: nothing to find an echo of.
constexpr double kSilentEnergyPerSample = 1e-8;

std::vector<float> decimated(const float* x, std::size_t n) {
  std::vector<float> out(n / kDecimation);
  for (std::size_t i = 0; i < out.size(); ++i) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < kDecimation; ++k) sum += x[i * kDecimation + k];
    out[i] = sum;
  }
  return out;
}

double dot(const float* a, const float* b, std::size_t n) {
  // Eight float lanes vectorise; each lane's share is short enough that float
  // sums lose nothing that moves a correlation peak.
  constexpr std::size_t kLanes = 8;
  float lanes[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) lanes[l] += a[i + l] * b[i + l];
  }
  double sum = 0.0;
  for (; i < n; ++i) sum += static_cast<double>(a[i]) * b[i];
  for (const float lane : lanes) sum += lane;
  return sum;
}

// Normalised correlations of mic[t] with far[t - lag] over t in [lag, n),
// the energies taken from running sums so each lag costs one dot product.
class Correlator {
 public:
  Correlator(const float* mic, const float* far, std::size_t n)
      : mic_(mic), far_(far), n_(n), micSums_(prefixSquares(mic, n)), farSums_(prefixSquares(far, n)) {}

  double at(std::size_t lag) const {
    if (lag >= n_) return 0.0;
    const std::size_t len = n_ - lag;
    const double micEnergy = micSums_[n_] - micSums_[lag];
    const double farEnergy = farSums_[len];
    if (micEnergy <= 0.0 || farEnergy <= 0.0) return 0.0;
    return dot(mic_ + lag, far_, len) / std::sqrt(micEnergy * farEnergy);
  }

 private:
  static std::vector<double> prefixSquares(const float* x, std::size_t n) {
    std::vector<double> sums(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) sums[i + 1] = sums[i] + static_cast<double>(x[i]) * x[i];
    return sums;
  }

  const float* mic_;
  const float* far_;
  std::size_t n_;
  std::vector<double> micSums_;
  std::vector<double> farSums_;
};

}  // namespace

std::optional<EchoDelay> estimateEchoDelay(const float* mic, const float* far, std::size_t n, std::size_t maxLag,
                                           double minCorrelation) {
  if (n < 2 * kDecimation || dot(far, far, n) < kSilentEnergyPerSample * static_cast<double>(n)) return std::nullopt;
  const std::vector<float> m = decimated(mic, n);
  const std::vector<float> f = decimated(far, n);
  const std::size_t coarseMax = std::min(maxLag / kDecimation + 1, m.size() - 1);
  const Correlator coarse(m.data(), f.data(), m.size());
  std::size_t bestCoarse = 0;
  double best = -2.0;
  for (std::size_t lag = 0; lag <= coarseMax; ++lag) {
    const double c = coarse.at(lag);
    if (c > best) {
      best = c;
      bestCoarse = lag;
    }
  }
  const std::size_t centre = bestCoarse * kDecimation;
  const std::size_t from = centre > 2 * kDecimation ? centre - 2 * kDecimation : 0;
  const std::size_t to = std::min(centre + 2 * kDecimation, maxLag);
  const Correlator fine(mic, far, n);
  EchoDelay found;
  best = -2.0;
  for (std::size_t lag = from; lag <= to; ++lag) {
    const double c = fine.at(lag);
    if (c > best) {
      best = c;
      found = {lag, c};
    }
  }
  if (!(found.correlation >= minCorrelation)) return std::nullopt;
  return found;
}

}  // namespace tolvex::mixdown
