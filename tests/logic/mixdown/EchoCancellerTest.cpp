// SPDX-License-Identifier: MIT
// The echo canceller on synthetic signals: a far end of speech-like bursts
// (coloured noise switched on and off), an echo of it through a known room
// (a delay, then a few decaying reflections), and a near end of its own in
// separate bursts and once over the far end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "logic/mixdown/EchoCanceller.h"
#include "logic/mixdown/EchoDelay.h"

namespace tolvex {
namespace {

constexpr std::size_t kRate = 16000;

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

double correlation(const std::vector<float>& a, const std::vector<float>& b, std::size_t from, std::size_t to,
                   long shift = 0) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double x = a[i];
    const double y = b[static_cast<std::size_t>(static_cast<long>(i) + shift)];
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return ab / std::sqrt(aa * bb);
}

// Noise in a speech-like band (a first difference of low-passed noise: no
// hum or DC, which the canceller's input filter takes away as real
// microphones' would), on in [on, off) of each period.
std::vector<float> bursts(std::size_t n, unsigned seed, double periodSeconds, double onSeconds, double offSeconds) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> x(n, 0.0f);
  float state = 0.0f;
  float previous = 0.0f;
  const auto period = static_cast<std::size_t>(periodSeconds * kRate);
  for (std::size_t i = 0; i < n; ++i) {
    state = 0.7f * state + noise(random);
    const double t = static_cast<double>(i % period) / kRate;
    if (t >= onSeconds && t < offSeconds) x[i] = state - previous;
    previous = state;
  }
  return x;
}

// The room: the direct path delay samples late at -12 dB, then reflections.
std::vector<float> echoOf(const std::vector<float>& far, std::size_t delay) {
  struct Tap {
    std::size_t after;
    float gain;
  };
  const Tap taps[] = {{0, 0.25f}, {37, -0.1f}, {160, 0.06f}, {410, -0.03f}, {900, 0.015f}};
  std::vector<float> echo(far.size(), 0.0f);
  for (std::size_t i = 0; i < far.size(); ++i) {
    for (const Tap& tap : taps) {
      const std::size_t late = delay + tap.after;
      if (i >= late) echo[i] += tap.gain * far[i - late];
    }
  }
  return echo;
}

std::vector<float> sum(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
  return out;
}

float peakOf(const std::vector<float>& x) {
  float peak = 0.0f;
  for (const float v : x) peak = std::max(peak, std::abs(v));
  return peak;
}

TEST(EchoDelay, FindsTheDirectPathAcrossTheRoomRange) {
  const std::vector<float> far = bursts(20 * kRate, 1, 2.0, 0.0, 1.2);
  for (const std::size_t ms : {20, 45, 60, 120, 200, 250}) {
    const std::size_t delay = ms * kRate / 1000;
    const std::vector<float> mic = echoOf(far, delay);
    const auto found = mixdown::estimateEchoDelay(mic.data(), far.data(), mic.size(), EchoCanceller::kMaxDelay);
    ASSERT_TRUE(found) << ms << " ms";
    EXPECT_NEAR(static_cast<double>(found->lag), static_cast<double>(delay), 1.0) << ms << " ms";
  }
}

TEST(EchoDelay, NothingWithoutAFarEndOrAnEcho) {
  const std::vector<float> silence(10 * kRate, 0.0f);
  const std::vector<float> voice = bursts(10 * kRate, 2, 2.0, 0.0, 1.0);
  const std::vector<float> unrelated = bursts(10 * kRate, 3, 2.0, 0.0, 1.0);
  EXPECT_FALSE(mixdown::estimateEchoDelay(voice.data(), silence.data(), voice.size(), 4800));
  EXPECT_FALSE(mixdown::estimateEchoDelay(unrelated.data(), voice.data(), voice.size(), 4800, 0.2));
}

// The scene: far end in [0, 1.5) of every 4 s, near end in [2, 3.5) of every
// 4 s, and between 9.0 and 9.5 s both (double talk).
struct Scene {
  std::size_t delay;
  std::vector<float> far = bursts(16 * kRate, 4, 4.0, 0.0, 1.5);
  std::vector<float> near = sum(bursts(16 * kRate, 5, 4.0, 2.0, 3.5), bursts(16 * kRate, 6, 16.0, 8.5, 9.5));
  std::vector<float> echo = echoOf(far, delay);
  std::vector<float> mic = sum(echo, near);

  explicit Scene(std::size_t d) : delay(d) {}

  // The cancelled microphone channel, handed over in blocks of blockFrames.
  std::vector<float> cancelled(std::size_t blockFrames) const {
    EchoCanceller canceller(mic.data(), far.data(), mic.size(), peakOf(mic), peakOf(far));
    std::vector<float> out = mic;
    for (std::size_t at = 0; at < out.size(); at += blockFrames) {
      const std::size_t n = std::min(blockFrames, out.size() - at);
      canceller.process(out.data() + at, n, far.data() + at, n);
    }
    return out;
  }
};

std::size_t at(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

TEST(EchoCanceller, RemovesTheEchoFromTheFirstBurstOnAndLeavesTheNearEndInPlace) {
  for (const std::size_t ms : {20, 60, 250}) {
    SCOPED_TRACE(std::to_string(ms) + " ms");
    const Scene scene(ms * kRate / 1000);
    const std::vector<float> out = scene.cancelled(32768);
    // The first far-end burst counts as much as the later ones.
    for (const double start : {0.0, 4.0, 12.0}) {
      const std::size_t from = at(start + 0.05), to = at(start + 1.5);
      const double reduction = 10.0 * std::log10(energy(scene.mic, from, to) / energy(out, from, to));
      EXPECT_GE(reduction, 25.0) << "far end from " << start << " s";
    }
    // The near end alone: same level, same samples (no delay added).
    for (const double start : {2.0, 6.0, 14.0}) {
      const std::size_t from = at(start + 0.05), to = at(start + 1.5) - 200;
      EXPECT_NEAR(10.0 * std::log10(energy(out, from, to) / energy(scene.mic, from, to)), 0.0, 1.0);
      EXPECT_GT(correlation(out, scene.mic, from, to), 0.99);
      EXPECT_GT(correlation(out, scene.mic, from, to), correlation(out, scene.mic, from, to, 16));
      EXPECT_GT(correlation(out, scene.mic, from, to), correlation(out, scene.mic, from, to, -16));
    }
    // Double talk: the near end is what is left.
    const std::size_t from = at(9.0), to = at(9.5);
    EXPECT_NEAR(10.0 * std::log10(energy(out, from, to) / energy(scene.near, from, to)), 0.0, 3.0);
    EXPECT_GT(correlation(out, scene.near, from, to), 0.9);
  }
}

TEST(EchoCanceller, BlockSizesDoNotChangeTheResult) {
  const Scene scene(60 * kRate / 1000);
  const std::vector<float> whole = scene.cancelled(scene.mic.size());
  // Block edges inside the delay line and a short last block.
  for (const std::size_t block :
       {std::size_t{EchoCanceller::kFrame}, std::size_t{3 * EchoCanceller::kFrame}, std::size_t{32768}}) {
    EXPECT_EQ(scene.cancelled(block), whole) << block;
  }
}

TEST(EchoCanceller, ReportsTheReductionWhereOnlyTheFarEndSpoke) {
  const Scene scene(100 * kRate / 1000);
  EchoCanceller used(scene.mic.data(), scene.far.data(), scene.mic.size(), 1.0f, 1.0f);
  std::vector<float> out = scene.mic;
  used.process(out.data(), out.size(), scene.far.data(), scene.far.size());
  ASSERT_TRUE(used.delay());
  EXPECT_NEAR(static_cast<double>(*used.delay()), 1600.0, 1.0);
  ASSERT_TRUE(used.reductionDb());
  // The figure is the far-end-only one, not one diluted by the near end.
  double echoIn = 0.0, echoOut = 0.0;
  for (const double start : {0.0, 4.0, 12.0}) {  // 8 s on: double talk
    echoIn += energy(scene.mic, at(start + 0.1), at(start + 1.5));
    echoOut += energy(out, at(start + 0.1), at(start + 1.5));
  }
  EXPECT_NEAR(*used.reductionDb(), 10.0 * std::log10(echoIn / echoOut), 4.0);
  EXPECT_GE(*used.reductionDb(), 25.0);

  // Nothing but a near end: nothing to measure, and nothing taken away.
  const std::vector<float> silence(scene.mic.size(), 0.0f);
  EchoCanceller idle(scene.near.data(), silence.data(), scene.near.size(), peakOf(scene.near), 0.0f);
  std::vector<float> near = scene.near;
  idle.process(near.data(), near.size(), silence.data(), silence.size());
  EXPECT_FALSE(idle.delay());
  EXPECT_FALSE(idle.reductionDb());
  EXPECT_NEAR(10.0 * std::log10(energy(near, 0, near.size()) / energy(scene.near, 0, near.size())), 0.0, 0.1);
}

}  // namespace
}  // namespace tolvex
