// SPDX-License-Identifier: MIT
#pragma once
// One channel file as a tap writes it: the file, the frames and the peak
// written so far, the loudest block since the level timer last looked, and
// the failures the tap reports. Both taps write through one of these.
//
// It keeps the file on its timeline (ChannelTimeline): before a block it
// writes the silence for audio the server never delivered (holes, overflows,
// restarts, an output that went quiet), and it keeps the file's timing record
// up to date, only ever naming frames that are already in the file.
//
// Threads: open(), write() and close() run on the tap's writing thread, or on
// any thread while no block can be in flight (the tap makes sure); the
// counters and the level meter may be used from any thread. onFailure is set
// before the first open() and is only ever called on the main queue. Levels
// are not posted: the level timer takes them, so a block costs no hand-over.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "logic/capture/ChannelTimeline.h"
#include "logic/capture/LevelMeter.h"
#include "platform/CapturedBlock.h"
#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFile.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex {

class ChannelWriter final : public std::enable_shared_from_this<ChannelWriter> {
 public:
  // mainQueue must outlive the writer. A failed write is reported as
  // writeFailurePrefix + the file service's text. label names the channel in
  // log lines ("Gap in <label> audio ...": "microphone", "system").
  static std::shared_ptr<ChannelWriter> make(TaskQueue& mainQueue, std::string writeFailurePrefix,
                                             std::string label = "microphone");

  // When a block lands relative to the blocks before it.
  struct Timing {
    // CLOCK_MONOTONIC ns at which the block's first frame was captured.
    std::optional<std::int64_t> captureTimeNs;
    // Frames (file frames) reported missing right before the block.
    std::int64_t missingFramesBefore = 0;
    // What broke the flow before the block, when known.
    std::optional<GapCause> cause;

    // A captured block's figures; missingFramesBefore stays in its rate.
    static Timing of(const CapturedBlock& block);
  };

  std::function<void(const std::string& message)> onFailure;
  // Log lines about the timeline (a gap filled), called on the main queue.
  std::function<void(const std::string& line)> onLog;

  // Starts counting afresh for a new recording (no file open), asked for
  // now: the file begins now, on the capture times' clock.
  void restart(double sampleRate);
  // Takes the file that blocks go to from now on.
  void open(std::unique_ptr<AudioFileWriter> file, double sampleRate);
  bool isOpen() const { return file_ != nullptr; }
  // Writes the silence the timeline asks for, then block; counts the frames,
  // raises the peak and offers the block's level to the meter. A file error
  // is posted to onFailure and what failed is not counted.
  void write(const AudioBuffer& block, const Timing& timing);
  void write(const AudioBuffer& block);  // no timing known
  // The flow was broken for cause (the input is being restarted): the next
  // gap the capture times show is put down to it.
  void expectGap(GapCause cause);
  // Records the final timing figures and closes the file (no more writes).
  void close();

  // Posts message to onFailure on the main queue.
  void postFailure(std::string message);

  std::int64_t framesWritten() const { return framesWritten_.load(std::memory_order_relaxed); }
  double sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
  float peak() const { return peak_.load(std::memory_order_relaxed); }
  // How fast the open file grows, in bytes per second of audio (its stored
  // format); 0 before the first open().
  double bytesPerSecond() const { return bytesPerSecond_.load(std::memory_order_relaxed); }
  // The loudest block written since the last take, or nothing when none was.
  std::optional<float> takeLevel() { return levels_.take(); }
  LevelMeter& levels() { return levels_; }

 private:
  ChannelWriter(TaskQueue& mainQueue, std::string writeFailurePrefix, std::string label);

  // Writes frames of silence; false (reported) when the file refused them.
  bool writeSilence(std::int64_t frames);
  // Writes frames [skip, end) of block; false (reported) on a file error.
  bool writeAudio(const AudioBuffer& block, std::uint32_t skip);
  void recordTiming();
  void postLog(std::string line);

  TaskQueue& mainQueue_;
  const std::string writeFailurePrefix_;
  const std::string label_;
  std::unique_ptr<AudioFileWriter> file_;
  std::optional<ChannelTimeline> timeline_;
  std::optional<std::int64_t> askedNs_;   // when the recording was asked for
  std::unique_ptr<AudioBuffer> scratch_;  // silence, or a block's tail
  std::atomic<std::int64_t> framesWritten_{0};
  std::atomic<double> sampleRate_{48000.0};
  std::atomic<float> peak_{0.0f};
  std::atomic<double> bytesPerSecond_{0.0};
  LevelMeter levels_;
};

}  // namespace tolvex
