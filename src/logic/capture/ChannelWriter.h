// SPDX-License-Identifier: MIT
#pragma once
// One channel file as a tap writes it: the file, the frames and the peak
// written so far, the level of every written block, and the failures the tap
// reports. Both taps write through one of these.
//
// Threads: open(), write() and close() run on the tap's writing thread, or on
// any thread while no block can be in flight (the tap makes sure); the
// counters may be read from any thread. onFailure and onLevel are set before
// the first open() and are only ever called on the main queue.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFile.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex {

class ChannelWriter final : public std::enable_shared_from_this<ChannelWriter> {
 public:
  // mainQueue must outlive the writer. A failed write is reported as
  // writeFailurePrefix + the file service's text.
  static std::shared_ptr<ChannelWriter> make(TaskQueue& mainQueue, std::string writeFailurePrefix);

  std::function<void(const std::string& message)> onFailure;
  std::function<void(float level)> onLevel;

  // Starts counting afresh for a new recording (no file open).
  void restart(double sampleRate);
  // Takes the file that blocks go to from now on.
  void open(std::unique_ptr<AudioFileWriter> file, double sampleRate);
  bool isOpen() const { return file_ != nullptr; }
  // Writes block, counts its frames, raises the peak and posts its level. A
  // file error is posted to onFailure and the block is not counted.
  void write(const AudioBuffer& block);
  // Closes the file (no more writes).
  void close() { file_.reset(); }

  // Posts message to onFailure on the main queue.
  void postFailure(std::string message);

  std::int64_t framesWritten() const { return framesWritten_.load(std::memory_order_relaxed); }
  double sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
  float peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  ChannelWriter(TaskQueue& mainQueue, std::string writeFailurePrefix);

  TaskQueue& mainQueue_;
  const std::string writeFailurePrefix_;
  std::unique_ptr<AudioFileWriter> file_;
  std::atomic<std::int64_t> framesWritten_{0};
  std::atomic<double> sampleRate_{48000.0};
  std::atomic<float> peak_{0.0f};
};

}  // namespace tolvex
