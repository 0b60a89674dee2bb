// SPDX-License-Identifier: MIT
#include "logic/capture/MicTap.h"

#include <cmath>
#include <limits>

#include "logic/RecorderError.h"
#include "logic/capture/RateText.h"
#include "services/ServiceError.h"

namespace tolvex {

namespace {

// A rate that is not a number is not above 0 either.
bool usable(const AudioFormat& format) { return format.sampleRate > 0 && format.channels != 0; }

}  // namespace

std::shared_ptr<MicTap> MicTap::make(std::unique_ptr<MicrophoneInput> input, TaskQueue& mainQueue,
                                     ChannelFileMaker makeFile, CaptureOutput output) {
  return std::shared_ptr<MicTap>(new MicTap(std::move(input), mainQueue, std::move(makeFile), std::move(output)));
}

MicTap::MicTap(std::unique_ptr<MicrophoneInput> input, TaskQueue& mainQueue, ChannelFileMaker makeFile,
               CaptureOutput output)
    : input_(std::move(input)),
      mainQueue_(mainQueue),
      makeFile_(std::move(makeFile)),
      output_(std::move(output)),
      channel_(ChannelWriter::make(mainQueue, "Writing microphone audio failed: ", "microphone")) {
  channel_->onLog = [log = output_.log](const std::string& line) {
    if (log) log(line);
  };
}

MicTap::~MicTap() {
  // The block handler refers to this object: stop the input before the fields
  // it uses go. The input guarantees no block is in flight once this returns.
  observer_.reset();
  input_->stop();
}

void MicTap::start(const std::filesystem::path& fileURL) {
  std::lock_guard control(control_);
  deviceChanged_.store(false);
  // An input left running from an earlier start must not see the new file half made.
  input_->stop();

  const AudioFormat deviceFormat = input_->currentFormat();
  if (!usable(deviceFormat)) {
    channel_->restart(channel_->sampleRate());
    throw RecorderError("No usable microphone input was found.");
  }
  channel_->restart(deviceFormat.sampleRate);
  channel_->open(makeFile_(fileURL, deviceFormat, deviceFormat), deviceFormat.sampleRate);
  fileFormat_ = deviceFormat;
  converter_.reset();
  convertedIn_ = 0;
  convertedOut_ = 0;
  pendingMissing_ = 0;
  pendingCause_.reset();

  observer_ = input_->observeChanges(mainQueue_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->recoverFromConfigurationChange();
  });
  startInput(deviceFormat);
  output_.log("Mic tap started at " + rateText(deviceFormat.sampleRate) + " Hz");
}

void MicTap::stop() {
  std::lock_guard control(control_);
  observer_.reset();
  input_->stop();
  // No block is in flight any more: the file can go.
  channel_->close();
  fileFormat_.reset();
  converter_.reset();
  converted_.reset();
  output_.log("Mic tap stopped (" + std::to_string(framesWritten()) + " frames)");
}

void MicTap::startInput(const AudioFormat& deviceFormat) {
  // The handler uses this object without owning it: the destructor stops the
  // input first, so the last owner never goes on the input's own thread.
  input_->start(deviceFormat, [this](const CapturedBlock& block) { write(block); });
}

void MicTap::write(const CapturedBlock& captured) {
  const AudioBuffer& block = captured.audio;
  if (!channel_->isOpen() || !fileFormat_) return;

  const AudioBuffer* toWrite = &block;
  ChannelWriter::Timing timing = ChannelWriter::Timing::of(captured);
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
    // The converter holds output back: the first frame out now was captured
    // that much before the block's first frame.
    const double inRate = block.format().sampleRate;
    const double heldBackNs =
        (static_cast<double>(convertedIn_) - static_cast<double>(convertedOut_) * inRate / fileFormat_->sampleRate) *
        1e9 / inRate;
    convertedIn_ += block.frameLength();
    try {
      converter_->push(block, *converted_);
    } catch (const std::exception&) {
      return;  // a conversion error drops the block
    }
    convertedOut_ += converted_->frameLength();
    if (timing.captureTimeNs) *timing.captureTimeNs -= std::llround(heldBackNs);
    timing.missingFramesBefore = std::llround(static_cast<double>(timing.missingFramesBefore) * ratio);
    if (converted_->frameLength() == 0) {
      // Nothing out yet: a hole or break waits for the next block out.
      pendingMissing_ += timing.missingFramesBefore;
      if (timing.cause) pendingCause_ = timing.cause;
      return;
    }
    timing.missingFramesBefore += pendingMissing_;
    if (!timing.cause) timing.cause = pendingCause_;
    pendingMissing_ = 0;
    pendingCause_.reset();
    toWrite = converted_.get();
  } else if (block.format() != *fileFormat_) {
    return;  // never append another format to the file
  }
  channel_->write(*toWrite, timing);
}

void MicTap::recoverFromConfigurationChange() {
  std::lock_guard control(control_);
  if (!channel_->isOpen() || recovering_) return;
  recovering_ = true;
  deviceChanged_.store(true);
  output_.log("WARN Mic route changed at " + std::to_string(framesWritten()) +
              " frames \u2014 recovering (gap marker)");

  input_->stop();

  const AudioFormat deviceFormat = input_->currentFormat();
  if (!usable(deviceFormat) || !fileFormat_) {
    if (!absenceReported_) channel_->postFailure("The microphone disappeared mid-recording and couldn't be recovered.");
    absenceReported_ = true;
    recovering_ = false;
    return;
  }

  // The input is stopped, so no block sees the converter change. The new
  // stream starts after a gap the timeline measures.
  channel_->expectGap(GapCause::DeviceChange);
  converter_.reset();
  convertedIn_ = 0;
  convertedOut_ = 0;
  pendingMissing_ = 0;
  pendingCause_.reset();
  if (deviceFormat != *fileFormat_) {
    try {
      converter_ = std::make_unique<Converter>(deviceFormat, *fileFormat_);
    } catch (const std::exception& error) {
      // Without a converter the new input's blocks cannot go into this file.
      channel_->postFailure(std::string("Couldn't restart the microphone after a device change: ") + error.what());
      recovering_ = false;
      return;
    }
  }
  try {
    startInput(deviceFormat);
  } catch (const std::exception& error) {
    channel_->postFailure(std::string("Couldn't restart the microphone after a device change: ") + error.what());
    recovering_ = false;
    return;
  }
  output_.log("Mic recovered on new device at " + rateText(deviceFormat.sampleRate) + " Hz");
  absenceReported_ = false;
  recovering_ = false;
}

}  // namespace tolvex
