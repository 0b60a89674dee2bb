// SPDX-License-Identifier: MIT
#pragma once
// Streaming PCM conversion: sample rate (libsoxr, high quality), channel
// count, sample type and layout, with the resampler's state kept from call to
// call.
//
// Channels: output channel c takes input channel c; an output with fewer
// channels therefore keeps the input's first channels (nothing is mixed down),
// and extra output channels repeat a mono input or are silent otherwise.
// Equal rates bypass the resampler: sample-type and layout changes are exact
// within float32 precision and add no delay.
//
// Two ways to drive it:
// - push(): one block in, whatever output is ready out (a live tap). Output
//   the resampler holds back comes out of later calls; nothing is lost.
// - pull(): fill a whole output block, asking a source for input as needed
//   (reading a file). Every block is full until the input ends; the
//   resampler's tail is flushed at the end, so the output covers all input.
#include <soxr.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFormat.h"

namespace tolvex {

class Converter {
 public:
  // Throws ServiceError when a format is unusable or libsoxr refuses (its text).
  Converter(const AudioFormat& input, const AudioFormat& output);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  const AudioFormat& inputFormat() const { return input_; }
  const AudioFormat& outputFormat() const { return output_; }

  // Room for the output of input_frames more input frames plus anything
  // already waiting: an output buffer with this much free capacity takes
  // everything push() has ready.
  std::uint32_t maxOutputFrames(std::uint32_t input_frames) const;

  // Converts every valid frame of input (in the input format) and appends
  // the output that is ready to output (in the output format), from its frame
  // length up to its capacity. Returns the frames appended; what does not fit
  // waits for the next call. Throws ServiceError.
  std::uint32_t push(const AudioBuffer& input, AudioBuffer& output);

  // Gives the next input buffer (in the input format), or nullptr (or an
  // empty buffer) once the input has ended. The buffer must stay valid until
  // the source is called again or pull() returns.
  using Source = std::function<const AudioBuffer*()>;

  // Appends output from its frame length up to its capacity, calling source
  // as often as needed. Returns the frames appended: the full free capacity
  // while input remains, fewer once the input has ended and the tail is
  // flushed, then 0 forever. Throws ServiceError.
  std::uint32_t pull(AudioBuffer& output, const Source& source);
  // True once pull() has delivered everything, tail included.
  bool ended() const { return ended_; }

 private:
  struct SoxrDeleter {
    void operator()(soxr_t soxr) const { soxr_delete(soxr); }
  };

  void convertInput(const AudioBuffer& input);
  void resample(const float* interleaved, std::size_t frames);
  bool flushResampler();
  std::uint32_t drainPending(AudioBuffer& output);
  std::size_t pendingFrames() const { return (pending_.size() - pendingRead_) / output_.channels; }

  AudioFormat input_;
  AudioFormat output_;
  double ratio_ = 1;  // output rate / input rate
  std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter> soxr_;
  std::vector<float> plane_;     // one input channel as float
  std::vector<float> routed_;    // input frames with the output's channels, interleaved
  std::vector<float> pending_;   // converted output not yet handed out, interleaved
  std::size_t pendingRead_ = 0;  // samples of pending_ already handed out
  bool inputEnded_ = false;
  bool ended_ = false;
};

}  // namespace tolvex
