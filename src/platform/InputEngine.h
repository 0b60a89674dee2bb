// SPDX-License-Identifier: MIT
#pragma once
// The audio input the microphone tap records from: the default input device of
// the system, its current format, a tap that hands over captured blocks, and a
// notice when the input changes under us.
//
// Contract, for every implementation (the sound-server backend and the fakes):
// - Control calls (inputFormat, installTap, removeTap, prepare, start, stop,
//   reset, observeConfigurationChange) come from one thread at a time; the
//   caller serialises them. They may come from any thread except the engine's
//   own tap thread, and never while the caller holds a lock that a tap block
//   or a notification could need.
// - Tap blocks are delivered on the engine's own thread (neither the caller's
//   thread nor the main thread), one at a time, in capture order. A block may
//   hold any number of frames above 0, whatever size was requested.
// - After removeTap() or stop() returns, no tap block is running and none will
//   be delivered until a tap is installed and the engine started again. This is
//   what lets the tap release its file right after stopping the engine.
// - A block callback must never call back into the engine.
// - Nothing here throws except start().
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Registration.h"
#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFormat.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex {

class InputEngine {
 public:
  // One captured block, in the format the tap was installed with. The buffer
  // is only valid during the call.
  using TapBlock = std::function<void(const AudioBuffer& block)>;

  virtual ~InputEngine() = default;

  // The current input format of the default input device: 32-bit float,
  // non-interleaved, at the device's own rate and channel count. A rate of 0
  // or 0 channels means there is no usable input right now.
  virtual AudioFormat inputFormat() = 0;

  // Installs the one tap on the input, replacing an earlier one. Blocks of
  // about bufferSizeFrames frames in format (the format inputFormat() gave)
  // start flowing once the engine is started.
  virtual void installTap(std::uint32_t bufferSizeFrames, const AudioFormat& format, TapBlock block) = 0;
  // Removes the tap; safe when none is installed. See the guarantee above.
  virtual void removeTap() = 0;

  // Gets the input ready to start; never fails (start() reports failures).
  virtual void prepare() = 0;
  // Starts the flow of blocks. Throws ServiceError with the platform's text
  // when the input cannot be started; the engine then stays stopped.
  virtual void start() = 0;
  // Stops the flow; safe in any state. See the guarantee above.
  virtual void stop() = 0;
  // Drops everything the engine holds about the old input device, so that
  // inputFormat() and the next start look at the current default device.
  virtual void reset() = 0;

  // Calls onChange on queue (one call per change, asynchronously) whenever the
  // input changed under a running or prepared engine: another default device,
  // the device's format changed, the device vanished, or the connection to the
  // audio system was lost. Ends when the returned registration is destroyed:
  // from then on no call of onChange begins, not even for a change noticed
  // before (one already running on queue may still finish). Destroying the
  // registration never waits for queue.
  virtual std::unique_ptr<Registration> observeConfigurationChange(TaskQueue& queue, std::function<void()> onChange) = 0;
};

}  // namespace tolvex
