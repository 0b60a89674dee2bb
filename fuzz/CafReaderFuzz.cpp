// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes, stored as a ".caf" file, to the audio file reader.
// Besides not crashing, it must either refuse the file with a ServiceError
// that names the file, or deliver exactly the frames it announced; a peak
// record it believes is a number, never NaN or negative.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzFiles.h"
#include "services/ServiceError.h"
#include "services/audio/AudioFile.h"

namespace {

using tolvex::fuzz::require;

// One scratch file per process, removed at exit.
struct Scratch {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tolvex-caf-fuzz-" + std::to_string(::getpid()) + ".caf");
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const std::filesystem::path& scratchPath() {
  static const Scratch scratch;
  return scratch.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvex::fuzz::writeFile(scratchPath(), data, size);
  std::unique_ptr<tolvex::AudioFileReader> reader;
  try {
    reader = tolvex::AudioFileReader::open(scratchPath());
  } catch (const tolvex::ServiceError& error) {
    require(std::string(error.what()).starts_with(scratchPath().string() + ": "));
    return 0;
  }
  const tolvex::AudioFormat& format = reader->processingFormat();
  require(format.isFloat32() && !format.interleaved && format.channels > 0 && format.sampleRate > 0);
  require(reader->length() >= 0);
  require(reader->length() * reader->storedFormat().bytesPerFrame() <= static_cast<std::int64_t>(size));
  auto buffer = tolvex::AudioBuffer::make(format, 1024);
  require(buffer != nullptr);
  std::int64_t frames = 0;
  for (reader->read(*buffer, 1024); buffer->frameLength() > 0; reader->read(*buffer, 1024)) {
    frames += buffer->frameLength();
    require(reader->framePosition() == frames);
  }
  require(frames == reader->length());
  // A believed peak record is a usable number. (Whether it matches the
  // samples cannot be known without the scan it saves: the unit tests check
  // that for the files our writer finishes.)
  if (const auto recorded = reader->recordedPeak()) require(*recorded >= 0.0f);
  return 0;
}
