// SPDX-License-Identifier: MIT
#include "logic/mixdown/MonoResampler.h"

#include <algorithm>

#include "logic/mixdown/MergeError.h"

namespace tolvex {
namespace {

// Frames read from the file per input chunk.
constexpr std::uint32_t kChunkFrames = 8192;

}  // namespace

MonoResampler::MonoResampler(const std::filesystem::path& url, double targetRate)
    : MonoResampler(AudioFileReader::open(url), url.filename().string(), targetRate) {}

MonoResampler::MonoResampler(std::unique_ptr<AudioFileReader> file, const std::string& fileName, double targetRate)
    : file_(std::move(file)), outputFormat_(AudioFormat::float32(targetRate, 1)) {
  if (!(targetRate > 0)) throw MergeError("Couldn't create the resampler output format.");
  try {
    converter_ = std::make_unique<Converter>(chunkFormat(), outputFormat_);
  } catch (const std::exception&) {
    throw MergeError("Couldn't convert " + fileName + " to 16 kHz mono.");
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
    if (!block_) throw MergeError("Couldn't allocate a conversion buffer.");
  }
  return nextInto(*block_) ? block_.get() : nullptr;
}

bool MonoResampler::nextInto(AudioBuffer& block) {
  if (reachedEnd_) return false;
  if (readError_) std::rethrow_exception(readError_);
  if (!chunk_) {
    chunk_ = AudioBuffer::make(chunkFormat(), kChunkFrames);
    if (!chunk_) throw MergeError("Couldn't allocate a conversion buffer.");
  }
  block.setFrameLength(0);
  try {
    converter_->pull(block, [this] { return readChunk(); });
  } catch (const std::exception& error) {
    if (readError_) std::rethrow_exception(readError_);
    throw MergeError(error.what()[0] ? error.what() : "Audio conversion failed.");
  }
  if (readError_) std::rethrow_exception(readError_);
  if (block.frameLength() == 0) {
    reachedEnd_ = true;
    return false;
  }
  if (converter_->ended()) reachedEnd_ = true;
  return true;
}

}  // namespace tolvex
