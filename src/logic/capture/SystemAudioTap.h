// SPDX-License-Identifier: MIT
#pragma once
// Records the mix of every application's output (but ours) into the meeting's
// system-audio channel file, through an audio-only capture stream, and reports
// the level of every written buffer.
//
// Threads: start() and stop() run on worker threads and block while they wait
// for the capture service; they are serialised with each other, so a stop that
// comes while a start is still under way waits for it and then ends the stream
// it made. Sample buffers are handled on the tap's own serial writer queue,
// which alone touches the file and the scratch buffer. onFailure and onLevel
// are only ever called on the main queue.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/SystemAudioCapture.h"
#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFile.h"
#include "services/runloop/AsioQueue.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex {

class SystemAudioTap final : public StreamOutput,
                             public StreamDelegate,
                             public std::enable_shared_from_this<SystemAudioTap> {
 public:
  // Both must outlive the tap.
  static std::shared_ptr<SystemAudioTap> make(SystemAudioCapture& service, TaskQueue& mainQueue);
  ~SystemAudioTap() override;
  SystemAudioTap(const SystemAudioTap&) = delete;
  SystemAudioTap& operator=(const SystemAudioTap&) = delete;

  // Set by the owner before start(); called on the main queue.
  std::function<void(const std::string& message)> onFailure;
  std::function<void(float level)> onLevel;

  // Starts capturing; the file is created by the first audio buffer. Throws
  // TapError, or the service's ServiceError unchanged.
  void start(const std::filesystem::path& fileURL);
  // Stops the stream, waits for it, then closes the file after every buffer
  // already queued. Does nothing when no stream runs.
  void stop();

  std::int64_t framesWritten() const { return framesWritten_.load(std::memory_order_relaxed); }
  double sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
  float peak() const { return peak_.load(std::memory_order_relaxed); }

  // Called by the capture service.
  void didOutputSampleBuffer(const SampleBuffer& buffer, SampleBufferType type) override;
  void didStopWithError(const ServiceError& error) override;

  // The settings every system-audio stream is made with.
  static StreamConfiguration streamConfiguration();

  // For tests: the writer queue the service delivers on, and the scratch
  // buffer's capacity (0 when there is none). Writer queue only.
  TaskQueue& writerQueue() { return *writerQueue_; }
  std::uint32_t scratchCapacity() const { return scratch_ ? scratch_->frameCapacity() : 0; }
  const AudioBuffer* scratchBuffer() const { return scratch_.get(); }

 private:
  SystemAudioTap(SystemAudioCapture& service, TaskQueue& mainQueue);

  AudioBuffer* buffer(const StreamDescription& description, std::uint32_t frames);
  void report(const AudioBuffer& buffer);
  void postFailure(std::string message);

  SystemAudioCapture& service_;
  TaskQueue& mainQueue_;

  std::mutex control_;  // one start() or stop() at a time
  std::mutex streamMutex_;
  std::unique_ptr<CaptureStream> stream_;  // under streamMutex_

  // Writer queue only.
  std::unique_ptr<AudioFileWriter> file_;
  std::optional<std::filesystem::path> fileURL_;
  std::unique_ptr<AudioBuffer> scratch_;
  StreamDescription scratchDescription_{};

  std::atomic<std::int64_t> framesWritten_{0};
  std::atomic<double> sampleRate_{48000.0};
  std::atomic<float> peak_{0.0f};

  // Last, so it is the first member destroyed: its thread ends before the
  // state its work touches goes away.
  std::unique_ptr<SerialQueue> writerQueue_;
};

}  // namespace tolvex
