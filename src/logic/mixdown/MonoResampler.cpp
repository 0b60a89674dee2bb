// SPDX-License-Identifier: MIT
#include "logic/mixdown/MonoResampler.h"

#include <algorithm>

#include "logic/RecorderError.h"

namespace tolvex {
namespace {

// Frames read from the file per input chunk.
constexpr std::uint32_t kChunkFrames = 8192;

}  // namespace

MonoResampler::MonoResampler(const std::filesystem::path& url, double targetRate, const ChannelPlacement& placement)
    : MonoResampler(AudioFileReader::open(url), url.filename().string(), targetRate, placement) {}

MonoResampler::MonoResampler(std::unique_ptr<AudioFileReader> file, const std::string& fileName, double targetRate)
    : MonoResampler(std::move(file), fileName, targetRate, ChannelPlacement{}) {}

MonoResampler::MonoResampler(std::unique_ptr<AudioFileReader> file, const std::string& fileName, double targetRate,
                             const ChannelPlacement& placement)
    : file_(std::move(file)), outputFormat_(AudioFormat::float32(targetRate, 1)), leadLeft_(placement.leadFrames) {
  if (!(targetRate > 0)) throw RecorderError("Couldn't create the resampler output format.");
  try {
    // The chunks keep the file's rate; the converter takes them as audio of
    // the rate the clock really ran at.
    AudioFormat input = chunkFormat();
    if (placement.inputRate > 0) input.sampleRate = placement.inputRate;
    converter_ = std::make_unique<Converter>(input, outputFormat_);
  } catch (const std::exception&) {
    throw RecorderError("Couldn't convert " + fileName + " to 16 kHz mono.");
  }
}

MonoResampler::~MonoResampler() = default;

AudioFormat MonoResampler::chunkFormat() const {
  // Several channels stay interleaved, as files store them: the reader hands
  // them over without de-interleaving channels of which only the first is used.
  AudioFormat format = file_->processingFormat();
  format.interleaved = format.channels > 1;
  return format;
}

const AudioBuffer* MonoResampler::readChunk() {
  const std::int64_t remaining = file_->length() - file_->framePosition();
  if (remaining <= 0 || !chunk_) return nullptr;
  const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, kChunkFrames));
  try {
    file_->read(*chunk_, n);
  } catch (...) {
    readError_ = std::current_exception();
    return nullptr;
  }
  return chunk_->frameLength() > 0 ? chunk_.get() : nullptr;
}

const AudioBuffer* MonoResampler::next(std::uint32_t maxFrames) {
  if (reachedEnd_) return nullptr;
  if (readError_) std::rethrow_exception(readError_);
  // The block is made once and reused. Failing to get it is an error, never
  // an early end: a stream cut short would pass for a whole one.
  if (!block_ || block_->frameCapacity() != maxFrames) {
    block_ = maxFrames > 0 ? AudioBuffer::make(outputFormat_, maxFrames) : nullptr;
    if (!block_) throw RecorderError("Couldn't allocate a conversion buffer.");
  }
  return nextInto(*block_) ? block_.get() : nullptr;
}

bool MonoResampler::nextInto(AudioBuffer& block) {
  if (reachedEnd_) return false;
  if (readError_) std::rethrow_exception(readError_);
  if (!chunk_) {
    chunk_ = AudioBuffer::make(chunkFormat(), kChunkFrames);
    if (!chunk_) throw RecorderError("Couldn't allocate a conversion buffer.");
  }
  block.setFrameLength(0);
  if (leadLeft_ > 0) {
    const auto frames = static_cast<std::uint32_t>(std::min<std::int64_t>(leadLeft_, block.frameCapacity()));
    std::fill_n(block.floatChannelData()[0], frames, 0.0f);
    block.setFrameLength(frames);
    leadLeft_ -= frames;
    if (frames == block.frameCapacity()) return true;
  }
  try {
    converter_->pull(block, [this] { return readChunk(); });
  } catch (const std::exception& error) {
    if (readError_) std::rethrow_exception(readError_);
    throw RecorderError(error.what()[0] ? error.what() : "Audio conversion failed.");
  }
  if (readError_) std::rethrow_exception(readError_);
  if (block.frameLength() == 0) {
    reachedEnd_ = true;
    return false;
  }
  if (converter_->ended() && leadLeft_ == 0) reachedEnd_ = true;
  return true;
}

}  // namespace tolvex
