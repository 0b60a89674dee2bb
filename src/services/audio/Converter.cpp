// SPDX-License-Identifier: MIT
#include "services/audio/Converter.h"

#include <algorithm>
#include <cmath>

#include "services/ServiceError.h"
#include "services/audio/SampleCodec.h"

namespace tolvex {

namespace {

constexpr std::size_t kFlushFrames = 4096;
// Extra output frames added to each room estimate on top of input frames times ratio_, for
// rounding and for output the resampler held back earlier.
constexpr std::uint32_t kSlackFrames = 64;

// Infinity passes the > 0 test, so isfinite is what keeps it out of ratio_; zero channels would
// make pendingFrames() divide by zero.
bool usable(const AudioFormat& format) {
  return std::isfinite(format.sampleRate) && format.sampleRate > 0 && format.channels > 0;
}

// Channels, sample type and layout must match; the sample rate is not compared.
void checkBuffer(const AudioBuffer& buffer, const AudioFormat& expected, const char* role) {
  const AudioFormat& actual = buffer.format();
  if (actual.channels != expected.channels || actual.sampleType != expected.sampleType ||
      actual.interleaved != expected.interleaved)
    throw ServiceError(std::string("Converter: ") + role + " buffer " + actual.describe() + " is not in the " + role +
                       " format " + expected.describe());
}

}  // namespace

Converter::Converter(const AudioFormat& input, const AudioFormat& output) : input_(input), output_(output) {
  if (!usable(input_) || !usable(output_))
    throw ServiceError("Can't convert " + input_.describe() + " to " + output_.describe() + ": unusable format");
  ratio_ = output_.sampleRate / input_.sampleRate;
  // With equal rates soxr_ stays null and ratio_ is 1; convertInput() and flushResampler() take
  // the null pointer as the sign to skip resampling.
  if (input_.sampleRate == output_.sampleRate) return;
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  // The resampler gets the output's channel count because convertInput() picks the channels before
  // it resamples.
  soxr_.reset(soxr_create(input_.sampleRate, output_.sampleRate, output_.channels, &error, &io, &quality, &runtime));
  if (error || !soxr_)
    throw ServiceError("Can't convert " + input_.describe() + " to " + output_.describe() + ": " +
                       (error ? error : "libsoxr failed"));
}

Converter::~Converter() = default;

// From 16 to 48 kHz ratio_ is 3, so 480 input frames with 100 frames pending give 1440 + 100 + 64
// = 1604. A sum beyond 32 bits is capped, since casting it to uint32_t would be undefined.
std::uint32_t Converter::maxOutputFrames(std::uint32_t input_frames) const {
  const double frames =
      std::ceil(static_cast<double>(input_frames) * ratio_) + static_cast<double>(pendingFrames()) + kSlackFrames;
  return frames >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(frames);
}

void Converter::convertInput(const AudioBuffer& input) {
  const std::uint32_t frames = input.frameLength();
  const std::uint32_t outChannels = output_.channels;
  // One float output channel from float input: resample the first channel
  // where it lies, without routing copies (the merge's hot path).
  if (soxr_ && outChannels == 1 && input_.sampleType == SampleType::Float32 &&
      (!input_.interleaved || input_.channels == 1)) {
    resample(reinterpret_cast<const float*>(samples::channelStart(input, 0, 0)), frames);
    return;
  }
  if (soxr_ && outChannels == 1 && input_.sampleType == SampleType::Float32) {
    // The first of interleaved channels: gather it, nothing else to route.
    if (plane_.size() < frames) plane_.resize(frames);
    samples::toFloat(samples::channelStart(input, 0, 0), SampleType::Float32, input_.channels, frames, plane_.data());
    resample(plane_.data(), frames);
    return;
  }
  // Zeroed for each block, so the channels skipped below are silent instead of repeating the last
  // block. Stereo in and four channels out leaves channels 2 and 3 at zero; mono in and stereo out
  // copies channel 0 to both.
  routed_.assign(static_cast<std::size_t>(frames) * outChannels, 0.0f);
  if (plane_.size() < frames) plane_.resize(frames);
  for (std::uint32_t c = 0; c < outChannels; ++c) {
    std::uint32_t source = c;
    if (c >= input_.channels) {
      if (input_.channels != 1) continue;  // stays silent
      source = 0;
    }
    samples::toFloat(samples::channelStart(input, source, 0), input_.sampleType, samples::channelStride(input_), frames,
                     plane_.data());
    float* out = routed_.data() + c;
    for (std::uint32_t i = 0; i < frames; ++i) out[static_cast<std::size_t>(i) * outChannels] = plane_[i];
  }
  // Without a resampler the routed frames are already finished output and only have to wait for
  // drainPending().
  if (!soxr_) {
    pending_.insert(pending_.end(), routed_.begin(), routed_.end());
    return;
  }
  resample(routed_.data(), frames);
}

// Grows pending_ by the most output this block could give, lets libsoxr write there, then cuts off
// the unused part. At ratio 3, 480 frames get room for 1504. Producing nothing is normal while the
// resampler fills up.
void Converter::resample(const float* interleaved, std::size_t frames) {
  const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio_)) + kSlackFrames;
  const std::size_t start = pending_.size();
  pending_.resize(start + room * output_.channels);
  std::size_t produced = 0;
  // No idone: libsoxr takes all of the input and keeps what it cannot output yet.
  const soxr_error_t error =
      soxr_process(soxr_.get(), interleaved, frames, nullptr, pending_.data() + start, room, &produced);
  // Cut back before the error check, so that a throw leaves no zero filler in pending_ to be
  // handed out as audio.
  pending_.resize(start + produced * output_.channels);
  if (error) throw ServiceError(std::string("Audio conversion failed: ") + error);
}

// Null input tells libsoxr that the input has ended. Each call fetches at most kFlushFrames of the
// tail, so pull() repeats it until it returns false; with no resampler there is no tail and it
// does so at once.
bool Converter::flushResampler() {
  if (!soxr_) return false;
  const std::size_t start = pending_.size();
  pending_.resize(start + kFlushFrames * output_.channels);
  std::size_t produced = 0;
  const soxr_error_t error =
      soxr_process(soxr_.get(), nullptr, 0, nullptr, pending_.data() + start, kFlushFrames, &produced);
  pending_.resize(start + produced * output_.channels);
  if (error) throw ServiceError(std::string("Audio conversion failed: ") + error);
  return produced > 0;
}

std::uint32_t Converter::drainPending(AudioBuffer& output) {
  const std::uint32_t first = output.frameLength();
  const auto frames =
      static_cast<std::uint32_t>(std::min<std::size_t>(pendingFrames(), output.frameCapacity() - first));
  if (frames == 0) return 0;
  samples::decodeInterleaved(reinterpret_cast<const std::byte*>(pending_.data() + pendingRead_), SampleType::Float32,
                             output_.channels, frames, output, first);
  output.setFrameLength(first + frames);
  pendingRead_ += static_cast<std::size_t>(frames) * output_.channels;
  // Handed-out samples are dropped only once they make up more than half of pending_, which saves
  // moving the rest on every call. With 1000 mono samples, 400 read stay in place; after 200 more,
  // 600 exceeds 500 and the last 400 move to the front.
  if (pendingRead_ == pending_.size()) {
    pending_.clear();
    pendingRead_ = 0;
  } else if (pendingRead_ > pending_.size() / 2) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingRead_));
    pendingRead_ = 0;
  }
  return frames;
}

// An empty input is allowed and still drains what earlier calls left waiting.
std::uint32_t Converter::push(const AudioBuffer& input, AudioBuffer& output) {
  checkBuffer(input, input_, "input");
  checkBuffer(output, output_, "output");
  if (input.frameLength() > 0) convertInput(input);
  return drainPending(output);
}

std::uint32_t Converter::pull(AudioBuffer& output, const Source& source) {
  checkBuffer(output, output_, "output");
  const std::uint32_t first = output.frameLength();
  // Each pass takes the first step that applies: hand out pending output, stop, flush the tail, or
  // ask for input. Pending output goes first so that the flushed tail is delivered before ended_
  // can stop the loop.
  while (output.frameLength() < output.frameCapacity()) {
    if (pendingFrames() > 0) {
      drainPending(output);
      continue;
    }
    if (ended_) break;
    if (inputEnded_) {
      if (!flushResampler()) ended_ = true;
      continue;
    }
    const AudioBuffer* input = source();
    if (!input || input->frameLength() == 0) {
      // Remembered across calls, so the source is not asked again after it has reported the end.
      inputEnded_ = true;
      continue;
    }
    checkBuffer(*input, input_, "input");
    convertInput(*input);
  }
  return output.frameLength() - first;
}

}  // namespace tolvex
