// SPDX-License-Identifier: MIT
#pragma once
// Records the default audio input into the meeting's microphone channel file,
// in the input's format at start, and reports the level of every written
// block. Survives a change of input device: it re-attaches to whatever input
// is current and converts to the file's format where the new one differs.
//
// Threads: start() and stop() run on a caller's (worker) thread; the recovery
// after a device change runs on the main queue; the three are serialised with
// each other. Blocks are written on the input's own thread. The channel's
// onFailure is only ever called on the main queue.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "logic/capture/CaptureOutput.h"
#include "logic/capture/ChannelFile.h"
#include "logic/capture/ChannelWriter.h"
#include "platform/MicrophoneInput.h"
#include "services/audio/AudioBuffer.h"
#include "services/audio/Converter.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex {

class MicTap final : public std::enable_shared_from_this<MicTap> {
 public:
  // mainQueue must outlive the tap.
  static std::shared_ptr<MicTap> make(std::unique_ptr<MicrophoneInput> input, TaskQueue& mainQueue,
                                      ChannelFileMaker makeFile = realChannelFiles(),
                                      CaptureOutput output = CaptureOutput::standard());
  ~MicTap();
  MicTap(const MicTap&) = delete;
  MicTap& operator=(const MicTap&) = delete;

  // The channel being written; set its onFailure before start().
  ChannelWriter& channel() { return *channel_; }

  // Creates the file and starts the input. Throws RecorderError when there is
  // no usable input, or the platform's ServiceError unchanged. A failure to
  // start the input leaves the file open until stop().
  void start(const std::filesystem::path& fileURL);
  // Safe in any state.
  void stop();

  bool deviceChangedMidRecording() const { return deviceChanged_.load(); }
  std::int64_t framesWritten() const { return channel_->framesWritten(); }
  double sampleRate() const { return channel_->sampleRate(); }
  float peak() const { return channel_->peak(); }

  static constexpr std::uint32_t kMinConvertedFrames = 8192;

 private:
  MicTap(std::unique_ptr<MicrophoneInput> input, TaskQueue& mainQueue, ChannelFileMaker makeFile, CaptureOutput output);

  void startInput(const AudioFormat& deviceFormat);
  void write(const CapturedBlock& block);
  void recoverFromConfigurationChange();

  std::unique_ptr<MicrophoneInput> input_;
  TaskQueue& mainQueue_;
  ChannelFileMaker makeFile_;
  CaptureOutput output_;
  std::shared_ptr<ChannelWriter> channel_;

  std::mutex control_;  // start, stop and recovery, one at a time

  // Changed only while no block can be in flight (input stopped); read on the
  // input's thread.
  std::optional<AudioFormat> fileFormat_;
  std::unique_ptr<Converter> converter_;
  std::unique_ptr<AudioBuffer> converted_;  // input thread; reused from block to block
  // Input thread: frames into and out of the converter since it was made, to
  // date its output; a hole or break seen while it gave nothing out.
  std::int64_t convertedIn_ = 0;
  std::int64_t convertedOut_ = 0;
  std::int64_t pendingMissing_ = 0;
  std::optional<GapCause> pendingCause_;

  std::unique_ptr<Registration> observer_;
  bool recovering_ = false;
  // Set while no microphone is there: the parent hears of an absence once,
  // however many change notices the server sends before one comes back.
  bool absenceReported_ = false;
  std::atomic<bool> deviceChanged_{false};
};

}  // namespace tolvex
