// SPDX-License-Identifier: MIT
#include "logic/capture/MicTap.h"

#include <cmath>
#include <limits>

#include "logic/capture/AudioLevels.h"
#include "logic/capture/RateText.h"
#include "logic/capture/TapError.h"
#include "services/ServiceError.h"
#include "services/events/Output.h"

namespace tolvex {

namespace {

// A rate that is not a number is not above 0 either.
bool usable(const AudioFormat& format) { return format.sampleRate > 0 && format.channels != 0; }

}  // namespace

std::shared_ptr<MicTap> MicTap::make(std::unique_ptr<InputEngine> engine, TaskQueue& mainQueue,
                                     ChannelFileMaker makeFile) {
  return std::shared_ptr<MicTap>(new MicTap(std::move(engine), mainQueue, std::move(makeFile)));
}

MicTap::MicTap(std::unique_ptr<InputEngine> engine, TaskQueue& mainQueue, ChannelFileMaker makeFile)
    : engine_(std::move(engine)), mainQueue_(mainQueue), makeFile_(std::move(makeFile)) {}

MicTap::~MicTap() {
  // The tap block refers to this object: detach it before the fields it uses
  // go. The engine guarantees no block is in flight once this returns.
  observer_.reset();
  engine_->removeTap();
}

void MicTap::start(const std::filesystem::path& fileURL) {
  std::lock_guard control(control_);
  framesWritten_.store(0, std::memory_order_relaxed);
  peak_.store(0.0f, std::memory_order_relaxed);
  deviceChanged_.store(false);

  const AudioFormat deviceFormat = engine_->inputFormat();
  if (!usable(deviceFormat)) throw TapError("No usable microphone input was found.");
  sampleRate_.store(deviceFormat.sampleRate, std::memory_order_relaxed);

  // A tap left from an earlier start must not see the new file half made.
  engine_->removeTap();
  file_ = makeFile_(fileURL, deviceFormat, deviceFormat);
  fileFormat_ = deviceFormat;
  converter_.reset();

  install(deviceFormat);
  observer_ = engine_->observeConfigurationChange(mainQueue_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->recoverFromConfigurationChange();
  });

  engine_->prepare();
  engine_->start();
  log("Mic tap started at " + rateText(deviceFormat.sampleRate) + " Hz");
}

void MicTap::stop() {
  std::lock_guard control(control_);
  observer_.reset();
  engine_->removeTap();
  engine_->stop();
  // No block is in flight any more: the file can go.
  file_.reset();
  fileFormat_.reset();
  converter_.reset();
  converted_.reset();
  log("Mic tap stopped (" + std::to_string(framesWritten()) + " frames)");
}

void MicTap::install(const AudioFormat& deviceFormat) {
  // The block uses this object without owning it: the destructor detaches the
  // tap first, so the last owner never goes on the engine's own thread.
  engine_->installTap(kRequestedBlockFrames, deviceFormat, [this](const AudioBuffer& block) { write(block); });
}

void MicTap::postFailure(std::string message) {
  mainQueue_.post([weak = weak_from_this(), message = std::move(message)] {
    const auto self = weak.lock();
    if (self && self->onFailure) self->onFailure(message);
  });
}

void MicTap::write(const AudioBuffer& block) {
  if (!file_ || !fileFormat_) return;

  const AudioBuffer* toWrite = &block;
  if (converter_) {
    const double ratio = fileFormat_->sampleRate / block.format().sampleRate;
    const double scaled = std::trunc(static_cast<double>(block.frameLength()) * ratio);
    // A product that is not finite or does not fit a frame count is never written.
    if (!std::isfinite(scaled) || scaled < 0 ||
        scaled > static_cast<double>(std::numeric_limits<std::uint32_t>::max() - 64))
      return;
    const std::uint32_t needed = static_cast<std::uint32_t>(scaled) + 64;
    if (!converted_ || converted_->frameCapacity() < needed || converted_->format() != *fileFormat_) {
      converted_ = AudioBuffer::make(*fileFormat_, std::max(needed, kMinConvertedFrames));
      if (!converted_) return;
    }
    converted_->setFrameLength(0);
    try {
      converter_->push(block, *converted_);
    } catch (const std::exception&) {
      return;  // a conversion error drops the block
    }
    if (converted_->frameLength() == 0) return;
    toWrite = converted_.get();
  } else if (block.format() != *fileFormat_) {
    return;  // never append another format to the file
  }

  try {
    file_->write(*toWrite);
  } catch (const std::exception& error) {
    postFailure(std::string("Writing microphone audio failed: ") + error.what());
    return;
  }
  framesWritten_.fetch_add(toWrite->frameLength(), std::memory_order_relaxed);

  const std::optional<float> level = measureBlock(*toWrite, peak_);
  if (!level) return;
  auto callback = onLevel;
  if (!callback) return;
  mainQueue_.post([callback = std::move(callback), value = *level] { callback(value); });
}

void MicTap::recoverFromConfigurationChange() {
  std::lock_guard control(control_);
  if (!file_ || recovering_) return;
  recovering_ = true;
  deviceChanged_.store(true);
  log("WARN Mic route changed at " + std::to_string(framesWritten()) +
      " frames \u2014 recovering (gap marker)");

  engine_->removeTap();
  engine_->stop();
  engine_->reset();

  const AudioFormat deviceFormat = engine_->inputFormat();
  if (!usable(deviceFormat) || !fileFormat_) {
    postFailure("The microphone disappeared mid-recording and couldn't be recovered.");
    recovering_ = false;
    return;
  }

  // The tap is detached, so no block sees the converter change.
  converter_.reset();
  if (deviceFormat != *fileFormat_) {
    try {
      converter_ = std::make_unique<Converter>(deviceFormat, *fileFormat_);
    } catch (const std::exception& error) {
      // Without a converter the new input's blocks cannot go into this file.
      postFailure(std::string("Couldn't restart the microphone after a device change: ") + error.what());
      recovering_ = false;
      return;
    }
  }
  install(deviceFormat);
  engine_->prepare();
  try {
    engine_->start();
  } catch (const std::exception& error) {
    postFailure(std::string("Couldn't restart the microphone after a device change: ") + error.what());
    recovering_ = false;
    return;
  }
  log("Mic recovered on new device at " + rateText(deviceFormat.sampleRate) + " Hz");
  recovering_ = false;
}

}  // namespace tolvex
