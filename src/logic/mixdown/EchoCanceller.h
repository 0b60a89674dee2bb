// SPDX-License-Identifier: MIT
#pragma once
// Removes the far end's voice that the speakers put into the microphone
// channel, offline, with the system-audio channel as the far-end reference.
//
// The echo's delay is found first over the opening stretch (EchoDelay) and the
// reference is delayed by that much less a little slack, so the adaptive
// filter only has to model the room, not the delay. Then the filter adapts
// once over the opening stretch and starts again from the beginning: the
// first echo of the meeting is cancelled as well as the last. The cancelled
// channel lies on the same samples as the microphone channel (no delay).
//
// One thread at a time; blocks are handed over in order.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "logic/mixdown/TimelinePlan.h"
#include "services/dsp/SpeexEcho.h"

namespace tolvex {

class EchoCanceller {
 public:
  static constexpr double kRate = 16000.0;
  static constexpr std::uint32_t kFrame = 512;         // samples a filter step
  static constexpr std::uint32_t kFilter = 2048;       // 128 ms of room after the delay
  static constexpr std::uint32_t kBlindFilter = 6144;  // 384 ms when no delay was found
  static constexpr std::size_t kSlack = 160;           // 10 ms of the delay left to the filter
  static constexpr std::size_t kMaxDelay = 4800;       // 300 ms
  static constexpr double kOpeningSeconds = 120.0;     // where the delay is looked for
  static constexpr double kAdaptSeconds = 60.0;        // the first pass

  // micOpening and farOpening: the first n samples of both channels at 16
  // kHz, on one timeline (n may be less than the whole recording). micPeak
  // and farPeak: each channel file's peak, to use the 16-bit filter's whole
  // range. Throws ServiceError when the library cannot be set up.
  EchoCanceller(const float* micOpening, const float* farOpening, std::size_t n, float micPeak, float farPeak);

  // Reads the opening stretch of both channel files (resampled to 16 kHz),
  // each placed as the merge places it, and builds the canceller from it: the
  // delay it finds is the one between the channels the merge hands over.
  // Throws what the files or the library throw.
  static std::unique_ptr<EchoCanceller> forFiles(const std::filesystem::path& micPath,
                                                 const std::filesystem::path& systemPath, float micPeak, float farPeak,
                                                 const TimelinePlan& plan);

  // Cancels the next micFrames samples of the microphone channel in place;
  // far holds the system channel's samples at the same moments (farFrames of
  // them, silence after). Every call but the last must hand over a whole
  // number of kFrame samples.
  void process(float* mic, std::size_t micFrames, const float* far, std::size_t farFrames);

  // The delay found, in samples at 16 kHz; nothing when none was found.
  std::optional<std::size_t> delay() const { return delay_; }
  // How much the echo went down where only the far end spoke, in dB, over
  // everything processed so far; nothing when no such stretch came by.
  std::optional<double> reductionDb() const;

 private:
  // One frame: scale to 16 bit, cancel, scale back; measures as it goes.
  void frame(const float* mic, const float* far, float* out, bool measure);
  void adapt(const float* mic, const float* far, std::size_t n);

  std::optional<std::size_t> delay_;
  std::size_t preDelay_ = 0;
  float micScale_ = 1.0f;
  float farScale_ = 1.0f;
  SpeexEcho echo_;
  std::vector<float> farHistory_;  // the last preDelay_ far samples
  std::vector<float> delayedFar_;  // the reference for one call
  std::vector<float> frameMic_, frameFar_, frameOut_;
  std::vector<std::int16_t> micWords_, farWords_, outWords_;
  double echoInput_ = 0.0;   // microphone energy where only the far end spoke
  double echoOutput_ = 0.0;  // what was left of it
};

}  // namespace tolvex
