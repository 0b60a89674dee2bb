// SPDX-License-Identifier: MIT
#include "backends/pulse/PulseBackend.h"

#include "backends/pulse/PulseMicrophone.h"
#include "backends/pulse/PulseScreenAccess.h"
#include "backends/pulse/PulseSystemAudio.h"

namespace tolvex::pulse {

// Builds the concrete sound-server classes and returns them as platform interfaces, so callers
// depend on no implementation type. The microphone and the system audio are handed a share in one
// server, while the screen check is given settings only.
std::shared_ptr<SoundServer> makeSoundServer(ServerOptions options) { return SoundServer::make(std::move(options)); }

std::unique_ptr<MicrophoneInput> makeMicrophone(std::shared_ptr<SoundServer> server) {
  return std::make_unique<PulseMicrophone>(std::move(server));
}

std::unique_ptr<SystemAudioSource> makeSystemAudio(std::shared_ptr<SoundServer> server) {
  return std::make_unique<PulseSystemAudio>(std::move(server));
}

std::unique_ptr<ScreenAccess> makeScreenAccess(const ServerOptions& options) {
  PulseScreenAccess::Options access;
  access.appName = options.appName;
  access.appId = options.appId;
  access.server = options.server;
  // The check's time limit is the server's connect timeout.
  access.timeout = options.connectTimeout;
  return std::make_unique<PulseScreenAccess>(access);
}

}  // namespace tolvex::pulse
