// SPDX-License-Identifier: MIT
#include "services/audio/AudioFile.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "services/ServiceError.h"
#include "services/audio/CafFormat.h"
#include "services/audio/PcmFileReader.h"
#include "services/audio/PcmFileWriter.h"
#include "services/audio/PosixFile.h"
#include "services/audio/SndfileReader.h"
#include "services/audio/WavFormat.h"

namespace tolvex {

namespace {

// Picks the concrete writer or reader behind the two factories. Writing goes by the path's
// extension, without regard to case; reading goes by the file's first four bytes, and the
// extension only serves to refuse a .caf name without the CAF tag. Our own readers take over the
// open file, while libsndfile gets the path.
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
  // A file shorter than four bytes gets an empty tag, which matches neither container below.
  const std::string tag = got == sizeof magic ? std::string(magic, 4) : std::string();
  if (tag == "caff") {
    // Parsing needs the open file, so it has to come before the move.
    const PcmRegion region = caf::parse(file);
    return std::make_unique<PcmFileReader>(std::move(file), region);
  }
  // Tested after the tag, so a CAF file under another name still opens.
  if (lowerExtension(path) == ".caf") throw ServiceError(path.string() + ": not a CAF file");
  if (tag == "RIFF") {
    // Plain PCM WAV (the merged file) is read directly, in large reads;
    // every other kind goes to libsndfile.
    if (const auto region = wav::parse(file)) return std::make_unique<PcmFileReader>(std::move(file), *region);
  }
  // SndfileReader works from the path, so this descriptor is no longer needed.
  file.close();
  return std::make_unique<SndfileReader>(path);
}

}  // namespace tolvex
