// SPDX-License-Identifier: MIT
#include "logic/capture/ChannelWriter.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "logic/capture/AudioLevels.h"
#include "logic/capture/DiskSpace.h"

namespace tolvex {

namespace {

// Silence and block tails are written in pieces of at most this many frames.
constexpr std::uint32_t kScratchFrames = 4096;

}  // namespace

// A block with no break leaves cause empty; write() then announces nothing, so a cause given
// earlier through expectGap() is not replaced.
ChannelWriter::Timing ChannelWriter::Timing::of(const CapturedBlock& block) {
  Timing timing;
  timing.captureTimeNs = block.captureTimeNs;
  timing.missingFramesBefore = block.missingFramesBefore;
  switch (block.breakBefore) {
    case StreamBreak::None: break;
    case StreamBreak::OutputSwitch: timing.cause = GapCause::OutputSwitch; break;
    case StreamBreak::ServerRestart: timing.cause = GapCause::ServerRestart; break;
    case StreamBreak::ClockStep: timing.cause = GapCause::ClockStep; break;
  }
  return timing;
}

std::shared_ptr<ChannelWriter> ChannelWriter::make(TaskQueue& mainQueue, std::string writeFailurePrefix,
                                                   std::string label) {
  // The private constructor is out of reach for std::make_shared, hence plain new. A shared_ptr
  // has to own the writer because postLog() and postFailure() use weak_from_this().
  return std::shared_ptr<ChannelWriter>(new ChannelWriter(mainQueue, std::move(writeFailurePrefix), std::move(label)));
}

ChannelWriter::ChannelWriter(TaskQueue& mainQueue, std::string writeFailurePrefix, std::string label)
    : mainQueue_(mainQueue), writeFailurePrefix_(std::move(writeFailurePrefix)), label_(std::move(label)) {}

void ChannelWriter::restart(double sampleRate) {
  // Closing comes first: it records the old file's last timing figures, which are read from
  // timeline_ and would be lost once that is reset.
  close();
  timeline_.reset();
  framesWritten_.store(0, std::memory_order_relaxed);
  peak_.store(0.0f, std::memory_order_relaxed);
  levels_.take();  // an earlier recording's level is not this one's
  sampleRate_.store(sampleRate, std::memory_order_relaxed);
  // Capture times are on CLOCK_MONOTONIC, which steady_clock reads here.
  askedNs_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ChannelWriter::open(std::unique_ptr<AudioFileWriter> file, double sampleRate) {
  file_ = std::move(file);
  sampleRate_.store(sampleRate, std::memory_order_relaxed);
  // Each file gets a timeline of its own, and beginsAt() has to reach it before the first block
  // does.
  timeline_.emplace(label_, sampleRate);
  if (askedNs_) timeline_->beginsAt(*askedNs_);
  scratch_.reset();
  if (file_) bytesPerSecond_.store(channelBytesPerSecond(file_->storedFormat()), std::memory_order_relaxed);
}

void ChannelWriter::expectGap(GapCause cause) {
  if (timeline_) timeline_->expectGap(cause);
}

void ChannelWriter::write(const AudioBuffer& block, const Timing& timing) {
  if (!file_ || !timeline_) return;
  if (block.format() != file_->processingFormat()) {
    // Refused by the writer and reported, before it takes a place on the
    // timeline: the file keeps the format it was created with.
    try {
      file_->write(block);
    } catch (const std::exception& error) {
      postFailure(writeFailurePrefix_ + error.what());
    }
    return;
  }
  // Announced before hole() and block() are asked, so that a gap found at this very block is put
  // down to the cause.
  if (timing.cause) timeline_->expectGap(*timing.cause);
  if (timing.missingFramesBefore > 0) {
    const ChannelTimeline::Step hole = timeline_->hole(timing.missingFramesBefore);
    if (hole.logLine) postLog(*hole.logLine);
    if (!writeSilence(hole.silenceFrames)) return;
  }
  const ChannelTimeline::Step step = timeline_->block(block.frameLength(), timing.captureTimeNs);
  if (step.logLine) postLog(*step.logLine);
  const bool timingChanged = step.timingChanged;
  // If the silence cannot be written the block is given up too: without it the audio would sit too
  // early in the file.
  if (!writeSilence(step.silenceFrames)) return;
  // A block that the earlier stream covers completely is neither written nor measured: of 1024
  // frames, skipFrames 1024 leaves nothing, while 1000 leaves the last 24.
  if (step.skipFrames < static_cast<std::int64_t>(block.frameLength())) {
    if (!writeAudio(block, static_cast<std::uint32_t>(step.skipFrames))) return;
    // Reached only after a successful write, so a refused block does not count towards the level.
    // The whole block is measured, skipped frames included.
    if (const std::optional<float> level = measureBlock(block, peak_)) levels_.offer(*level);
  }
  // After the frames it describes are written: the record never names frames
  // the file does not hold.
  if (timingChanged) recordTiming();
}

void ChannelWriter::write(const AudioBuffer& block) { write(block, Timing{}); }

void ChannelWriter::close() {
  // The figures go in while the file is still open. A second close() finds file_ empty and does
  // nothing.
  if (file_) recordTiming();
  file_.reset();
}

bool ChannelWriter::writeSilence(std::int64_t frames) {
  if (frames <= 0) return true;
  const AudioFormat& format = file_->processingFormat();
  if (!scratch_ || scratch_->format() != format) scratch_ = AudioBuffer::make(format, kScratchFrames);
  if (!scratch_ || !scratch_->floatChannelData()) return false;
  // writeAudio() copies block tails into the same buffer, so it may hold old audio and is zeroed
  // on each call.
  for (std::uint32_t c = 0; c < format.channels; ++c)
    std::fill_n(scratch_->floatChannelData()[c], kScratchFrames, 0.0f);
  while (frames > 0) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::int64_t>(frames, kScratchFrames));
    scratch_->setFrameLength(piece);
    try {
      file_->write(*scratch_);
    } catch (const std::exception& error) {
      postFailure(writeFailurePrefix_ + error.what());
      return false;
    }
    // Counted piece by piece, so a failure part way keeps what was accepted: 10000 frames go as
    // 4096, 4096 and 1808, and if the last is refused, 8192 are counted.
    framesWritten_.fetch_add(piece, std::memory_order_relaxed);
    frames -= piece;
  }
  return true;
}

bool ChannelWriter::writeAudio(const AudioBuffer& block, std::uint32_t skip) {
  try {
    if (skip == 0) {
      file_->write(block);
    } else {
      // Frames captured twice are left out: the rest goes through a copy.
      const AudioFormat& format = block.format();
      if (!scratch_ || scratch_->format() != format) scratch_ = AudioBuffer::make(format, kScratchFrames);
      if (!scratch_ || !scratch_->floatChannelData() || !block.floatChannelData()) return false;
      // With 6000 frames and skip 1000, the pieces start at frames 1000 and 5096 and are 4096 and
      // 904 long.
      for (std::uint32_t at = skip; at < block.frameLength();) {
        const std::uint32_t piece = std::min(block.frameLength() - at, kScratchFrames);
        for (std::uint32_t c = 0; c < format.channels; ++c)
          std::memcpy(scratch_->floatChannelData()[c], block.floatChannelData()[c] + at, piece * sizeof(float));
        scratch_->setFrameLength(piece);
        file_->write(*scratch_);
        at += piece;
      }
    }
  } catch (const std::exception& error) {
    postFailure(writeFailurePrefix_ + error.what());
    return false;
  }
  // write() passes a skip below the block's length, so this unsigned subtraction cannot wrap.
  framesWritten_.fetch_add(block.frameLength() - skip, std::memory_order_relaxed);
  return true;
}

void ChannelWriter::recordTiming() {
  if (!file_ || !timeline_) return;
  const std::optional<ChannelTiming> timing = timeline_->timing();
  if (!timing) return;
  // A failure is posted but goes no further, so close() still releases the file afterwards.
  try {
    file_->writeTiming(*timing);
  } catch (const std::exception& error) {
    postFailure(writeFailurePrefix_ + error.what());
  }
}

void ChannelWriter::postLog(std::string line) {
  // The weak pointer keeps a queued line from prolonging the writer's life; if the writer is gone
  // when the task runs, the line is dropped.
  mainQueue_.post([weak = weak_from_this(), line = std::move(line)] {
    const auto self = weak.lock();
    if (self && self->onLog) self->onLog(line);
  });
}

void ChannelWriter::postFailure(std::string message) {
  mainQueue_.post([weak = weak_from_this(), message = std::move(message)] {
    const auto self = weak.lock();
    if (self && self->onFailure) self->onFailure(message);
  });
}

}  // namespace tolvex
