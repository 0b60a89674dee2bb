#include "services/audio/AudioFile.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "services/ServiceError.h"
#include "services/audio/CafReader.h"
#include "services/audio/PcmFileWriter.h"
#include "services/audio/PosixFile.h"
#include "services/audio/SndfileReader.h"

namespace tolvex {

namespace {

std::string lowerExtension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

}  // namespace

std::unique_ptr<AudioFileWriter> AudioFileWriter::create(const std::filesystem::path& path,
                                                         const AudioFormat& storedFormat,
                                                         const AudioFormat& processingFormat) {
  const std::string extension = lowerExtension(path);
  Container container;
  if (extension == ".caf") {
    container = Container::Caf;
  } else if (extension == ".wav") {
    container = Container::Wav;
  } else {
    throw ServiceError(path.string() + ": unsupported file type \"" + extension + "\" (use .caf or .wav)");
  }
  return std::make_unique<PcmFileWriter>(container, path, storedFormat, processingFormat);
}

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::filesystem::path& path) {
  PosixFile file = PosixFile::openForReading(path);
  char magic[4] = {};
  const std::size_t got = file.readAt(0, magic, sizeof magic);
  if (got == sizeof magic && std::string(magic, 4) == "caff") return std::make_unique<CafReader>(std::move(file));
  if (lowerExtension(path) == ".caf") throw ServiceError(path.string() + ": not a CAF file");
  file.close();
  return std::make_unique<SndfileReader>(path);
}

}  // namespace tolvex
