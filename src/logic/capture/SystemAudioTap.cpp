// SPDX-License-Identifier: MIT
#include "logic/capture/SystemAudioTap.h"

#include <algorithm>
#include <future>
#include <limits>

#include "logic/capture/AudioLevels.h"
#include "logic/capture/TapError.h"
#include "services/events/Output.h"
#include "services/runloop/Workers.h"

namespace tolvex {

namespace {

// Waits on a worker thread for a service completion; gives the error's text.
// Only the text crosses threads: the error object stays with the service.
std::optional<std::string> waitFor(const std::function<void(CaptureCompletion)>& call) {
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = done->get_future();
  call([done](const std::optional<ServiceError>& error) {
    done->set_value(error ? std::optional<std::string>(std::string(error->what())) : std::nullopt);
  });
  return result.get();
}

// Equal in every field the samples depend on; reserved is not one of them. A
// NaN rate matches nothing.
bool sameLayout(const StreamDescription& a, const StreamDescription& b) {
  return a.sampleRate == b.sampleRate && a.formatId == b.formatId && a.formatFlags == b.formatFlags &&
         a.bytesPerPacket == b.bytesPerPacket && a.framesPerPacket == b.framesPerPacket &&
         a.bytesPerFrame == b.bytesPerFrame && a.channelsPerFrame == b.channelsPerFrame &&
         a.bitsPerChannel == b.bitsPerChannel;
}

constexpr std::uint32_t kMinScratchFrames = 4096;

}  // namespace

std::shared_ptr<SystemAudioTap> SystemAudioTap::make(SystemAudioCapture& service, TaskQueue& mainQueue) {
  return std::shared_ptr<SystemAudioTap>(new SystemAudioTap(service, mainQueue));
}

SystemAudioTap::SystemAudioTap(SystemAudioCapture& service, TaskQueue& mainQueue)
    : service_(service),
      mainQueue_(mainQueue),
      writerQueue_(std::make_unique<SerialQueue>("dev.tolvex.capture.system-audio-writer")) {}

SystemAudioTap::~SystemAudioTap() {
  // The last reference can go on the writer queue itself, at the end of a
  // buffer's handling: that queue's thread cannot join itself, so another
  // thread ends it once the handling has returned.
  if (writerQueue_->isCurrent()) runAsync([queue = std::shared_ptr<SerialQueue>(std::move(writerQueue_))] {});
}

StreamConfiguration SystemAudioTap::streamConfiguration() {
  StreamConfiguration configuration;
  configuration.capturesAudio = true;
  configuration.excludesCurrentProcessAudio = true;
  configuration.sampleRate = 48000;
  configuration.channelCount = 2;
  configuration.width = 2;
  configuration.height = 2;
  configuration.minimumFrameInterval = MediaTime{1, 2};
  return configuration;
}

void SystemAudioTap::start(const std::filesystem::path& fileURL) {
  std::lock_guard control(control_);
  runSync(*writerQueue_, [&] { fileURL_ = fileURL; });
  framesWritten_.store(0, std::memory_order_relaxed);
  peak_.store(0.0f, std::memory_order_relaxed);

  struct ContentAnswer {
    std::optional<ShareableContent> content;
    std::optional<std::string> error;
  };
  auto answer = std::make_shared<std::promise<ContentAnswer>>();
  auto answered = answer->get_future();
  service_.getShareableContent(false, false,
                               [answer](const std::optional<ShareableContent>& content,
                                        const std::optional<ServiceError>& error) {
                                 answer->set_value(error ? ContentAnswer{std::nullopt, std::string(error->what())}
                                                         : ContentAnswer{content, std::nullopt});
                               });
  const ContentAnswer reply = answered.get();
  if (reply.error) throw ServiceError(*reply.error);
  const std::optional<ShareableContent>& content = reply.content;
  if (!content || content->displays.empty()) throw TapError("No display found to attach system-audio capture to.");

  const ContentFilter filter{content->displays.front(), {}};
  std::unique_ptr<CaptureStream> stream = service_.makeStream(filter, streamConfiguration(), weak_from_this());
  stream->addStreamOutput(weak_from_this(), SampleBufferType::Audio, *writerQueue_);
  if (auto error = waitFor([&](CaptureCompletion done) { stream->startCapture(std::move(done)); }))
    throw ServiceError(*error);
  {
    std::lock_guard lock(streamMutex_);
    stream_ = std::move(stream);
  }
  log("System audio tap started");
}

void SystemAudioTap::stop() {
  std::lock_guard control(control_);
  std::unique_ptr<CaptureStream> stream;
  {
    // Cleared before the wait, so that a death reported from here on is ignored.
    std::lock_guard lock(streamMutex_);
    stream = std::move(stream_);
  }
  if (!stream) return;
  waitFor([&](CaptureCompletion done) { stream->stopCapture(std::move(done)); });  // an error changes nothing
  stream.reset();
  // After every buffer already queued, so no buffer is written after the close.
  runSync(*writerQueue_, [this] {
    file_.reset();
    scratch_.reset();
  });
  log("System audio tap stopped (" + std::to_string(framesWritten()) + " frames)");
}

void SystemAudioTap::didStopWithError(const ServiceError& error) {
  {
    std::lock_guard lock(streamMutex_);
    if (!stream_) return;
  }
  log(std::string("ERROR System audio stream died: ") + error.what());
  postFailure(error.what());
}

void SystemAudioTap::postFailure(std::string message) {
  mainQueue_.post([weak = weak_from_this(), message = std::move(message)] {
    const auto self = weak.lock();
    if (self && self->onFailure) self->onFailure(message);
  });
}

void SystemAudioTap::didOutputSampleBuffer(const SampleBuffer& sample, SampleBufferType type) {
  if (type != SampleBufferType::Audio) return;
  if (!sample.isValid()) return;
  if (!fileURL_) return;
  const std::optional<StreamDescription> description = sample.streamDescription();
  if (!description) return;
  const std::int64_t count = sample.numSamples();
  if (count < 1 || count > std::numeric_limits<std::int32_t>::max()) return;
  const auto frames = static_cast<std::uint32_t>(count);

  AudioBuffer* scratch = buffer(*description, frames);
  if (scratch == nullptr) return;

  if (!file_) {
    sampleRate_.store(scratch->format().sampleRate, std::memory_order_relaxed);
    try {
      file_ = AudioFileWriter::create(*fileURL_, scratch->format(), scratch->format());
    } catch (const std::exception&) {
      postFailure("Couldn't create the system-audio file.");
      return;
    }
  }

  scratch->setFrameLength(frames);
  if (sample.copyPCMDataInto(0, count, *scratch) != 0) return;

  try {
    // A buffer in another format than the file's is refused by the writer and
    // reported here: the file keeps the format it was created with.
    file_->write(*scratch);
  } catch (const std::exception& error) {
    postFailure(std::string("Writing system audio failed: ") + error.what());
    return;
  }
  framesWritten_.fetch_add(frames, std::memory_order_relaxed);
  report(*scratch);
}

AudioBuffer* SystemAudioTap::buffer(const StreamDescription& description, std::uint32_t frames) {
  if (scratch_ && scratch_->frameCapacity() >= frames && sameLayout(description, scratchDescription_))
    return scratch_.get();
  const std::optional<AudioFormat> format = formatFrom(description);
  if (!format) return nullptr;
  auto fresh = AudioBuffer::make(*format, std::max(frames, kMinScratchFrames));
  if (!fresh) return nullptr;
  scratch_ = std::move(fresh);
  scratchDescription_ = description;
  return scratch_.get();
}

void SystemAudioTap::report(const AudioBuffer& written) {
  const std::optional<float> level = measureBlock(written, peak_);
  if (!level) return;
  auto callback = onLevel;
  if (!callback) return;
  mainQueue_.post([callback = std::move(callback), value = *level] { callback(value); });
}

}  // namespace tolvex
