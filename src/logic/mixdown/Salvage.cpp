// SPDX-License-Identifier: MIT
#include "logic/mixdown/Salvage.h"

#include <exception>
#include <system_error>

#include "logic/mixdown/AudioMerger.h"
#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFile.h"
#include "services/events/Output.h"

namespace tolvex {
namespace {

// Turns whatever channel files a meeting directory still holds into one merged file. Control runs
// through a chain of gates: the recording check, a look at which channels exist, then placeholders
// and merge inside one try block. A gate that fails reports an error and returns, so the deletions
// and the final event come only after a merge that did not throw.
constexpr double kPlaceholderRate = 48000.0;
constexpr std::uint32_t kPlaceholderFrames = 4800;

// True when anything is at path (a dangling link counts as nothing).
bool existsAt(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

void removeQuietly(const std::filesystem::path& path) {
  // The error_code overload does not throw on a filesystem error: this runs outside the try block,
  // and a failed deletion must not stop the salvaged event.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

void writeSilentPlaceholder(const std::filesystem::path& path) {
  const AudioFormat format = AudioFormat::float32(kPlaceholderRate, 1);
  const auto writer = AudioFileWriter::create(path, format, format);
  const auto silence = AudioBuffer::make(format, kPlaceholderFrames);
  if (!silence) return;  // the file stays, with no frames
  silence->setFrameLength(kPlaceholderFrames);
  writer->write(*silence);
  writer->close();
}

void salvage(const Layout& layout, const RecordingCheck& isRecording) {
  const auto micPath = layout.micFile();
  const auto systemPath = layout.systemFile();
  const auto wavPath = layout.wavFile();

  // An empty std::function tests false, so the default argument skips the check instead of
  // throwing std::bad_function_call.
  if (isRecording && isRecording(layout)) {
    fail("merge", "Salvage failed: this meeting is being recorded right now.");
    return;
  }

  // Taken before placeholders are written, because the final event reports which channels were
  // missing at the start.
  const bool micExists = existsAt(micPath);
  const bool systemExists = existsAt(systemPath);
  if (!micExists && !systemExists) {
    fail("merge", "Nothing to salvage: both channel files are missing.");
    return;
  }

  try {
    if (!micExists) writeSilentPlaceholder(micPath);
    if (!systemExists) writeSilentPlaceholder(systemPath);
    AudioMerger::merge(micPath, systemPath, wavPath, MergeOptions{layout.echoCancel});
  } catch (const std::exception& error) {
    fail("merge", std::string("Salvage failed: ") + error.what());
    return;
  }

  removeQuietly(micPath);
  removeQuietly(systemPath);
  emit(Event("salvaged")
           .with("wav", wavPath.string())
           .with("micMissing", !micExists)
           .with("systemMissing", !systemExists));
}

}  // namespace tolvex
