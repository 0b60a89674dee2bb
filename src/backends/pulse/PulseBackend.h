// SPDX-License-Identifier: MIT
#pragma once
// The platform on the sound server (PulseAudio, or PipeWire's pulse server),
// as the programs see it: factories only, no libpulse types.
//
// One SoundServer per process: every microphone and system-audio source made
// from it shares its connection, its libpulse thread and its reconnect policy.
#include <memory>

#include "backends/pulse/SoundServer.h"
#include "platform/MicrophoneInput.h"
#include "platform/ScreenAccess.h"
#include "platform/SystemAudioSource.h"

namespace tolvex::pulse {

// Connects on first use.
std::shared_ptr<SoundServer> makeSoundServer(ServerOptions options = {});

std::unique_ptr<MicrophoneInput> makeMicrophone(std::shared_ptr<SoundServer> server);
std::unique_ptr<SystemAudioSource> makeSystemAudio(std::shared_ptr<SoundServer> server);
// A check of its own (a connection of its own, for the one-shot modes).
std::unique_ptr<ScreenAccess> makeScreenAccess(const ServerOptions& options = {});

}  // namespace tolvex::pulse
