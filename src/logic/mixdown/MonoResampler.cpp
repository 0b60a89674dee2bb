#include "logic/mixdown/MonoResampler.h"

#include <soxr.h>

#include <algorithm>

#include "logic/mixdown/MergeError.h"

namespace tolvex {
namespace {

// Frames read from the file per input chunk.
constexpr std::uint32_t kChunkFrames = 8192;

struct SoxrDeleter {
  void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};

}  // namespace

struct MonoResampler::Engine {
  std::unique_ptr<soxr, SoxrDeleter> resampler;
  std::unique_ptr<AudioBuffer> chunk;  // one stretch of the file, all channels
  std::uint32_t used = 0;              // frames of chunk already handed to soxr
  bool inputEnded = false;
};

MonoResampler::MonoResampler(const std::filesystem::path& url, double targetRate)
    : MonoResampler(AudioFileReader::open(url), url.filename().string(), targetRate) {}

MonoResampler::MonoResampler(std::unique_ptr<AudioFileReader> file, const std::string& fileName, double targetRate)
    : file_(std::move(file)), engine_(std::make_unique<Engine>()), outputFormat_(AudioFormat::float32(targetRate, 1)) {
  if (!(targetRate > 0)) throw MergeError("Couldn't create the resampler output format.");
  const AudioFormat& input = file_->processingFormat();
  const auto cantConvert = [&] { return MergeError("Couldn't convert " + fileName + " to 16 kHz mono."); };
  if (!(input.sampleRate > 0) || input.channels == 0) throw cantConvert();
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  engine_->resampler.reset(soxr_create(input.sampleRate, targetRate, 1, &error, &io, &quality, &runtime));
  if (!engine_->resampler || error) throw cantConvert();
  engine_->chunk = AudioBuffer::make(input, kChunkFrames);
}

MonoResampler::~MonoResampler() = default;

bool MonoResampler::pullInput() {
  Engine& e = *engine_;
  const std::int64_t remaining = file_->length() - file_->framePosition();
  if (remaining <= 0) return false;
  const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, kChunkFrames));
  try {
    file_->read(*e.chunk, n);
  } catch (...) {
    readError_ = std::current_exception();
    return false;
  }
  e.used = 0;
  return e.chunk->frameLength() > 0;
}

const AudioBuffer* MonoResampler::next(std::uint32_t maxFrames) {
  if (reachedEnd_) return nullptr;
  if (readError_) std::rethrow_exception(readError_);
  Engine& e = *engine_;
  if (!e.chunk) throw MergeError("Couldn't allocate a conversion buffer.");
  if (!block_ || block_->frameCapacity() < maxFrames) {
    block_ = AudioBuffer::make(outputFormat_, maxFrames);
    if (!block_) throw MergeError("Couldn't allocate a conversion buffer.");
  }
  float* out = block_->floatChannelData()[0];
  std::uint32_t filled = 0;
  bool streamEnded = false;
  while (filled < maxFrames) {
    if (!e.inputEnded && e.used >= e.chunk->frameLength()) {
      if (!pullInput()) {
        if (readError_) std::rethrow_exception(readError_);
        e.inputEnded = true;
      }
    }
    std::size_t consumed = 0, produced = 0;
    const float* in = e.inputEnded ? nullptr : e.chunk->floatChannelData()[0] + e.used;
    const std::size_t available = e.inputEnded ? 0 : e.chunk->frameLength() - e.used;
    const soxr_error_t error =
        soxr_process(e.resampler.get(), in, available, &consumed, out + filled, maxFrames - filled, &produced);
    if (error) throw MergeError(error);
    e.used += static_cast<std::uint32_t>(consumed);
    filled += static_cast<std::uint32_t>(produced);
    if (e.inputEnded && produced == 0) {
      streamEnded = true;
      break;
    }
  }
  block_->setFrameLength(filled);
  if (filled == 0) {
    reachedEnd_ = true;
    return nullptr;
  }
  if (streamEnded) reachedEnd_ = true;
  return block_.get();
}

}  // namespace tolvex
