// SPDX-License-Identifier: MIT
// The echo cancellation benchmark's workhorse (bench/echo-bench.sh runs it).
//
//   echo_bench scene <scene dir> <work dir>
//       merges the scene's microphone (mic.wav) and far end (far.wav) as two
//       channel files, without and with echo cancellation, times both, and
//       measures the microphone channels of the two WAVs in the scene's
//       stretches (stretches.txt; scripts/echo-scene.sh makes all of these).
//   echo_bench hour <mic> <system> <work dir>
//       the same two merges of long channel files, timed only.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logic/mixdown/AudioMerger.h"

namespace {

using namespace tolvex;
namespace fs = std::filesystem;

// Merges one microphone and far-end pair twice, first without and then with echo cancellation,
// timing each merge. For a scene it then reads both WAVs back and compares their microphone
// channels stretch by stretch, so the merges must finish before any measurement starts. Stretch
// times in seconds become sample indices through this constant, which takes the merged WAVs to be
// at 16 kHz. Figures go to standard output, and main turns an exception into exit status 1.
constexpr double kRate = 16000.0;

// Loads the whole file and splits it into one vector per channel. libsndfile delivers interleaved
// frames, so frame 5 of channel 1 in a stereo file is item 5 * 2 + 1 = 11. A file that can't be
// opened throws with libsndfile's text for the failed open.
std::vector<std::vector<float>> readPlanes(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) throw std::runtime_error(path.string() + ": " + sf_strerror(nullptr));
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  std::vector<std::vector<float>> planes(static_cast<std::size_t>(info.channels));
  for (std::size_t c = 0; c < planes.size(); ++c) {
    planes[c].resize(static_cast<std::size_t>(info.frames));
    for (std::size_t i = 0; i < planes[c].size(); ++i) planes[c][i] = interleaved[i * planes.size() + c];
  }
  return planes;
}

// A sum of squares, not a mean, so two results compare only over the same range. The end is
// clamped to the vector, and a range that starts past it gives 0.
double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < std::min(to, x.size()); ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

// Normalised, so a constant positive gain on either signal doesn't change the result, which lies
// in -1..1. Nothing is clamped here, unlike in energy(): the caller keeps from..to inside a, and
// the shifted range inside b.
double correlation(const std::vector<float>& a, const std::vector<float>& b, std::size_t from, std::size_t to,
                   long shift = 0) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double x = a[i], y = b[static_cast<std::size_t>(static_cast<long>(i) + shift)];
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return ab / std::sqrt(aa * bb);
}

// Takes a ratio of energies, hence 10 and not 20: a ratio of 100 is 20 dB.
double db(double ratio) { return 10.0 * std::log10(ratio); }

// Decimates 48 kHz to 16 kHz by averaging threes: enough to correlate a
// clean source with a merged channel.
std::vector<float> to16k(const std::vector<float>& x) {
  // The integer division drops one or two samples left at the end, which keeps 3 * i + 2 in range.
  std::vector<float> out(x.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (x[3 * i] + x[3 * i + 1] + x[3 * i + 2]) / 3.0f;
  return out;
}

struct Timed {
  MergeReport report;
  double seconds;
};

// Wall time of the merge call alone, on a clock that changes to the system time don't move.
Timed timedMerge(const fs::path& mic, const fs::path& system, const fs::path& wav, bool cancel) {
  const auto start = std::chrono::steady_clock::now();
  MergeReport report = AudioMerger::merge(mic, system, wav, MergeOptions{cancel});
  return {report, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

int scene(const fs::path& sceneDir, const fs::path& work) {
  fs::create_directories(work);
  const fs::path mic = sceneDir / "mic.wav", far = sceneDir / "far.wav";
  const Timed plain = timedMerge(mic, far, work / "plain.wav", false);
  const Timed cancelled = timedMerge(mic, far, work / "cancelled.wav", true);
  std::printf("merge without cancellation %.3f s, with %.3f s\n", plain.seconds, cancelled.seconds);
  // The first channel of a merged WAV is the microphone.
  const auto before = readPlanes(work / "plain.wav")[0];
  const auto after = readPlanes(work / "cancelled.wav")[0];
  // Brought down to the merged rate so that one index means the same moment in before, after and
  // near.
  const auto near = to16k(readPlanes(sceneDir / "near.wav")[0]);
  const float gain = cancelled.report.micGain;

  std::ifstream stretches(sceneDir / "stretches.txt");
  std::string kind;
  double a, b;
  // worstFar starts far above any reduction measured here, so the first far stretch replaces it.
  double farIn = 0, farOut = 0, worstFar = 1e9;
  bool firstFar = true;
  while (stretches >> kind >> a >> b) {
    // Clear of the edges: the echo and the room's tail run 60+ ms past a turn.
    const auto from = static_cast<std::size_t>((a + 0.1) * kRate), to = static_cast<std::size_t>((b - 0.05) * kRate);
    // Needs more than 800 samples (50 ms) after trimming: a stretch of 2.00-2.19 s leaves about
    // 640 and is skipped. Adding to from, rather than subtracting it from to, avoids unsigned
    // wrap-around when the trimmed end lies before the start.
    if (to <= from + 800) continue;
    if (kind == "far") {
      // The floor keeps the ratio finite when cancellation leaves pure digital silence.
      const double r = db(energy(before, from, to) / std::max(energy(after, from, to), 1e-20));
      std::printf("far-only %6.2f-%6.2f s: echo reduced by %5.1f dB%s\n", a, b, r, firstFar ? " (the first)" : "");
      firstFar = false;
      // Energies are summed, not decibels, so loud stretches weigh more in the overall figure.
      farIn += energy(before, from, to);
      farOut += energy(after, from, to);
      worstFar = std::min(worstFar, r);
    } else if (kind == "near") {
      // Tries shifts of up to 32 samples (2 ms) either way and keeps the best match. A positive
      // result means the cancelled channel lags the uncancelled one. Starting at -2, below any
      // correlation, lets the first valid one win.
      long best = 0;
      double bestC = -2;
      // The 40-sample margin is wider than the largest shift, so shifted indices stay inside the
      // stretch.
      for (long s = -32; s <= 32; ++s) {
        const double c = correlation(before, after, from + 40, to - 40, s);
        if (c > bestC) bestC = c, best = s;
      }
      std::printf("near-only %6.2f-%6.2f s: level %+5.2f dB, cancelled vs uncancelled offset %ld samples (%.2f ms)\n",
                  a, b, db(energy(after, from, to) / energy(before, from, to)), best, best / 16.0);
    } else {
      // The clean near end at the merge's gain.
      std::vector<float> scaled(near.begin(), near.end());
      // Only the energy ratio needs this gain; the correlations below ignore a constant factor and
      // use near as it is.
      for (float& v : scaled) v *= gain;
      std::printf(
          "double talk %6.2f-%6.2f s: near-end energy %+5.2f dB, correlation with the clean near end %.3f "
          "(uncancelled %.3f)\n",
          a, b, db(energy(after, from, to) / energy(scaled, from, to)), correlation(after, near, from, to),
          correlation(before, near, from, to));
    }
  }
  // Without a far stretch there is no ratio to print, and worstFar still holds its starting value.
  if (farIn > 0)
    std::printf("far-only overall: echo reduced by %.1f dB (worst stretch %.1f dB)\n", db(farIn / farOut), worstFar);
  if (cancelled.report.echoReductionDb) std::printf("logged estimate: %.1f dB\n", *cancelled.report.echoReductionDb);
  const auto dutyPlain = AudioMerger::speechDuty(work / "plain.wav");
  const auto dutyCancelled = AudioMerger::speechDuty(work / "cancelled.wav");
  // at(0) throws when no duty came back, and main reports that as a failure.
  std::printf("micDuty without cancellation %.3f, with %.3f\n", dutyPlain.at(0), dutyCancelled.at(0));
  return 0;
}

// Both merges get the same inputs and differ only in the cancel option, so the difference in wall
// time is taken as the cost of cancellation.
int hour(const fs::path& mic, const fs::path& system, const fs::path& work) {
  fs::create_directories(work);
  const Timed plain = timedMerge(mic, system, work / "plain.wav", false);
  const Timed cancelled = timedMerge(mic, system, work / "cancelled.wav", true);
  std::printf("merge without cancellation %.2f s, with %.2f s, cancellation alone %.2f s\n", plain.seconds,
              cancelled.seconds, cancelled.seconds - plain.seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "scene" && argc == 4) return scene(argv[2], argv[3]);
    if (command == "hour" && argc == 5) return hour(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: echo_bench scene <scene dir> <work dir> | hour <mic> <system> <work dir>\n");
    // Status 2 marks a wrong call, apart from 1 for a run that failed.
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "echo_bench: %s\n", error.what());
    return 1;
  }
}
