// SPDX-License-Identifier: MIT
#pragma once
// Audio files for tests, written and read with libsndfile: an independent
// implementation that checks ours and makes inputs of any rate and layout.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace tolvex::test {

// sample(frame, channel) -> value
using SampleFn = std::function<float(std::int64_t, std::uint32_t)>;

// A 32-bit float file; the container follows from the extension (".caf",
// ".wav"). Throws std::runtime_error with libsndfile's text.
void writeFloatFile(const std::filesystem::path& path, double sampleRate, std::uint32_t channels, std::int64_t frames,
                    const SampleFn& sample);

// A file in any of libsndfile's formats (format: its SF_FORMAT_* word);
// integer formats take the samples rounded by libsndfile. Throws
// std::runtime_error with libsndfile's text.
void writeSndfile(const std::filesystem::path& path, int format, double sampleRate, std::uint32_t channels,
                  std::int64_t frames, const SampleFn& sample);

struct PcmFile {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  int format = 0;                          // libsndfile's SF_FORMAT_* word
  std::vector<std::vector<float>> planes;  // one per channel; 16-bit files scaled by 1/32768
  std::int64_t frames() const { return planes.empty() ? 0 : static_cast<std::int64_t>(planes[0].size()); }
};

// Reads a whole file. Throws std::runtime_error with libsndfile's text.
PcmFile readPcmFile(const std::filesystem::path& path);

// A fresh empty directory under the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvex::test
