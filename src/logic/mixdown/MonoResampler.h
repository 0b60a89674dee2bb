// SPDX-License-Identifier: MIT
#pragma once
// Turns one channel file into a stream of mono 32-bit float blocks at a target
// rate, one block per call, never holding the file in memory. A file with
// several channels contributes its first channel only (no down-mix).
//
// Every block but the last holds exactly the number of frames asked for, so a
// caller can pair two streams block by block and keep them aligned in time.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "logic/mixdown/TimelinePlan.h"
#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFile.h"
#include "services/audio/Converter.h"

namespace tolvex {

class MonoResampler {
 public:
  // Opens the file (its ServiceError passes through unchanged). Throws
  // RecorderError when no converter can join the file's format to the target.
  // placement: as for the file-taking form below (default: as the file is).
  MonoResampler(const std::filesystem::path& url, double targetRate, const ChannelPlacement& placement = {});
  // Reads from an already opened file; fileName is used in error texts.
  MonoResampler(std::unique_ptr<AudioFileReader> file, const std::string& fileName, double targetRate);
  // The same, laid on a recording's timeline: placement.leadFrames of silence
  // first, then the file resampled as if its rate were placement.inputRate
  // (0: its own).
  MonoResampler(std::unique_ptr<AudioFileReader> file, const std::string& fileName, double targetRate,
                const ChannelPlacement& placement);
  ~MonoResampler();
  MonoResampler(const MonoResampler&) = delete;
  MonoResampler& operator=(const MonoResampler&) = delete;

  // The next block: at least 1 and at most maxFrames frames, 32-bit float,
  // mono, at the target rate; nullptr once the stream has ended (and on every
  // call after that, without touching the file). The block belongs to the
  // resampler and stays valid until the next call.
  //
  // A read failure of the file ends the input; this call and every later one
  // rethrow it. Other failures throw RecorderError.
  const AudioBuffer* next(std::uint32_t maxFrames);
  // The same into the caller's block (mono 32-bit float at the target rate;
  // its capacity is maxFrames): false where next() returns nullptr.
  bool nextInto(AudioBuffer& block);

  bool reachedEnd() const { return reachedEnd_; }
  const AudioFormat& outputFormat() const { return outputFormat_; }

 private:
  // The converter's source: the next stretch of the file, or nullptr at its
  // end or when a read fails (the error is kept in readError_).
  const AudioBuffer* readChunk();
  // Float samples at the file's rate and channel count, interleaved.
  AudioFormat chunkFormat() const;

  std::unique_ptr<AudioFileReader> file_;
  std::unique_ptr<Converter> converter_;
  AudioFormat outputFormat_;
  std::int64_t leadLeft_ = 0;  // silence still to come before the file's frames
  bool reachedEnd_ = false;
  std::exception_ptr readError_;
  std::unique_ptr<AudioBuffer> chunk_;  // one stretch of the file, all its channels
  std::unique_ptr<AudioBuffer> block_;
};

}  // namespace tolvex
