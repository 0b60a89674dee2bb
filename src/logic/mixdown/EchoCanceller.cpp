// SPDX-License-Identifier: MIT
#include "logic/mixdown/EchoCanceller.h"

#include <algorithm>
#include <cmath>

#include "logic/mixdown/EchoDelay.h"
#include "logic/mixdown/MonoResampler.h"

namespace tolvex {
namespace {

// Where the 16-bit filter sees a channel's loudest sample.
constexpr float kFilterPeak = 0.9f;
// A far-end frame quieter than this (RMS, at the filter's scale) plays
// nothing worth measuring.
constexpr double kFarActive = 0.01;
// A frame counts as far end only when the filter's echo estimate carries
// nearly all of the microphone's energy (with the near end talking, the
// microphone holds much more than the echo). Frames at the edges of a turn
// still get in, so the figure errs low; a filter doing less than 10 dB
// finds no such frame and says so.
constexpr double kEchoShare = 0.9;

float scaleFor(float peak) { return peak > 0.001f ? kFilterPeak / peak : 1.0f; }

std::int16_t toWord(float x) {
  const float scaled = std::nearbyint(x * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32767.0f, 32767.0f));
}

std::optional<std::size_t> findDelay(const float* mic, const float* far, std::size_t n) {
  const std::size_t span = std::min(n, static_cast<std::size_t>(EchoCanceller::kOpeningSeconds * EchoCanceller::kRate));
  const auto found = mixdown::estimateEchoDelay(mic, far, span, EchoCanceller::kMaxDelay);
  if (!found) return std::nullopt;
  return found->lag;
}

// Everything of one mono channel file up to most samples at the merge's
// rate, placed on the recording's timeline.
std::vector<float> opening(const std::filesystem::path& path, std::size_t most, const ChannelPlacement& placement) {
  MonoResampler resampler(path, EchoCanceller::kRate, placement);
  std::vector<float> samples;
  while (samples.size() < most) {
    const AudioBuffer* block = resampler.next(32768);
    if (!block) break;
    const float* data = block->floatChannelData()[0];
    const std::size_t take = std::min<std::size_t>(block->frameLength(), most - samples.size());
    samples.insert(samples.end(), data, data + take);
  }
  return samples;
}

}  // namespace

EchoCanceller::EchoCanceller(const float* micOpening, const float* farOpening, std::size_t n, float micPeak,
                             float farPeak)
    : delay_(findDelay(micOpening, farOpening, n)),
      preDelay_(delay_ && *delay_ > kSlack ? *delay_ - kSlack : 0),
      micScale_(scaleFor(micPeak)),
      farScale_(scaleFor(farPeak)),
      echo_(kFrame, delay_ ? kFilter : kBlindFilter, static_cast<std::uint32_t>(kRate)),
      farHistory_(preDelay_, 0.0f),
      frameMic_(kFrame),
      frameFar_(kFrame),
      frameOut_(kFrame),
      micWords_(kFrame),
      farWords_(kFrame),
      outWords_(kFrame) {
  adapt(micOpening, farOpening, std::min(n, static_cast<std::size_t>(kAdaptSeconds * kRate)));
}

std::unique_ptr<EchoCanceller> EchoCanceller::forFiles(const std::filesystem::path& micPath,
                                                       const std::filesystem::path& systemPath, float micPeak,
                                                       float farPeak, const TimelinePlan& plan) {
  const auto most = static_cast<std::size_t>(kOpeningSeconds * kRate);
  const std::vector<float> mic = opening(micPath, most, plan.mic);
  std::vector<float> far = opening(systemPath, most, plan.system);
  far.resize(mic.size(), 0.0f);  // a short system channel is silence after its end
  return std::make_unique<EchoCanceller>(mic.data(), far.data(), mic.size(), micPeak, farPeak);
}

void EchoCanceller::adapt(const float* mic, const float* far, std::size_t n) {
  // The reference goes through the same delay line as later, then the line
  // and the filter's own memory of the far end are cleared with silence;
  // what it learnt of the room stays.
  std::vector<float> scratch(mic, mic + n);
  process(scratch.data(), n, far, n);
  std::fill(farHistory_.begin(), farHistory_.end(), 0.0f);
  std::fill(frameMic_.begin(), frameMic_.end(), 0.0f);
  std::fill(frameFar_.begin(), frameFar_.end(), 0.0f);
  const std::uint32_t flush = (delay_ ? kFilter : kBlindFilter) / kFrame + 2;
  for (std::uint32_t i = 0; i < flush; ++i) frame(frameMic_.data(), frameFar_.data(), frameOut_.data(), false);
  echoInput_ = 0.0;
  echoOutput_ = 0.0;
}

void EchoCanceller::process(float* mic, std::size_t micFrames, const float* far, std::size_t farFrames) {
  // The reference for these samples: the far end preDelay_ samples earlier.
  delayedFar_.resize(preDelay_ + micFrames);
  std::copy(farHistory_.begin(), farHistory_.end(), delayedFar_.begin());
  const std::size_t farTaken = std::min(farFrames, micFrames);
  std::copy(far, far + farTaken, delayedFar_.begin() + static_cast<std::ptrdiff_t>(preDelay_));
  std::fill(delayedFar_.begin() + static_cast<std::ptrdiff_t>(preDelay_ + farTaken), delayedFar_.end(), 0.0f);
  std::copy(delayedFar_.end() - static_cast<std::ptrdiff_t>(preDelay_), delayedFar_.end(), farHistory_.begin());

  std::size_t i = 0;
  for (; i + kFrame <= micFrames; i += kFrame) frame(mic + i, delayedFar_.data() + i, mic + i, true);
  if (i < micFrames) {
    // The last, short frame: padded with silence, only its own samples kept.
    const std::size_t rest = micFrames - i;
    std::fill(std::copy(mic + i, mic + micFrames, frameMic_.begin()), frameMic_.end(), 0.0f);
    std::fill(std::copy(delayedFar_.begin() + static_cast<std::ptrdiff_t>(i),
                        delayedFar_.begin() + static_cast<std::ptrdiff_t>(micFrames), frameFar_.begin()),
              frameFar_.end(), 0.0f);
    frame(frameMic_.data(), frameFar_.data(), frameOut_.data(), true);
    std::copy(frameOut_.begin(), frameOut_.begin() + static_cast<std::ptrdiff_t>(rest), mic + i);
  }
}

void EchoCanceller::frame(const float* mic, const float* far, float* out, bool measure) {
  double farEnergy = 0.0;
  for (std::uint32_t k = 0; k < kFrame; ++k) {
    micWords_[k] = toWord(mic[k] * micScale_);
    farWords_[k] = toWord(far[k] * farScale_);
    farEnergy += static_cast<double>(farWords_[k]) * farWords_[k];
  }
  echo_.process(micWords_.data(), farWords_.data(), outWords_.data());
  double in = 0.0;
  double left = 0.0;
  double estimate = 0.0;
  const float back = 1.0f / (32767.0f * micScale_);
  for (std::uint32_t k = 0; k < kFrame; ++k) {
    // out may be mic: read the input sample before writing.
    const double d = micWords_[k];
    const double e = outWords_[k];
    in += d * d;
    left += e * e;
    estimate += (d - e) * (d - e);
    out[k] = static_cast<float>(e) * back;
  }
  if (!measure) return;
  const double farRms = std::sqrt(farEnergy / kFrame) / 32767.0;
  if (farRms >= kFarActive && in > 0.0 && estimate >= kEchoShare * in) {
    echoInput_ += in;
    echoOutput_ += left;
  }
}

std::optional<double> EchoCanceller::reductionDb() const {
  if (echoInput_ <= 0.0) return std::nullopt;
  // A perfect cancellation leaves nothing: report it as the 16-bit floor.
  const double floor = echoInput_ * 1e-10;
  return 10.0 * std::log10(echoInput_ / std::max(echoOutput_, floor));
}

}  // namespace tolvex
