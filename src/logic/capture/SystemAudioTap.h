// SPDX-License-Identifier: MIT
#pragma once
// Records the mix of the computer's output into the meeting's system-audio
// channel file and reports the level of every written block.
//
// Threads: start() and stop() run on worker threads and block while they wait
// for the source; they are serialised with each other, so a stop that comes
// while a start is still under way waits for it and then ends the capture it
// made. Blocks and the capture's death notice are handled on the tap's own
// serial writer queue, which alone touches the file. The channel's onFailure
// is only ever called on the main queue.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logic/capture/CaptureOutput.h"
#include "logic/capture/ChannelWriter.h"
#include "platform/SystemAudioSource.h"
#include "services/runloop/AsioQueue.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex {

class SystemAudioTap final : public std::enable_shared_from_this<SystemAudioTap> {
 public:
  // source and mainQueue must outlive the tap.
  static std::shared_ptr<SystemAudioTap> make(SystemAudioSource& source, TaskQueue& mainQueue,
                                              CaptureOutput output = CaptureOutput::standard());
  ~SystemAudioTap();
  SystemAudioTap(const SystemAudioTap&) = delete;
  SystemAudioTap& operator=(const SystemAudioTap&) = delete;

  // The channel being written; set its onFailure before start().
  ChannelWriter& channel() { return *channel_; }

  // Starts capturing the default output (and following it); the file is
  // created by the first block, in that block's format. Throws RecorderError,
  // or the source's ServiceError unchanged.
  void start(const std::filesystem::path& fileURL);
  // Stops the capture, then closes the file after every block already
  // queued. Does nothing when no capture runs.
  void stop();

  std::int64_t framesWritten() const { return channel_->framesWritten(); }
  double sampleRate() const { return channel_->sampleRate(); }
  float peak() const { return channel_->peak(); }

  // The format every system-audio capture is asked for.
  static AudioFormat captureFormat() { return AudioFormat::float32(48000, 2); }

 private:
  friend class SystemAudioTapPeer;
  SystemAudioTap(SystemAudioSource& source, TaskQueue& mainQueue, CaptureOutput output);

  void write(const CapturedBlock& block);
  void died(const std::string& reason);

  SystemAudioSource& source_;
  CaptureOutput output_;
  std::shared_ptr<ChannelWriter> channel_;

  std::mutex control_;  // one start() or stop() at a time
  std::mutex captureMutex_;
  std::unique_ptr<SystemAudioCapture> capture_;  // under captureMutex_

  // Writer queue only.
  std::optional<std::filesystem::path> fileURL_;

  // Last, so it is the first member destroyed: its thread ends before the
  // state its work touches goes away.
  std::unique_ptr<SerialQueue> writerQueue_;
};

}  // namespace tolvex
