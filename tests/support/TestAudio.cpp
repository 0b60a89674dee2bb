// SPDX-License-Identifier: MIT
#include "support/TestAudio.h"

#include <sndfile.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace tolvex::test {
namespace {

// Moves float samples between memory and sound files through libsndfile, and provides a scratch
// directory that lives as long as its object. Writing pulls samples from a callback in chunks,
// while reading loads the whole file and splits it into one plane per channel. The handle type
// closes the file on every exit, including the throws.
struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// The match is case-sensitive, so ".WAV" throws like an unknown extension.
int containerFor(const std::filesystem::path& path) {
  const auto ext = path.extension().string();
  if (ext == ".caf") return SF_FORMAT_CAF;
  if (ext == ".wav") return SF_FORMAT_WAV;
  throw std::runtime_error("no container for " + path.string());
}

}  // namespace

void writeFloatFile(const std::filesystem::path& path, double sampleRate, std::uint32_t channels, std::int64_t frames,
                    const SampleFn& sample) {
  writeSndfile(path, containerFor(path) | SF_FORMAT_FLOAT, sampleRate, channels, frames, sample);
}

void writeSndfile(const std::filesystem::path& path, int format, double sampleRate, std::uint32_t channels,
                  std::int64_t frames, const SampleFn& sample) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(sampleRate);
  info.channels = static_cast<int>(channels);
  info.format = format;
  SndfileHandle file(sf_open(path.c_str(), SFM_WRITE, &info));
  // A failed open leaves no handle to ask, so passing null fetches libsndfile's global error text.
  if (!file) throw std::runtime_error(path.string() + ": " + sf_strerror(nullptr));
  constexpr std::int64_t kChunk = 4096;
  std::vector<float> interleaved(static_cast<std::size_t>(kChunk) * channels);
  for (std::int64_t start = 0; start < frames; start += kChunk) {
    const std::int64_t n = std::min(kChunk, frames - start);
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::uint32_t c = 0; c < channels; ++c) interleaved[i * channels + c] = sample(start + i, c);
    }
    // The call counts frames, not single floats, so its result compares directly with n.
    if (sf_writef_float(file.get(), interleaved.data(), n) != n) {
      throw std::runtime_error(path.string() + ": " + sf_strerror(file.get()));
    }
  }
}

PcmFile readPcmFile(const std::filesystem::path& path) {
  SF_INFO info{};
  SndfileHandle file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) throw std::runtime_error(path.string() + ": " + sf_strerror(nullptr));
  PcmFile pcm;
  pcm.sampleRate = info.samplerate;
  pcm.channels = static_cast<std::uint32_t>(info.channels);
  pcm.format = info.format;
  pcm.planes.resize(pcm.channels);
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * pcm.channels);
  // A file without frames skips the read; otherwise got may fall short of info.frames, and the
  // planes are sized by got.
  const sf_count_t got = interleaved.empty() ? 0 : sf_readf_float(file.get(), interleaved.data(), info.frames);
  for (std::uint32_t c = 0; c < pcm.channels; ++c) {
    pcm.planes[c].resize(static_cast<std::size_t>(got));
    for (sf_count_t i = 0; i < got; ++i) pcm.planes[c][i] = interleaved[i * pcm.channels + c];
  }
  return pcm;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the pattern must be writable and afterwards
  // holds the real directory name.
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvex-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is reported there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tolvex::test
