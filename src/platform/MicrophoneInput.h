// SPDX-License-Identifier: MIT
#pragma once
// The microphone the recording listens to: the system's default input device,
// its current format, a flow of captured blocks, and a notice when the input
// changes under us.
//
// Contract, for every implementation (the sound-server backend and the fakes):
// - currentFormat(), start(), stop() and observeChanges() come from one thread
//   at a time (the caller serialises them), from any thread but the one that
//   delivers blocks, and never while the caller holds a lock that a block or a
//   notice could need.
// - Blocks are delivered on the input's own thread (never the caller's, never
//   the main thread), one at a time, in capture order, in the format start()
//   was given. A block may hold any number of frames above 0.
// - Once stop() returns no block is running and none will be delivered until
//   the next start(). stop() also forgets the device it used: the next
//   currentFormat() and start() look at the default input afresh.
// - A block handler never calls back into the input.
// - Only start() throws.
#include <functional>
#include <memory>

#include "platform/CapturedBlock.h"
#include "platform/Registration.h"
#include "services/audio/AudioFormat.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex {

class MicrophoneInput {
 public:
  virtual ~MicrophoneInput() = default;

  // The default input's format: 32-bit float, non-interleaved, at the device's
  // own rate and channel count. A rate of 0 or 0 channels means there is no
  // usable input right now. Also re-arms the change notice (see below).
  virtual AudioFormat currentFormat() = 0;

  // Starts delivering blocks of the default input in format (the one
  // currentFormat() gave) to onBlock. Throws ServiceError with the platform's
  // text when the input cannot be started; nothing is delivered then.
  virtual void start(const AudioFormat& format, BlockHandler onBlock) = 0;

  // Stops the flow; safe in any state. See the guarantee above.
  virtual void stop() = 0;

  // Posts onChange to queue when the input changed under us: another default
  // device, another format, the device gone, our stream moved or ended. One
  // notice per change: after a notice the next comes only once
  // currentFormat() has been called again, so a burst of changes gives one.
  // While the connection to the audio system is lost and being re-made there
  // is no notice; it comes when a usable input is back, or when the
  // connection has stayed lost for the grace period (10 s) so the recovery
  // can fail and say so. Ends when the registration is destroyed: from then
  // on no call of onChange begins (one already running may finish);
  // destroying it never waits for queue.
  virtual std::unique_ptr<Registration> observeChanges(TaskQueue& queue, std::function<void()> onChange) = 0;
};

}  // namespace tolvex
