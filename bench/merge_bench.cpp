// SPDX-License-Identifier: MIT
// The mixdown benchmark's workhorse. Three commands:
//
//   merge_bench generate <dir> <seconds>
//       writes <dir>/bench-mic.caf (48 kHz mono float32) and
//       <dir>/bench-system.caf (48 kHz stereo float32) with speech-like
//       content: noise through moving formant filters, syllable-rate
//       envelopes and pauses, deterministic.
//   merge_bench merge <mic.caf> <system.caf> <out.wav>
//       AudioMerger::merge, then AudioMerger::speechDuty of the result, as the
//       recording's stop does; prints wall and CPU time, peak RSS and figures.
//   merge_bench duty <file>
//       AudioMerger::speechDuty alone, timed (profiling one step).
//   merge_bench compare <a.wav> <b.wav>
//       the largest difference between two 16-bit files, in LSB, and their
//       lengths.
#include <sndfile.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "logic/mixdown/AudioMerger.h"
#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFile.h"

namespace {

using namespace tolvex;

// xorshift32: cheap, deterministic noise.
struct Noise {
  // Must start non-zero: the shifts and XORs map 0 to 0, and next() would then return -1 for ever.
  std::uint32_t state;
  // Scales the 32-bit state to -1..1: 0x80000000 gives 0, and the highest states round to exactly
  // 1 as a float.
  float next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<float>(state) * (2.0f / 4294967296.0f) - 1.0f;
  }
};

// One talker: voiced buzz plus noise through two resonators whose centres
// move per syllable, gated by syllables (~4 per second) and pauses.
class Talker {
 public:
  // newSyllable() draws from noise_ and uses rate_, so both must be set before the body runs. The
  // same seed and rate give the same samples again.
  Talker(std::uint32_t seed, double rate, float level) : noise_{seed}, rate_(rate), level_(level) { newSyllable(); }

  // Makes one sample per call: a single excitation feeds both resonators side by side, and their
  // 60/40 mix is shaped by the syllable's envelope.
  float next() {
    if (--left_ <= 0) newSyllable();
    phase_ += pitch_ / rate_;
    // Subtracting 1 instead of resetting to 0 keeps the fraction, so the pitch doesn't drift. Once
    // is enough, as the pitch stays at or below 230 Hz, far under the sample rate.
    if (phase_ >= 1.0) phase_ -= 1.0;
    // High for a tenth of the period and slightly negative for the rest, which averages 0.1 * 1 -
    // 0.9 * 0.1 = 0.01 and so adds hardly any constant offset.
    const float buzz = static_cast<float>(phase_ < 0.1 ? 1.0 : -0.1) + 0.3f * noise_.next();
    const float a = resonate(r1_, buzz, c1_);
    const float b = resonate(r2_, buzz, c2_);
    // Half a sine wave over the syllable. With 9600 samples, left_ = 9600 gives 0, 4800 gives 1
    // and 1 gives nearly 0, so syllables join without a click.
    const double envelope = speaking_ ? std::sin(std::numbers::pi * (syllable_ - left_) / syllable_) : 0.0;
    return level_ * static_cast<float>(envelope) * (0.6f * a + 0.4f * b);
  }

 private:
  // The filter's last two outputs. They carry over from one syllable to the next while the
  // coefficients change.
  struct Resonator {
    float y1 = 0, y2 = 0;
  };
  struct Coeffs {
    float a1 = 0, a2 = 0, g = 0;
  };

  static float resonate(Resonator& r, float x, const Coeffs& c) {
    const float y = c.g * x + c.a1 * r.y1 - c.a2 * r.y2;
    // The older output must be saved before y1 is overwritten.
    r.y2 = r.y1;
    r.y1 = y;
    return y;
  }

  // Places a pole pair at the angle of hz, with a radius set by the bandwidth. Any positive
  // bandwidth keeps the radius below 1, so the ringing dies away: 80 Hz at 48 kHz gives about
  // 0.9948. A narrower band rings more strongly, and g shrinks with it to compensate.
  Coeffs design(double hz, double bandwidth) const {
    const double radius = std::exp(-std::numbers::pi * bandwidth / rate_);
    Coeffs c;
    c.a1 = static_cast<float>(2 * radius * std::cos(2 * std::numbers::pi * hz / rate_));
    c.a2 = static_cast<float>(radius * radius);
    c.g = static_cast<float>((1 - radius) * 0.5);
    return c;
  }

  // One draw, u, sets the length, pitch and both formants together. A second draw happens only
  // when a turn begins, so adding or reordering draws changes all the audio that follows.
  void newSyllable() {
    const float u = (noise_.next() + 1.0f) / 2.0f;
    // Turns of 3..15 s of talking, then as long listening; within a turn a
    // pause of 0.3..2.3 s after about one syllable in eight.
    if (turnLeft_ <= 0) {
      // talking_ starts false and turnLeft_ at 0, so the constructor's call flips it and a Talker
      // begins with a talking turn.
      talking_ = !talking_;
      turnLeft_ = static_cast<std::int64_t>(rate_ * (3.0 + 12.0 * (noise_.next() + 1.0f) / 2.0f));
    }
    speaking_ = talking_ && u > 0.12f;
    // While talking at 48 kHz, u = 0.5 gives a syllable of 0.25 s, or 12000 samples, and u = 0.1 a
    // pause of 0.5 s. Listening turns are built from silent steps of the pause length.
    syllable_ = static_cast<std::int64_t>(rate_ * (speaking_ ? 0.15 + 0.2 * u : 0.3 + 2.0 * u));
    left_ = syllable_;
    // May go below zero: a turn ends at a syllable boundary, and the next call starts the new one.
    turnLeft_ -= syllable_;
    pitch_ = 90.0 + 140.0 * u;
    // The two formants move in opposite directions: u = 0 gives 300 and 2700 Hz, u = 0.5 gives 600
    // and 1800 Hz.
    c1_ = design(300.0 + 600.0 * u, 80.0);
    c2_ = design(900.0 + 1800.0 * (1.0f - u), 120.0);
  }

  Noise noise_;
  double rate_;
  float level_;
  std::int64_t syllable_ = 1, left_ = 1;
  bool speaking_ = true;
  bool talking_ = false;
  std::int64_t turnLeft_ = 0;
  double phase_ = 0, pitch_ = 120;
  Coeffs c1_, c2_;
  Resonator r1_, r2_;
};

// Works in one-second blocks that are reused, so memory doesn't grow with the length asked for.
void generate(const std::filesystem::path& dir, double seconds) {
  constexpr double kRate = 48000;
  constexpr std::uint32_t kChunk = 48000;
  const auto frames = static_cast<std::int64_t>(seconds * kRate);
  std::filesystem::create_directories(dir);
  const AudioFormat mono = AudioFormat::float32(kRate, 1);
  const AudioFormat stereo = AudioFormat::float32(kRate, 2);
  const auto micFile = AudioFileWriter::create(dir / "bench-mic.caf", mono, mono);
  const auto systemFile = AudioFileWriter::create(dir / "bench-system.caf", stereo, stereo);
  const auto micBlock = AudioBuffer::make(mono, kChunk);
  const auto systemBlock = AudioBuffer::make(stereo, kChunk);
  // Fixed, different seeds: the talkers don't run in step, yet each run makes the same signal.
  Talker me(0x1234567u, kRate, 0.6f), them(0x89abcdeu, kRate, 0.45f), other(0x2468aceu, kRate, 0.3f);
  for (std::int64_t done = 0; done < frames; done += kChunk) {
    // The last block may be short: 2.5 s is 120000 frames, written as 48000, 48000 and 24000.
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(kChunk, frames - done));
    float* m = micBlock->floatChannelData()[0];
    float* l = systemBlock->floatChannelData()[0];
    float* r = systemBlock->floatChannelData()[1];
    for (std::uint32_t i = 0; i < n; ++i) {
      // Each far talker advances once per frame, and the same sample goes to the microphone leak
      // and to both system channels, so the leak lines up with its source without delay.
      const float far = them.next();
      const float second = other.next();
      m[i] = me.next() + 0.05f * far;  // a little of the far end leaks into the mic
      l[i] = far + 0.3f * second;
      r[i] = 0.8f * far + 0.5f * second;
    }
    // After a short last block, the samples past n are left over from the block before.
    micBlock->setFrameLength(n);
    systemBlock->setFrameLength(n);
    micFile->write(*micBlock);
    systemFile->write(*systemBlock);
  }
  micFile->close();
  systemFile->close();
}

// User and kernel time together. Over several threads the sum can exceed the wall time.
double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int merge(const std::filesystem::path& mic, const std::filesystem::path& system, const std::filesystem::path& wav) {
  const auto start = std::chrono::steady_clock::now();
  const MergeReport report = AudioMerger::merge(mic, system, wav);
  const auto merged = std::chrono::steady_clock::now();
  // Reads the finished WAV, so it has to follow the merge.
  const std::vector<float> duty = AudioMerger::speechDuty(wav);
  const auto end = std::chrono::steady_clock::now();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double wall = std::chrono::duration<double>(end - start).count();
  const double mergeWall = std::chrono::duration<double>(merged - start).count();
  // -1 stands for a channel that has no duty figure.
  std::printf("micGain %.9g systemGain %.9g micDuty %.6g systemDuty %.6g\n", report.micGain, report.systemGain,
              duty.size() > 0 ? duty[0] : -1.0, duty.size() > 1 ? duty[1] : -1.0);
  // Linux gives ru_maxrss in KiB, as the highest value in the life of the process, so it covers
  // merge and duty together.
  std::printf("wall %.3f s (merge %.3f s, duty %.3f s)  cpu %.3f s  peak-rss %ld KiB\n", wall, mergeWall,
              wall - mergeWall, cpuSeconds(usage), usage.ru_maxrss);
  return 0;
}

int duty(const std::filesystem::path& file) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<float> duties = AudioMerger::speechDuty(file);
  // Taken before printing, so the output isn't timed.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const float d : duties) std::printf("duty %.6g\n", d);
  std::printf("wall %.3f s\n", wall);
  return 0;
}

struct Pcm16 {
  SF_INFO info{};
  std::vector<short> samples;
};

// Returns interleaved samples. 16-bit PCM arrives unchanged, while libsndfile converts other
// sample formats to short.
Pcm16 readPcm16(const std::filesystem::path& path) {
  Pcm16 pcm;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &pcm.info);
  if (!file) throw std::runtime_error(path.string() + ": " + sf_strerror(nullptr));
  pcm.samples.resize(static_cast<std::size_t>(pcm.info.frames) * pcm.info.channels);
  sf_readf_short(file, pcm.samples.data(), pcm.info.frames);
  sf_close(file);
  return pcm;
}

// Only differing channel counts or rates return 1. Differing samples or lengths still return 0, so
// the caller has to read the printed figures.
int compare(const std::filesystem::path& a, const std::filesystem::path& b) {
  const Pcm16 x = readPcm16(a);
  const Pcm16 y = readPcm16(b);
  if (x.info.channels != y.info.channels || x.info.samplerate != y.info.samplerate) {
    std::printf("formats differ: %d ch %d Hz vs %d ch %d Hz\n", x.info.channels, x.info.samplerate, y.info.channels,
                y.info.samplerate);
    return 1;
  }
  // Just the overlap is compared; extra frames show only in the printed lengths.
  const std::size_t common = std::min(x.samples.size(), y.samples.size());
  int worst = 0;
  std::size_t worstAt = 0, over2 = 0;
  for (std::size_t i = 0; i < common; ++i) {
    // The difference needs an int: 32767 against -32768 is 65535.
    const int d = std::abs(static_cast<int>(x.samples[i]) - static_cast<int>(y.samples[i]));
    // Strictly greater, so the first of several equal maxima is reported.
    if (d > worst) {
      worst = d;
      worstAt = i;
    }
    if (d > 2) ++over2;
  }
  const auto channels = static_cast<std::size_t>(x.info.channels);
  // worstAt counts interleaved samples: 11 in a stereo file is frame 5, channel 1.
  std::printf("frames %lld vs %lld  max-diff %d LSB (frame %zu, channel %zu)  samples over 2 LSB %zu\n",
              static_cast<long long>(x.info.frames), static_cast<long long>(y.info.frames), worst, worstAt / channels,
              worstAt % channels, over2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "generate" && argc == 4) {
      generate(argv[2], std::atof(argv[3]));
      return 0;
    }
    if (command == "merge" && argc == 5) return merge(argv[2], argv[3], argv[4]);
    if (command == "duty" && argc == 3) return duty(argv[2]);
    if (command == "compare" && argc == 4) return compare(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: merge_bench generate <dir> <seconds>\n"
                 "       merge_bench merge <mic.caf> <system.caf> <out.wav>\n"
                 "       merge_bench duty <file>\n"
                 "       merge_bench compare <a.wav> <b.wav>\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "merge_bench: %s\n", error.what());
    return 1;
  }
}
