// SPDX-License-Identifier: MIT
// The merged WAV file and other WAV layouts: exact frame counts for ffprobe,
// sox and libsndfile; float to 16-bit conversion rounds and clamps.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "services/ServiceError.h"
#include "services/audio/AudioFile.h"
#include "support/ChildProcess.h"
#include "support/Ffprobe.h"
#include "support/SampleAccess.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using test::TempDir;

// Writes WAV files from float buffers and checks them with readers that don't share the writer's
// code, as well as with the project's own AudioFileReader. The stored format describes the samples
// on disk, the processing format the float buffers handed to the writer. Tests supply samples as a
// function of frame and channel, so the same function later gives the expected values. A file must
// be closed before it is examined, which the writeBlocks helper here takes care of.
const AudioFormat kMergedStored{16000, 2, SampleType::Int16, true};
const AudioFormat kMergedProcessing = AudioFormat::float32(16000, 2);

// Values on the 16-bit grid, so every reader must return them exactly.
double gridValue(std::int64_t frame, std::uint32_t channel) {
  // Frame 0 gives -1.0 on channel 0 and -12768 / 32768 on channel 1, so swapped channels show at
  // once. As 37 is odd, a channel runs through all 65536 values before repeating, and a dropped or
  // shifted frame can't go unnoticed.
  return static_cast<double>((frame * 37 + channel * 20000) % 65536 - 32768) / 32768.0;
}

std::int64_t writeBlocks(const std::filesystem::path& path, const AudioFormat& stored, const AudioFormat& processing,
                         std::int64_t frames, const test::SampleFn& sample) {
  // Blocks of 4000 frames mean that 16001 frames end in a block holding a single one, so the last
  // write is a partial block.
  auto writer = test::writeBlocks(path, stored, processing, frames, sample, 4000);
  // Closing first completes the file before the caller lets another program read it.
  writer->close();
  return writer->framesWritten();
}

std::string soxiSamples(const std::filesystem::path& path) {
  test::ChildProcess soxi("/usr/bin/soxi", {"-s", path.string()});
  soxi.closeStdin();
  const auto line = soxi.readLine(std::chrono::seconds(60));
  soxi.wait(std::chrono::seconds(60));
  // If soxi prints nothing, its error text becomes the return value, so the caller's comparison
  // fails with the cause in its message.
  return line.value_or("soxi failed: " + soxi.stderrText());
}

TEST(WavWriter, MergedFileOpensEverywhereWithExactlyTheFramesWritten) {
  TempDir dir;
  const auto path = dir / "meeting.wav";
  ASSERT_EQ(writeBlocks(path, kMergedStored, kMergedProcessing, 16001,
                        [](std::int64_t f, std::uint32_t c) { return static_cast<float>(gridValue(f, c)); }),
            16001);

  std::string diagnostics;
  const auto probed = test::ffprobeAudio(path, &diagnostics);
  ASSERT_TRUE(probed) << diagnostics;
  EXPECT_EQ(probed->codec, "pcm_s16le");
  EXPECT_EQ(probed->sampleRate, 16000);
  EXPECT_EQ(probed->channels, 2);
  EXPECT_EQ(probed->frames, 16001);
  EXPECT_EQ(soxiSamples(path), "16001");

  const test::PcmFile independent = test::readPcmFile(path);
  ASSERT_EQ(independent.frames(), 16001);
  for (std::uint32_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 16001; ++i)
      ASSERT_EQ(independent.planes[c][i], static_cast<float>(gridValue(static_cast<std::int64_t>(i), c))) << i;

  auto reader = AudioFileReader::open(path);
  EXPECT_EQ(reader->storedFormat(), kMergedStored);
  EXPECT_EQ(reader->processingFormat(), kMergedProcessing);
  ASSERT_EQ(reader->length(), 16001);
  auto buffer = AudioBuffer::make(kMergedProcessing, 7000);
  std::int64_t frame = 0;
  // Reads 7000, 7000 and 2001 frames; the next read leaves the buffer at length 0, which is how
  // the reader reports the end.
  for (reader->read(*buffer, 7000); buffer->frameLength() > 0; reader->read(*buffer, 7000)) {
    for (std::uint32_t i = 0; i < buffer->frameLength(); ++i, ++frame)
      for (std::uint32_t c = 0; c < 2; ++c)
        ASSERT_EQ(buffer->floatChannelData()[c][i], static_cast<float>(gridValue(frame, c))) << frame;
    // The position counts frames delivered so far, so it also has to be right after the short last
    // read.
    EXPECT_EQ(reader->framePosition(), frame);
  }
  EXPECT_EQ(frame, 16001);
}

TEST(WavWriter, FloatToSixteenBitRoundsToNearestAndClamps) {
  struct Case {
    float in;
    int out;
  };
  const Case cases[] = {{0.0f, 0},
                        {1.0f, 32767},
                        {-1.0f, -32768},
                        {1.5f, 32767},
                        {-7.0f, -32768},
                        {0.5f / 32768, 1},
                        {-0.5f / 32768, -1},
                        {0.49f / 32768, 0},
                        {1000.6f / 32768, 1001},
                        {-1000.6f / 32768, -1001},
                        {32766.7f / 32768, 32767},
                        {std::numeric_limits<float>::infinity(), 32767},
                        {-std::numeric_limits<float>::infinity(), -32768},
                        {std::numeric_limits<float>::quiet_NaN(), 0}};
  const auto count = static_cast<std::int64_t>(std::size(cases));
  TempDir dir;
  const auto path = dir / "clamp.wav";
  // The right channel takes the table backwards, so both channels are checked.
  writeBlocks(path, kMergedStored, kMergedProcessing, count,
              [&](std::int64_t f, std::uint32_t c) { return c == 0 ? cases[f].in : cases[count - 1 - f].in; });
  const test::PcmFile file = test::readPcmFile(path);
  ASSERT_EQ(file.frames(), count);
  for (std::int64_t i = 0; i < count; ++i) {
    // A 16-bit integer divided by 32768 is exact in a float, so multiplying back recovers the
    // stored integer.
    EXPECT_EQ(std::lround(file.planes[0][static_cast<std::size_t>(i)] * 32768.0), cases[i].out)
        << "input " << cases[i].in;
    EXPECT_EQ(std::lround(file.planes[1][static_cast<std::size_t>(i)] * 32768.0), cases[count - 1 - i].out)
        << "input " << cases[count - 1 - i].in;
  }
}

TEST(WavWriter, ReplacesALongerFileAlreadyThere) {
  TempDir dir;
  const auto path = dir / "meeting.wav";
  const auto silence = [](std::int64_t, std::uint32_t) { return 0.0f; };
  writeBlocks(path, kMergedStored, kMergedProcessing, 9000, silence);
  writeBlocks(path, kMergedStored, kMergedProcessing, 10, silence);
  const auto probed = test::ffprobeAudio(path);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->frames, 10);
  // 44 header bytes plus ten frames of two 2-byte samples make 84 bytes. Samples left over from
  // the first file would keep it near 36044, even if the header gave the right count.
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 10 * 4);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// The codec is the string ffprobe reports for the stored sample type.
struct WavLayoutCase {
  const char* name;
  AudioFormat stored;
  std::int64_t frames;
  const char* codec;
};

class WavLayouts : public testing::TestWithParam<WavLayoutCase> {};

TEST_P(WavLayouts, OtherStoredFormatsKeepTheirFrameCount) {
  const WavLayoutCase& c = GetParam();
  TempDir dir;
  const auto path = dir / "other.wav";
  // Keeps the stored rate and channel count, so the writer has to convert only the sample type.
  const auto processing = AudioFormat::float32(c.stored.sampleRate, c.stored.channels);
  writeBlocks(path, c.stored, processing, c.frames,
              [](std::int64_t f, std::uint32_t ch) { return static_cast<float>(gridValue(f, ch)); });
  const auto probed = test::ffprobeAudio(path);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->codec, c.codec);
  EXPECT_EQ(probed->frames, c.frames);
  EXPECT_EQ(soxiSamples(path), std::to_string(c.frames));
  const test::PcmFile file = test::readPcmFile(path);
  ASSERT_EQ(file.frames(), c.frames);
  // Looks at the last frame, where a cut or misaligned tail would show. Equality holds because
  // each stored type here represents the 16-bit grid exactly.
  EXPECT_EQ(file.planes[0][static_cast<std::size_t>(c.frames - 1)], static_cast<float>(gridValue(c.frames - 1, 0)));
  EXPECT_EQ(AudioFileReader::open(path)->storedFormat(), c.stored);
}

// The 24-bit mono case makes 1001 * 3 = 3003 data bytes. RIFF pads an odd chunk to an even length,
// and that extra byte must not count as sample data.
INSTANTIATE_TEST_SUITE_P(
    Formats, WavLayouts,
    testing::Values(WavLayoutCase{"Float32Stereo", {48000, 2, SampleType::Float32, true}, 1001, "pcm_f32le"},
                    WavLayoutCase{"Int24MonoOddBytes", {44100, 1, SampleType::Int24, true}, 1001, "pcm_s24le"},
                    WavLayoutCase{"Int32Mono", {8000, 1, SampleType::Int32, true}, 999, "pcm_s32le"},
                    WavLayoutCase{"Float64Stereo", {22050, 2, SampleType::Float64, true}, 500, "pcm_f64le"}),
    [](const testing::TestParamInfo<WavLayoutCase>& param) { return std::string(param.param.name); });

TEST(WavReader, RejectsAFileThatIsNotAudioWithLibsndfilesText) {
  TempDir dir;
  const auto path = dir / "notes.wav";
  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // the reader opens the file.
  std::ofstream(path) << "these are not samples";
  try {
    AudioFileReader::open(path);
    FAIL() << "opened a text file";
  } catch (const ServiceError& error) {
    const std::string text = error.what();
    // rfind from position 0 can match only at the start, so this demands that the message begins
    // with the path.
    EXPECT_EQ(text.rfind(path.string() + ": ", 0), 0u) << text;
    // Something must follow the path and the two characters of the separator; the wording itself
    // is left open because it belongs to libsndfile.
    EXPECT_GT(text.size(), path.string().size() + 2) << text;
  }
}

TEST(WavWriter, RefusesAFractionalSampleRate) {
  TempDir dir;
  const AudioFormat odd{44100.5, 1, SampleType::Int16, true};
  // A WAV header stores the sample rate as an integer, so 44100.5 can't be written without
  // changing the file's speed.
  EXPECT_THROW(AudioFileWriter::create(dir / "odd.wav", odd, AudioFormat::float32(44100.5, 1)), ServiceError);
}

}  // namespace
}  // namespace tolvex
