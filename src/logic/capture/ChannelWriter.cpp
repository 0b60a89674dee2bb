// SPDX-License-Identifier: MIT
#include "logic/capture/ChannelWriter.h"

#include "logic/capture/AudioLevels.h"

namespace tolvex {

std::shared_ptr<ChannelWriter> ChannelWriter::make(TaskQueue& mainQueue, std::string writeFailurePrefix) {
  return std::shared_ptr<ChannelWriter>(new ChannelWriter(mainQueue, std::move(writeFailurePrefix)));
}

ChannelWriter::ChannelWriter(TaskQueue& mainQueue, std::string writeFailurePrefix)
    : mainQueue_(mainQueue), writeFailurePrefix_(std::move(writeFailurePrefix)) {}

void ChannelWriter::restart(double sampleRate) {
  file_.reset();
  framesWritten_.store(0, std::memory_order_relaxed);
  peak_.store(0.0f, std::memory_order_relaxed);
  sampleRate_.store(sampleRate, std::memory_order_relaxed);
}

void ChannelWriter::open(std::unique_ptr<AudioFileWriter> file, double sampleRate) {
  file_ = std::move(file);
  sampleRate_.store(sampleRate, std::memory_order_relaxed);
}

void ChannelWriter::write(const AudioBuffer& block) {
  if (!file_) return;
  try {
    // A block in another format than the file's is refused by the writer and
    // reported here: the file keeps the format it was created with.
    file_->write(block);
  } catch (const std::exception& error) {
    postFailure(writeFailurePrefix_ + error.what());
    return;
  }
  framesWritten_.fetch_add(block.frameLength(), std::memory_order_relaxed);
  const std::optional<float> level = measureBlock(block, peak_);
  if (!level) return;
  mainQueue_.post([weak = weak_from_this(), value = *level] {
    const auto self = weak.lock();
    if (self && self->onLevel) self->onLevel(value);
  });
}

void ChannelWriter::postFailure(std::string message) {
  mainQueue_.post([weak = weak_from_this(), message = std::move(message)] {
    const auto self = weak.lock();
    if (self && self->onFailure) self->onFailure(message);
  });
}

}  // namespace tolvex
