// SPDX-License-Identifier: MIT
#pragma once
// Records the default audio input into the meeting's microphone channel file,
// in the input's format at start, and reports the level of every written
// block. Survives a change of input device: it re-attaches to whatever input
// is current and converts to the file's format where the new one differs.
//
// Threads: start() and stop() run on a caller's (worker) thread; the recovery
// after a device change runs on the main queue; the three are serialised with
// each other. Blocks are written on the engine's tap thread. onFailure and
// onLevel are only ever called on the main queue.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logic/capture/ChannelFile.h"
#include "platform/InputEngine.h"
#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFile.h"
#include "services/audio/Converter.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex {

class MicTap final : public std::enable_shared_from_this<MicTap> {
 public:
  // mainQueue must outlive the tap.
  static std::shared_ptr<MicTap> make(std::unique_ptr<InputEngine> engine, TaskQueue& mainQueue,
                                      ChannelFileMaker makeFile = realChannelFiles());
  ~MicTap();
  MicTap(const MicTap&) = delete;
  MicTap& operator=(const MicTap&) = delete;

  // Set by the owner before start(); called on the main queue.
  std::function<void(const std::string& message)> onFailure;
  std::function<void(float level)> onLevel;

  // Creates the file and starts the input. Throws TapError when there is no
  // usable input, or the platform's ServiceError unchanged. A failure to start
  // the engine leaves the file open and the tap installed until stop().
  void start(const std::filesystem::path& fileURL);
  // Safe in any state.
  void stop();

  bool deviceChangedMidRecording() const { return deviceChanged_.load(); }
  std::int64_t framesWritten() const { return framesWritten_.load(std::memory_order_relaxed); }
  double sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
  float peak() const { return peak_.load(std::memory_order_relaxed); }

  static constexpr std::uint32_t kRequestedBlockFrames = 4096;
  static constexpr std::uint32_t kMinConvertedFrames = 8192;

 private:
  MicTap(std::unique_ptr<InputEngine> engine, TaskQueue& mainQueue, ChannelFileMaker makeFile);

  void install(const AudioFormat& deviceFormat);
  void write(const AudioBuffer& block);
  void recoverFromConfigurationChange();
  void postFailure(std::string message);

  std::unique_ptr<InputEngine> engine_;
  TaskQueue& mainQueue_;
  ChannelFileMaker makeFile_;

  std::mutex control_;  // start, stop and recovery, one at a time

  // Changed only while no block can be in flight (tap removed or not yet
  // installed); read on the tap thread.
  std::unique_ptr<AudioFileWriter> file_;
  std::optional<AudioFormat> fileFormat_;
  std::unique_ptr<Converter> converter_;
  std::unique_ptr<AudioBuffer> converted_;  // tap thread; reused from block to block

  std::unique_ptr<Registration> observer_;
  bool recovering_ = false;

  std::atomic<std::int64_t> framesWritten_{0};
  std::atomic<double> sampleRate_{48000.0};
  std::atomic<bool> deviceChanged_{false};
  std::atomic<float> peak_{0.0f};
};

}  // namespace tolvex
