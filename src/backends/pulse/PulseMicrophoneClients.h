// SPDX-License-Identifier: MIT
#pragma once
// The microphone clients on the sound server (PulseAudio, or PipeWire's pulse
// server). The contract is MicrophoneClients'; how the server's state maps
// onto it is told in PulseMicrophoneClients.cpp.
#include <memory>
#include <string>

#include "platform/MicrophoneClients.h"

namespace tolvex::pulse {

// Connects at once (appName becomes application.name, appId application.id);
// a server that cannot be reached now is tried again on later reads.
std::unique_ptr<MicrophoneClients> makeMicrophoneClients(std::string appName, std::string appId);

}  // namespace tolvex::pulse
