// SPDX-License-Identifier: MIT
#include "services/dsp/SpeexEcho.h"

#include <speex/speex_echo.h>

#include <string>

#include "services/ServiceError.h"

namespace tolvex {

// Wraps one speexdsp echo canceller state: the constructor makes it and sets its rate, process
// runs one frame through it, and this deleter frees it.
void SpeexEcho::Destroy::operator()(SpeexEchoState_* state) const { speex_echo_state_destroy(state); }

SpeexEcho::SpeexEcho(std::uint32_t frameSize, std::uint32_t filterLength, std::uint32_t sampleRate)
    : frameSize_(frameSize) {
  SpeexEchoState* raw = speex_echo_state_init(static_cast<int>(frameSize), static_cast<int>(filterLength));
  if (!raw) throw ServiceError("speexdsp could not make an echo canceller state.");
  // Owned before the rate is set, so the throw below still frees it: finished members are
  // destroyed even though ~SpeexEcho does not run.
  state_.reset(raw);
  int rate = static_cast<int>(sampleRate);
  if (speex_echo_ctl(raw, SPEEX_ECHO_SET_SAMPLING_RATE, &rate) != 0) {
    throw ServiceError("speexdsp refused the sample rate " + std::to_string(sampleRate) + " Hz.");
  }
}

SpeexEcho::~SpeexEcho() = default;

void SpeexEcho::process(const std::int16_t* mic, const std::int16_t* far, std::int16_t* out) {
  speex_echo_cancellation(state_.get(), mic, far, out);
}

}  // namespace tolvex
