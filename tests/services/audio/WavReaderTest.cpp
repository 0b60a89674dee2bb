// SPDX-License-Identifier: MIT
// Plain PCM WAV files are read without libsndfile; every other WAV still goes
// through it. Either way a file must read back exactly as libsndfile reads it.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <string>

#include "services/audio/AudioFile.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using test::TempDir;

// A full-range signal with values off any integer grid, so that every
// format's rounding shows.
float wave(std::int64_t frame, std::uint32_t channel) {
  return static_cast<float>(0.97 * std::sin(0.0137 * static_cast<double>(frame) * (channel + 1) + channel));
}

// Everything the reader delivers, chunk by chunk, in planes.
std::vector<std::vector<float>> readAll(AudioFileReader& reader, bool interleaved) {
  AudioFormat format = reader.processingFormat();
  format.interleaved = interleaved;
  const std::uint32_t channels = format.channels;
  auto buffer = AudioBuffer::make(format, 777);
  std::vector<std::vector<float>> planes(channels);
  for (reader.read(*buffer, 777); buffer->frameLength() > 0; reader.read(*buffer, 777)) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      for (std::uint32_t i = 0; i < buffer->frameLength(); ++i) {
        planes[c].push_back(interleaved ? reinterpret_cast<const float*>(buffer->plane(0))[i * channels + c]
                                        : buffer->floatChannelData()[c][i]);
      }
    }
  }
  return planes;
}

void expectSameSamples(const std::vector<std::vector<float>>& ours, const test::PcmFile& theirs) {
  ASSERT_EQ(ours.size(), theirs.planes.size());
  for (std::size_t c = 0; c < ours.size(); ++c) {
    ASSERT_EQ(ours[c].size(), theirs.planes[c].size()) << "channel " << c;
    for (std::size_t i = 0; i < ours[c].size(); ++i)
      ASSERT_EQ(ours[c][i], theirs.planes[c][i]) << "channel " << c << " frame " << i;
  }
}

struct WavCase {
  const char* name;
  int format;
  std::uint32_t channels;
  SampleType stored;  // what the reader reports
};

class WavReading : public testing::TestWithParam<WavCase> {};

TEST_P(WavReading, ReadsEveryFrameAsLibsndfileDoesInEitherLayout) {
  const WavCase& c = GetParam();
  TempDir dir;
  const auto path = dir / "in.wav";
  test::writeSndfile(path, c.format, 16000, c.channels, 10007, wave);
  const test::PcmFile expected = test::readPcmFile(path);
  ASSERT_EQ(expected.frames(), 10007);
  for (const bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved ? "interleaved buffer" : "planar buffer");
    const auto reader = AudioFileReader::open(path);
    EXPECT_EQ(reader->length(), 10007);
    EXPECT_EQ(reader->storedFormat().sampleType, c.stored);
    EXPECT_EQ(reader->processingFormat(), AudioFormat::float32(16000, c.channels));
    expectSameSamples(readAll(*reader, interleaved), expected);
    EXPECT_EQ(reader->framePosition(), 10007);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WavReading,
    testing::Values(WavCase{"Int16Stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, SampleType::Int16},
                    WavCase{"Int24Mono", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, SampleType::Int24},
                    WavCase{"Int32ThreeChannels", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 3, SampleType::Int32},
                    WavCase{"Float32Stereo", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, SampleType::Float32},
                    WavCase{"Float64Mono", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, SampleType::Float64},
                    WavCase{"ExtensibleInt16Stereo", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, SampleType::Int16},
                    WavCase{"ExtensibleFloat32FourChannels", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 4, SampleType::Float32},
                    // Left to libsndfile: unsigned 8-bit and companded samples.
                    WavCase{"UnsignedEightBitMono", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, SampleType::Float32},
                    WavCase{"MuLawStereo", SF_FORMAT_WAV | SF_FORMAT_ULAW, 2, SampleType::Float32}),
    [](const testing::TestParamInfo<WavCase>& param) { return std::string(param.param.name); });

// Rewrites four little-endian bytes of a file.
void patch32(const std::filesystem::path& path, std::streamoff offset, std::uint32_t value) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  const char bytes[4] = {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                         static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
  file.seekp(offset);
  file.write(bytes, 4);
}

TEST(WavReading, SizesThatDisagreeWithTheFileReadWholeFramesOnly) {
  struct Case {
    const char* name;
    std::uint32_t dataSize;    // written into the data chunk header
    std::uintmax_t keepBytes;  // the file is cut to this length
    std::int64_t frames;       // what must be read
  };
  // 44-byte header, 4 bytes per frame, 1000 frames written.
  const Case cases[] = {
      {"size past the end, last frame cut", 0x7ffffff0u, 44 + 600 * 4 + 3, 600},
      {"size past the end, whole frames", 0xffffffffu, 44 + 1000 * 4, 1000},
      {"size shorter than the samples", 400 * 4, 44 + 1000 * 4, 400},
      {"size of half a frame more", 500 * 4 + 2, 44 + 1000 * 4, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "cut.wav";
    test::writeSndfile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 2, 1000, wave);
    const test::PcmFile whole = test::readPcmFile(path);
    patch32(path, 40, c.dataSize);
    std::filesystem::resize_file(path, c.keepBytes);
    const auto reader = AudioFileReader::open(path);
    ASSERT_EQ(reader->length(), c.frames);
    const auto planes = readAll(*reader, false);
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
      ASSERT_EQ(planes[ch].size(), static_cast<std::size_t>(c.frames));
      for (std::int64_t i = 0; i < c.frames; ++i) ASSERT_EQ(planes[ch][i], whole.planes[ch][i]) << i;
    }
  }
}

TEST(WavReading, AnUnfinishedHeaderIsLeftToLibsndfile) {
  // A writer that never finished leaves data size 0: whatever libsndfile
  // makes of that is what the reader gives.
  TempDir dir;
  const auto path = dir / "unfinished.wav";
  test::writeSndfile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 2, 1000, wave);
  patch32(path, 40, 0);
  const test::PcmFile expected = test::readPcmFile(path);
  const auto reader = AudioFileReader::open(path);
  EXPECT_EQ(reader->length(), expected.frames());
  expectSameSamples(readAll(*reader, false), expected);
}

}  // namespace
}  // namespace tolvex
