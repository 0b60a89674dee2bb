// SPDX-License-Identifier: MIT
#pragma once
// speexdsp's acoustic echo canceller (a multidelay block frequency-domain
// adaptive filter), one instance: 16-bit frames of a fixed size in, the
// microphone frame less the echo of the far-end frame out, on the same
// samples (it adds no delay). Not thread-safe; one thread at a time.
#include <cstdint>
#include <memory>

struct SpeexEchoState_;  // the library's own, opaque

namespace tolvex {

class SpeexEcho {
 public:
  // frameSize samples a call; filterLength samples of echo path modelled.
  // Throws ServiceError when the library cannot make its state.
  SpeexEcho(std::uint32_t frameSize, std::uint32_t filterLength, std::uint32_t sampleRate);
  ~SpeexEcho();
  SpeexEcho(const SpeexEcho&) = delete;
  SpeexEcho& operator=(const SpeexEcho&) = delete;

  // mic, far and out hold frameSize samples; out may not alias mic.
  void process(const std::int16_t* mic, const std::int16_t* far, std::int16_t* out);
  std::uint32_t frameSize() const { return frameSize_; }

 private:
  struct Destroy {
    void operator()(SpeexEchoState_* state) const;
  };
  std::uint32_t frameSize_;
  std::unique_ptr<SpeexEchoState_, Destroy> state_;
};

}  // namespace tolvex
