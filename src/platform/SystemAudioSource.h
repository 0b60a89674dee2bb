// SPDX-License-Identifier: MIT
#pragma once
// System audio: the mix the computer plays to its outputs (speakers, a
// headset), captured from one output or from whichever output is the
// default at the moment.
//
// Contract, for every implementation (the sound-server backend and the fakes):
// - outputs() and start() block on the caller's thread and may be called from
//   any thread; they throw ServiceError with the platform's text.
// - A capture delivers its blocks by posting them to the queue given to
//   start(), one at a time, in capture order; its death notice is posted to
//   the same queue, after every block, at most once.
// - Once stop() returns (or the capture is destroyed) nothing more is posted;
//   work posted before may still be waiting on the queue. stop() never throws.
// - A capture that follows the default output moves with it (the user
//   switches speakers to a headset) and keeps its format; a capture on a
//   named output stays there and dies with it.
// - When the connection to the audio system is lost, a capture that follows
//   the default output resumes on the default output once the connection is
//   back, without a death notice if that happens within the grace period
//   (10 s); a capture on a named output dies.
// - Our own process's audio is part of the mix; this program plays nothing.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CapturedBlock.h"
#include "services/audio/AudioFormat.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex {

struct AudioOutput {
  std::string id;    // what the source needs to find it again (a device name)
  std::string name;  // for people
};

class SystemAudioCapture {
 public:
  virtual ~SystemAudioCapture() = default;
  virtual void stop() = 0;
};

class SystemAudioSource {
 public:
  using DeathHandler = std::function<void(const std::string& reason)>;

  virtual ~SystemAudioSource() = default;

  // The outputs there are right now, the default one first.
  virtual std::vector<AudioOutput> outputs() = 0;

  // Starts capturing the mix of outputId (empty: follow the default output) as
  // format (32-bit float, non-interleaved). Blocks go to onBlock, the capture's
  // end of its own accord (the output gone, the audio system gone for good) to
  // onDeath with the platform's text, both on queue, which must outlive the
  // capture.
  virtual std::unique_ptr<SystemAudioCapture> start(const std::optional<std::string>& outputId,
                                                    const AudioFormat& format, TaskQueue& queue, BlockHandler onBlock,
                                                    DeathHandler onDeath) = 0;
};

}  // namespace tolvex
