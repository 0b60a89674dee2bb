// SPDX-License-Identifier: MIT
#pragma once
// ffprobe as an independent reader of the files we write.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvex::test {

struct ProbedAudio {
  std::string codec;  // e.g. "pcm_s16le"
  int sampleRate = 0;
  int channels = 0;
  std::int64_t frames = 0;  // samples per channel, counted over every decoded frame
};

// The first audio stream as ffprobe decodes it; nothing when ffprobe rejects
// the file or fails. The reason goes to diagnostics when given.
std::optional<ProbedAudio> ffprobeAudio(const std::filesystem::path& path, std::string* diagnostics = nullptr);

}  // namespace tolvex::test
