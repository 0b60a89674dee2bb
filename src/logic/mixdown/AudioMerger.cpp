// SPDX-License-Identifier: MIT
#include "logic/mixdown/AudioMerger.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "logic/RecorderError.h"
#include "logic/mixdown/BackgroundChannel.h"
#include "logic/mixdown/EchoCanceller.h"
#include "logic/mixdown/MonoResampler.h"
#include "logic/mixdown/SampleMath.h"
#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFile.h"
#include "services/events/Output.h"

namespace tolvex::AudioMerger {
namespace {

std::uint32_t framesToRead(const AudioFileReader& file, std::uint32_t most) {
  const std::int64_t remaining = file.length() - file.framePosition();
  if (remaining <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, most));
}

// One second of frames, the fraction dropped; nothing when the rate cannot be
// turned into an unsigned 32-bit frame count.
std::optional<std::uint32_t> windowFrames(double sampleRate) {
  if (!(sampleRate >= 0.0) || !(sampleRate < 4294967296.0)) return std::nullopt;
  return static_cast<std::uint32_t>(sampleRate);
}

// Active windows that have an active neighbour, as a fraction of all windows.
float dutyOf(const std::vector<bool>& active) {
  const std::size_t n = active.size();
  if (n == 0) return 0.0f;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!active[i]) continue;
    if ((i > 0 && active[i - 1]) || (i + 1 < n && active[i + 1])) ++count;
  }
  return static_cast<float>(count) / static_cast<float>(n);
}

// The canceller for this merge, or none when it cannot be set up (said in
// the log): the recording matters more than its echo.
std::unique_ptr<EchoCanceller> echoCancellerFor(const std::filesystem::path& micPath,
                                                const std::filesystem::path& systemPath, float micPeak,
                                                float systemPeak, const TimelinePlan& plan) {
  try {
    return EchoCanceller::forFiles(micPath, systemPath, micPeak, systemPeak, plan);
  } catch (const std::exception& error) {
    log(std::string("Echo cancellation could not run, merging without it: ") + error.what());
    return nullptr;
  }
}

void logEchoOutcome(const EchoCanceller& canceller) {
  if (const auto reduction = canceller.reductionDb()) {
    log("Echo cancellation: far end reduced by " + std::to_string(static_cast<long>(std::lround(*reduction))) +
        " dB in the microphone channel");
  } else {
    log("Echo cancellation: no stretch where only the far end spoke, nothing to measure in the microphone channel");
  }
}

}  // namespace

float gain(float peak) { return peak > kSilenceFloor ? std::min(kTargetPeak / peak, kMaxGain) : 1.0f; }

float peak(const std::filesystem::path& path) {
  const auto file = AudioFileReader::open(path);
  const AudioFormat& format = file->processingFormat();
  if (format.channels == 0) return 0.0f;
  // A channel file we finished records its peak as it is written: no need
  // to read an hour of audio for one number.
  if (const std::optional<float> recorded = file->recordedPeak()) return std::min(*recorded, 1.0f);
  // The peak does not care which channel a sample belongs to: an interleaved
  // buffer lets the reader hand over the file's samples without
  // de-interleaving them (float files are read straight into it).
  AudioFormat interleaved = format;
  interleaved.interleaved = true;
  const auto buffer = AudioBuffer::make(interleaved, kBlockFrames);
  if (!buffer) throw RecorderError("Couldn't allocate a read buffer for " + path.filename().string() + ".");
  const auto* samples = reinterpret_cast<const float*>(buffer->plane(0));
  float loudest = 0.0f;
  while (const std::uint32_t want = framesToRead(*file, kBlockFrames)) {
    file->read(*buffer, want);
    const std::uint32_t got = buffer->frameLength();
    if (got == 0) break;
    loudest = mixdown::maxAbs(samples, static_cast<std::size_t>(got) * format.channels, loudest);
  }
  // Limiting the maximum equals taking the maximum of limited samples.
  return std::min(loudest, 1.0f);
}

std::vector<float> speechDuty(const std::filesystem::path& path) {
  const auto file = AudioFileReader::open(path);
  const AudioFormat& format = file->processingFormat();
  const std::uint32_t channels = format.channels;
  const auto window = windowFrames(format.sampleRate);
  if (channels == 0 || !window || *window == 0) return {};
  const auto buffer = AudioBuffer::make(format, *window);
  if (!buffer || !buffer->floatChannelData()) return {};

  // 16-bit samples square and add exactly in any order (see
  // sumSquaresOf16Bit), which lets the sum use SIMD lanes; windows longer
  // than 2^23 frames keep the plain sum.
  const bool exactInAnyOrder = file->storedFormat().sampleType == SampleType::Int16 && *window < (1u << 23);
  std::vector<std::vector<bool>> active(channels);
  while (const std::uint32_t want = framesToRead(*file, *window)) {
    file->read(*buffer, want);
    const std::uint32_t got = buffer->frameLength();
    if (got == 0) break;
    for (std::uint32_t c = 0; c < channels; ++c) {
      const float* samples = buffer->floatChannelData()[c];
      const double sum = exactInAnyOrder ? mixdown::sumSquaresOf16Bit(samples, got) : mixdown::sumSquares(samples, got);
      const auto rms = static_cast<float>(std::sqrt(sum / got));
      active[c].push_back(rms >= kActivityThreshold);
    }
  }
  std::vector<float> duties;
  duties.reserve(channels);
  for (const auto& flags : active) duties.push_back(dutyOf(flags));
  return duties;
}

MergeReport merge(const std::filesystem::path& micPath, const std::filesystem::path& systemPath,
                  const std::filesystem::path& wavPath, const MergeOptions& options) {
  // Each channel file is measured and resampled on a thread of its own while
  // this one mixes and writes the WAV file. Results and failures are taken in
  // the order of a one-thread merge: mic peak, system peak, mic resampler,
  // system resampler, then the WAV file.
  BackgroundChannel mic(micPath, kMergedRate, kBlockFrames);
  BackgroundChannel system(systemPath, kMergedRate, kBlockFrames);
  // The channels' timing records lay them on one timeline. A file that cannot
  // be opened fails below, in the order above.
  const std::optional<ChannelClock> micClock = mic.clock();
  const std::optional<ChannelClock> systemClock = system.clock();
  const TimelinePlan plan =
      planTimeline(micClock.value_or(ChannelClock{}), systemClock.value_or(ChannelClock{}), kMergedRate);
  if (!plan.description.empty()) log("Merge timeline: " + plan.description);
  mic.place(plan.mic);
  system.place(plan.system);
  MergeReport report;
  const float micPeak = mic.peak();
  const float systemPeak = system.peak();
  report.micGain = gain(micPeak);
  report.systemGain = gain(systemPeak);
  mic.waitUntilStreaming();
  system.waitUntilStreaming();
  const std::unique_ptr<EchoCanceller> canceller =
      options.echoCancel ? echoCancellerFor(micPath, systemPath, micPeak, systemPeak, plan) : nullptr;
  std::vector<float> cancelled(canceller ? kBlockFrames : 0);

  const AudioFormat processing = AudioFormat::float32(kMergedRate, 2);
  const AudioFormat stored{kMergedRate, 2, SampleType::Int16, true};
  // One stereo block, reused for every step. Failing to get it is an error:
  // a merge that quietly wrote nothing would let the caller delete the
  // channel files.
  const auto block = AudioBuffer::make(processing, kBlockFrames);
  if (!block || !block->floatChannelData()) throw RecorderError("Couldn't allocate a mixing buffer.");
  const auto writer = AudioFileWriter::create(wavPath, stored, processing);

  const AudioBuffer* m = mic.next();
  for (;;) {
    const AudioBuffer* s = system.next();
    if (!m && !s) break;
    const std::uint32_t micFrames = m ? m->frameLength() : 0;
    const std::uint32_t systemFrames = s ? s->frameLength() : 0;
    const std::uint32_t frames = std::max(micFrames, systemFrames);
    block->setFrameLength(frames);
    float* left = block->floatChannelData()[0];
    float* right = block->floatChannelData()[1];
    const float* micSamples = m ? m->floatChannelData()[0] : nullptr;
    if (m && canceller) {
      // Before the gain: the canceller sees the channel as recorded.
      std::copy(micSamples, micSamples + micFrames, cancelled.begin());
      canceller->process(cancelled.data(), micFrames, s ? s->floatChannelData()[0] : nullptr, systemFrames);
      micSamples = cancelled.data();
    }
    if (m) mixdown::scaleLimited(left, micSamples, micFrames, report.micGain);
    std::fill(left + micFrames, left + frames, 0.0f);
    if (s) mixdown::scaleLimited(right, s->floatChannelData()[0], systemFrames, report.systemGain);
    std::fill(right + systemFrames, right + frames, 0.0f);
    writer->write(*block);
    m = mic.next();
  }
  writer->close();  // a header that cannot be finished is a failed merge
  if (canceller) {
    logEchoOutcome(*canceller);
    report.echoCancelled = true;
    report.echoReductionDb = canceller->reductionDb();
  }
  return report;
}

}  // namespace tolvex::AudioMerger
