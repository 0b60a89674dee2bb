// SPDX-License-Identifier: MIT
// Channel files written by our CAF writer read back exactly (within the
// stored type's precision) through our reader, libsndfile and ffprobe.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "services/ServiceError.h"
#include "services/audio/AudioFile.h"
#include "support/Ffprobe.h"
#include "support/SampleAccess.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using test::TempDir;

// Distinct values on a 2^-23 grid: exact in every type but 16-bit.
double pattern(std::int64_t frame, std::uint32_t channel) {
  // k lies in 0 to 2^24 - 1 for frames from zero up, which the next line maps to -1 up to just
  // below 1. Frame 0 of channel 0 gives k = 0 and so -1; frame 1 gives k = 7919 + 31 = 7950, about
  // -0.99905. The channel's offset keeps swapped channels from going unnoticed.
  const std::int64_t k = (frame * 7919 + channel * 104729 + frame * frame * 31) % (1 << 24);
  return static_cast<double>(k - (1 << 23)) / 8388608.0;
}

// Rounding to 16 bits is off by at most half a step; the 1e-12 absorbs error in the double
// arithmetic. The other types get 0, which makes ASSERT_NEAR demand equality.
double quantum(SampleType type) { return type == SampleType::Int16 ? 0.5 / 32768.0 + 1e-12 : 0.0; }

// The names ffprobe prints. Their "le" ending also pins down that samples are stored
// little-endian.
const char* codecName(SampleType type) {
  switch (type) {
    case SampleType::Int16: return "pcm_s16le";
    case SampleType::Int24: return "pcm_s24le";
    case SampleType::Int32: return "pcm_s32le";
    case SampleType::Float32: return "pcm_f32le";
    case SampleType::Float64: return "pcm_f64le";
  }
  return "";
}

// stored is the sample type in the file; the processing fields describe the buffers handed to the
// writer, which converts between the two.
struct RoundTripCase {
  const char* name;
  SampleType stored;
  std::uint32_t channels;
  SampleType processingType;
  bool processingInterleaved;
};

class CafRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(CafRoundTrip, ReadsBackEveryFrameThroughOurReaderLibsndfileAndFfprobe) {
  const RoundTripCase& c = GetParam();
  TempDir dir;
  const auto path = dir / "channel.caf";
  const AudioFormat stored{44100, c.channels, c.stored, true};
  const AudioFormat processing{44100, c.channels, c.processingType, c.processingInterleaved};
  // Precision may be lost in the caller's buffer or in the file, so the coarser of the two types
  // sets the limit.
  const double tolerance = std::max(quantum(c.stored), quantum(c.processingType));

  // Uneven sizes make block borders fall at odd places. The 10007 frames go out as 1, 1000, 4096,
  // 333, 1, 1000 and a last block cut to 3576.
  const std::uint32_t blockSizes[] = {1, 1000, 4096, 333};
  std::int64_t total = 0;
  {
    auto writer = AudioFileWriter::create(path, stored, processing);
    auto block = AudioBuffer::make(processing, 4096);
    ASSERT_TRUE(block);
    for (int i = 0; total < 10007; ++i) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::int64_t>(blockSizes[i % 4], 10007 - total));
      // Passing total as the first frame continues the pattern across blocks, so a lost or
      // repeated block shows up as wrong samples later.
      test::fillBuffer(*block, n, total, pattern);
      writer->write(*block);
      total += n;
      EXPECT_EQ(writer->framesWritten(), total);
    }
    EXPECT_EQ(writer->storedFormat(), stored);
    writer->close();
  }

  // The reader hands out planar float32 whatever the file stores and whatever layout the writer
  // was fed.
  auto reader = AudioFileReader::open(path);
  EXPECT_EQ(reader->storedFormat(), stored);
  EXPECT_EQ(reader->processingFormat(), AudioFormat::float32(44100, c.channels));
  ASSERT_EQ(reader->length(), total);
  // Reads of 4000, 4000 and 2007 frames do not line up with the written blocks. The empty read
  // after them marks the end.
  auto readBlock = AudioBuffer::make(reader->processingFormat(), 4000);
  std::int64_t position = 0;
  while (true) {
    reader->read(*readBlock, 4000);
    if (readBlock->frameLength() == 0) break;
    for (std::uint32_t i = 0; i < readBlock->frameLength(); ++i)
      for (std::uint32_t ch = 0; ch < c.channels; ++ch)
        ASSERT_NEAR(readBlock->floatChannelData()[ch][i], pattern(position + i, ch), tolerance)
            << "frame " << position + i << " channel " << ch;
    position += readBlock->frameLength();
    EXPECT_EQ(reader->framePosition(), position);
  }
  EXPECT_EQ(position, total);

  // libsndfile checks the file without our reader, so an error that our writer and reader share
  // cannot cancel itself out.
  const test::PcmFile independent = test::readPcmFile(path);
  EXPECT_EQ(independent.sampleRate, 44100);
  ASSERT_EQ(independent.channels, c.channels);
  ASSERT_EQ(independent.frames(), total);
  // Every 97th frame is compared, 104 per channel. The extra 1e-7 is still less than one 24-bit
  // step of about 1.19e-7.
  for (std::uint32_t ch = 0; ch < c.channels; ++ch)
    for (std::int64_t i = 0; i < total; i += 97)
      ASSERT_NEAR(independent.planes[ch][static_cast<std::size_t>(i)], pattern(i, ch), tolerance + 1e-7);

  std::string diagnostics;
  const auto probed = test::ffprobeAudio(path, &diagnostics);
  ASSERT_TRUE(probed) << diagnostics;
  EXPECT_EQ(probed->codec, codecName(c.stored));
  EXPECT_EQ(probed->sampleRate, 44100);
  EXPECT_EQ(probed->channels, static_cast<int>(c.channels));
  EXPECT_EQ(probed->frames, total);
}

// Covers each stored type, planar and interleaved input, and input already in the stored type as
// well as converted from float. Three channels guard against code that assumes mono or stereo.
INSTANTIATE_TEST_SUITE_P(
    Formats, CafRoundTrip,
    testing::Values(RoundTripCase{"Float32MonoFromPlanar", SampleType::Float32, 1, SampleType::Float32, false},
                    RoundTripCase{"Float32StereoFromPlanar", SampleType::Float32, 2, SampleType::Float32, false},
                    RoundTripCase{"Float32StereoFromInterleaved", SampleType::Float32, 2, SampleType::Float32, true},
                    RoundTripCase{"Int16MonoFromFloat", SampleType::Int16, 1, SampleType::Float32, false},
                    RoundTripCase{"Int16StereoFromInt16Interleaved", SampleType::Int16, 2, SampleType::Int16, true},
                    RoundTripCase{"Int24StereoFromFloat", SampleType::Int24, 2, SampleType::Float32, false},
                    RoundTripCase{"Int24MonoFromInt24", SampleType::Int24, 1, SampleType::Int24, true},
                    RoundTripCase{"Int32StereoFromFloat", SampleType::Int32, 2, SampleType::Float32, false},
                    RoundTripCase{"Int32StereoFromInt32Planar", SampleType::Int32, 2, SampleType::Int32, false},
                    RoundTripCase{"Float64StereoFromFloat", SampleType::Float64, 2, SampleType::Float32, false},
                    RoundTripCase{"Float64MonoFromFloat64", SampleType::Float64, 1, SampleType::Float64, true},
                    RoundTripCase{"Int16ThreeChannelsFromFloat", SampleType::Int16, 3, SampleType::Float32, false}),
    [](const testing::TestParamInfo<RoundTripCase>& param) { return std::string(param.param.name); });

TEST(CafWriter, EmptyFileReadsAsZeroFramesEverywhere) {
  TempDir dir;
  const auto path = dir / "empty.caf";
  // Closed without a single write, so the file has headers but no samples.
  AudioFileWriter::create(path, AudioFormat::float32(48000, 1), AudioFormat::float32(48000, 1))->close();
  auto reader = AudioFileReader::open(path);
  EXPECT_EQ(reader->length(), 0);
  auto block = AudioBuffer::make(reader->processingFormat(), 16);
  // Reading at the end is no error: it sets the buffer's length to 0, the signal that reading
  // loops stop on.
  reader->read(*block, 16);
  EXPECT_EQ(block->frameLength(), 0u);
  EXPECT_EQ(test::readPcmFile(path).frames(), 0);
}

TEST(CafWriter, ReplacesAFileAlreadyThere) {
  TempDir dir;
  const auto path = dir / "again.caf";
  const auto format = AudioFormat::float32(48000, 1);
  auto block = AudioBuffer::make(format, 1000);
  // The longer file comes first, so that old frames left behind by the second writer would show in
  // the length. There is no close() here; each writer is destroyed at the end of its pass, before
  // the file is opened again.
  for (std::uint32_t frames : {1000u, 10u}) {
    auto writer = AudioFileWriter::create(path, format, format);
    test::fillBuffer(*block, frames, 0, pattern);
    writer->write(*block);
  }
  EXPECT_EQ(AudioFileReader::open(path)->length(), 10);
  EXPECT_EQ(test::readPcmFile(path).frames(), 10);
}

TEST(CafWriter, RejectsBuffersAndFormatsItCannotStore) {
  TempDir dir;
  const auto stereo = AudioFormat::float32(48000, 2);
  // The writer converts sample type and layout but not the rate, so 48000 and 44100 cannot be
  // paired.
  EXPECT_THROW(AudioFileWriter::create(dir / "a.caf", stereo, AudioFormat::float32(44100, 2)), ServiceError);
  EXPECT_THROW(AudioFileWriter::create(dir / "b.caf", AudioFormat::float32(0, 2), AudioFormat::float32(0, 2)),
               ServiceError);
  // A file no reader would accept back.
  EXPECT_THROW(AudioFileWriter::create(dir / "slow.caf", AudioFormat::float32(10, 1), AudioFormat::float32(10, 1)),
               ServiceError);
  // The formats are fine here; the file extension alone is the reason to refuse.
  EXPECT_THROW(AudioFileWriter::create(dir / "c.mp3", stereo, stereo), ServiceError);

  auto writer = AudioFileWriter::create(dir / "d.caf", stereo, stereo);
  auto mono = AudioBuffer::make(AudioFormat::float32(48000, 1), 8);
  // Without a length the buffer would hold no frames, and the write would not test a real
  // mismatch.
  mono->setFrameLength(8);
  EXPECT_THROW(writer->write(*mono), ServiceError);
  // A refused write must not move the frame count.
  EXPECT_EQ(writer->framesWritten(), 0);
}

TEST(CafWriter, ReportsTheOsErrorWithThePath) {
  TempDir dir;
  const auto format = AudioFormat::float32(48000, 1);
  // A file on a full device: the kernel's ENOSPC must reach the caller.
  const auto full = dir / "full.caf";
  // On Linux, /dev/full opens normally but fails every write with ENOSPC. The link gives the
  // device a name ending in .caf.
  std::filesystem::create_symlink("/dev/full", full);
  try {
    // No frame is ever written, so create() itself must get its header bytes to the kernel; left
    // in a buffer, they would raise no error here.
    AudioFileWriter::create(full, format, format);
    FAIL() << "no error on a full device";
  } catch (const ServiceError& error) {
    EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos) << error.what();
    // The message must name the path the caller gave, not the device behind the link.
    EXPECT_NE(std::string(error.what()).find(full.string()), std::string::npos) << error.what();
  }
  // The writer must not create the parent directory; the failed open has to be reported instead.
  const auto missing = dir / "no-such-dir" / "x.caf";
  try {
    AudioFileWriter::create(missing, format, format);
    FAIL() << "no error in a missing directory";
  } catch (const ServiceError& error) {
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace tolvex
