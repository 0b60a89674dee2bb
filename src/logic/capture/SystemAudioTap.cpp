// SPDX-License-Identifier: MIT
#include "logic/capture/SystemAudioTap.h"

#include "logic/RecorderError.h"
#include "services/runloop/ThreadCheck.h"
#include "services/runloop/Workers.h"

namespace tolvex {

std::shared_ptr<SystemAudioTap> SystemAudioTap::make(SystemAudioSource& source, TaskQueue& mainQueue,
                                                     CaptureOutput output) {
  return std::shared_ptr<SystemAudioTap>(new SystemAudioTap(source, mainQueue, std::move(output)));
}

SystemAudioTap::SystemAudioTap(SystemAudioSource& source, TaskQueue& mainQueue, CaptureOutput output)
    : source_(source),
      output_(std::move(output)),
      channel_(ChannelWriter::make(mainQueue, "Writing system audio failed: ", "system")),
      writerQueue_(std::make_unique<SerialQueue>("dev.tolvex.capture.system-audio-writer")) {
  channel_->onLog = [log = output_.log](const std::string& line) {
    if (log) log(line);
  };
}

SystemAudioTap::~SystemAudioTap() {
  // The last reference can go on the writer queue itself, at the end of a
  // block's handling: that queue's thread cannot join itself, so another
  // thread ends it once the handling has returned.
  if (writerQueue_->isCurrent()) runAsync([queue = std::shared_ptr<SerialQueue>(std::move(writerQueue_))] {});
}

void SystemAudioTap::start(const std::filesystem::path& fileURL) {
  std::lock_guard control(control_);
  runSync(*writerQueue_, [&] {
    fileURL_ = fileURL;
    channel_->restart(channel_->sampleRate());
  });

  if (source_.outputs().empty()) throw RecorderError("No display found to attach system-audio capture to.");

  // The handlers use the tap weakly: a block may still wait on the writer
  // queue when the tap goes.
  const std::weak_ptr<SystemAudioTap> weak = weak_from_this();
  auto capture = source_.start(
      std::nullopt, captureFormat(), *writerQueue_,
      [weak](const CapturedBlock& block) {
        if (auto self = weak.lock()) self->write(block);
      },
      [weak](const std::string& reason) {
        if (auto self = weak.lock()) self->died(reason);
      });
  {
    std::lock_guard lock(captureMutex_);
    capture_ = std::move(capture);
  }
  output_.log("System audio tap started");
}

void SystemAudioTap::stop() {
  std::lock_guard control(control_);
  std::unique_ptr<SystemAudioCapture> capture;
  {
    // Cleared before the stop, so that a death reported from here on is ignored.
    std::lock_guard lock(captureMutex_);
    capture = std::move(capture_);
  }
  if (!capture) return;
  capture->stop();
  capture.reset();
  // After every block already queued, so no block is written after the close.
  runSync(*writerQueue_, [this] { channel_->close(); });
  output_.log("System audio tap stopped (" + std::to_string(framesWritten()) + " frames)");
}

void SystemAudioTap::died(const std::string& reason) {
  TOLVEX_ON_QUEUE(*writerQueue_);
  {
    std::lock_guard lock(captureMutex_);
    if (!capture_) return;
  }
  output_.log("ERROR System audio stream died: " + reason);
  channel_->postFailure(reason);
}

void SystemAudioTap::write(const CapturedBlock& block) {
  TOLVEX_ON_QUEUE(*writerQueue_);
  if (!fileURL_) return;
  const AudioBuffer& audio = block.audio;
  if (audio.frameLength() == 0 || !audio.floatChannelData()) return;
  if (!channel_->isOpen()) {
    try {
      channel_->open(AudioFileWriter::create(*fileURL_, audio.format(), audio.format()), audio.format().sampleRate);
    } catch (const std::exception&) {
      channel_->postFailure("Couldn't create the system-audio file.");
      return;
    }
  }
  channel_->write(audio, ChannelWriter::Timing::of(block));
}

}  // namespace tolvex
