// SPDX-License-Identifier: MIT
#pragma once
// Audio files by path. Channel files are CAF in the source's own format; the
// merged file is 16-bit stereo WAV. Failures throw ServiceError with the
// library's or the OS's text and the file's path.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFormat.h"
#include "services/audio/ChannelTiming.h"

namespace tolvex {

enum class Container : std::uint8_t { Caf, Wav };

// Appends buffers to a new file, replacing one already at the path. The stored
// format is fixed at creation; written buffers must be in the processing format
// and are converted to the stored one; samples are stored interleaved whatever
// the layout asked for (storedFormat() says so). A CAF channel file stays
// readable up to its last completed write if the process dies at any moment.
// Destroying the writer finishes and closes the file; call close() first to
// learn whether finishing worked.
class AudioFileWriter {
 public:
  virtual ~AudioFileWriter() = default;

  // Creates the file; the container follows from the path's extension
  // (".caf" or ".wav"). Throws ServiceError.
  static std::unique_ptr<AudioFileWriter> create(const std::filesystem::path& path, const AudioFormat& storedFormat,
                                                 const AudioFormat& processingFormat);

  virtual const AudioFormat& storedFormat() const = 0;
  virtual const AudioFormat& processingFormat() const = 0;
  // Appends every valid frame of buffer, whose format must be the processing
  // format. Throws ServiceError (e.g. "No space left on device").
  virtual void write(const AudioBuffer& buffer) = 0;
  virtual std::int64_t framesWritten() const = 0;
  // Records when the file's frames were captured, replacing the figures
  // recorded before in one write, so that a file left by a killed process
  // keeps the latest. CAF files keep it; other kinds ignore it. Throws
  // ServiceError.
  virtual void writeTiming(const ChannelTiming& timing) {}
  // Writes the final sizes and closes the file. Throws ServiceError; after a
  // throw the file is closed all the same. Further calls do nothing.
  virtual void close() {}
};

// Reads a file strictly forward as 32-bit float, non-interleaved, at the file's
// own rate and channel count (the processing format).
class AudioFileReader {
 public:
  virtual ~AudioFileReader() = default;

  // Throws ServiceError: missing file, unreadable or corrupt header, formats we
  // cannot read.
  static std::unique_ptr<AudioFileReader> open(const std::filesystem::path& path);

  virtual const AudioFormat& processingFormat() const = 0;
  virtual const AudioFormat& storedFormat() const = 0;
  virtual std::int64_t length() const = 0;         // total frames
  virtual std::int64_t framePosition() const = 0;  // next frame to read
  // The largest |sample| over every channel and frame as the file's own peak
  // record states it (a finished channel file we wrote), or nothing when the
  // file keeps no record that covers exactly its frames.
  virtual std::optional<float> recordedPeak() const { return std::nullopt; }
  // When the frames were captured, as the file's own well-formed timing record
  // states it; nothing for files without one (older or foreign files).
  virtual std::optional<ChannelTiming> timing() const { return std::nullopt; }
  // Reads up to frames (at most the buffer's capacity) into buffer, whose
  // format must be the processing format; sets its frame length to the number
  // read and advances. Throws ServiceError on a read failure.
  virtual void read(AudioBuffer& buffer, std::uint32_t frames) = 0;
};

}  // namespace tolvex
