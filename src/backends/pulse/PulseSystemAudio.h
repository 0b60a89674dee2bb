// SPDX-License-Identifier: MIT
#pragma once
// System audio on the sound server: the outputs are the server's sinks (the
// default first), and a capture records a sink's monitor as 32-bit float at
// the asked rate and channel count, in chunks of about 20 ms, each posted to
// the capture's queue as one block.
//
// A capture started without an output follows the default: when the user
// switches output (or the default sink goes away and the server picks
// another), a new record stream is made on the new default's monitor and,
// the moment it is ready, takes the old one's place, feeding the same queue
// in the same format; one log line per switch. When the connection to the
// server is lost it waits for the SoundServer to bring it back and resumes
// on the default output then; only when that takes longer than the grace
// period is its death reported. A capture on a named output stays there and
// dies with it (or with the connection).
//
// Record streams are made with DONT_MOVE: should a device go, the server must
// not move the stream onto another device's monitor (or a microphone) and
// record the wrong thing as system audio.
//
// Threads: outputs(), start() and stop() block on the caller's thread. The
// switch and the resumption run on the loop thread without blocking, driven
// by the server's events. A capture's state is guarded by its own mutex,
// taken after the loop lock.
#include <memory>
#include <string>

#include "backends/pulse/SoundServer.h"
#include "platform/SystemAudioSource.h"

namespace tolvex::pulse {

class PulseSystemAudio final : public SystemAudioSource {
 public:
  explicit PulseSystemAudio(std::shared_ptr<SoundServer> server);

  std::vector<AudioOutput> outputs() override;
  std::unique_ptr<SystemAudioCapture> start(const std::optional<std::string>& outputId, const AudioFormat& format,
                                            TaskQueue& queue, BlockHandler onBlock, DeathHandler onDeath) override;

  // The source a capture records from now (empty when it records nothing);
  // capture must come from this object.
  static std::string recordingSourceName(SystemAudioCapture& capture);

 private:
  class Capture;
  class Handle;
  const std::shared_ptr<SoundServer> server_;
};

}  // namespace tolvex::pulse
