// SPDX-License-Identifier: MIT
// Hand-made CAF files: what a crashed writer leaves behind, other writers'
// layouts, and garbage. Each gives frames or a clear error, never a crash.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "services/ServiceError.h"
#include "services/audio/AudioFile.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

// Builds CAF bytes independently of the production header code.
class Bytes {
 public:
  // Appends the characters as they are, with no length or terminator. A literal passed here
  // becomes a std::string that ends at its first zero byte, so zero bytes must go through be() or
  // le().
  Bytes& text(const std::string& s) {
    data_ += s;
    return *this;
  }
  // Writes the low width bytes of v, highest first, the order of CAF's header fields: be(32, 8)
  // gives seven zero bytes and then 0x20. A negative size converts to unsigned and keeps its two's
  // complement pattern, so -1 becomes eight 0xff bytes. width may be 8 at most.
  Bytes& be(std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) data_ += static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
  // Lowest byte first, for samples whose desc chunk sets the little-endian flag.
  Bytes& le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) data_ += static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
  // Copies the bit pattern, so the stored sample is exactly v and tests can compare with ==.
  Bytes& floatLe(float v) { return le(std::bit_cast<std::uint32_t>(v), 4); }
  Bytes& fileHeader(std::uint16_t version = 1) { return text("caff").be(version, 2).be(0, 2); }
  // The chunk's declared size of 32 is 8 bytes of rate, 4 of format id and five 4-byte fields.
  // formatId must therefore have exactly four characters, padded with a space if need be, or the
  // following fields shift.
  Bytes& desc(double rate, const std::string& formatId, std::uint32_t flags, std::uint32_t bytesPerPacket,
              std::uint32_t framesPerPacket, std::uint32_t channels, std::uint32_t bits) {
    return text("desc")
        .be(32, 8)
        .be(std::bit_cast<std::uint64_t>(rate), 8)
        .text(formatId)
        .be(flags, 4)
        .be(bytesPerPacket, 4)
        .be(framesPerPacket, 4)
        .be(channels, 4)
        .be(bits, 4);
  }
  // Mono or stereo little-endian float32 at 48 kHz.
  Bytes& floatDesc(std::uint32_t channels) { return desc(48000, "lpcm", 1 | 2, 4 * channels, 1, channels, 32); }
  // size is written as given, true or not, which lets a case lie about it. An honest value
  // includes the 4-byte edit count written here after it: six mono float frames need 4 + 6 * 4 =
  // 28.
  Bytes& dataHeader(std::int64_t size) { return text("data").be(static_cast<std::uint64_t>(size), 8).be(0, 4); }
  // frames frames of value(frame, channel) = (frame * channels + channel) / 64
  Bytes& floatFrames(int frames, std::uint32_t channels) {
    // Channels run in the inner loop, so the samples come out interleaved: stereo frame 1 is 2/64
    // followed by 3/64.
    for (int i = 0; i < frames; ++i)
      for (std::uint32_t c = 0; c < channels; ++c) floatLe(expectedSample(i, c, channels));
    return *this;
  }
  // Dividing by a power of two keeps these small values exact in float, so the reader's output can
  // be compared without a tolerance. Frame 3, channel 1 of a stereo file is 7/64 = 0.109375.
  static float expectedSample(std::int64_t frame, std::uint32_t channel, std::uint32_t channels) {
    return static_cast<float>(frame * channels + channel) / 64.0f;
  }
  const std::string& str() const { return data_; }

 private:
  std::string data_;
};

// A case expects either frames or an error. With frames set, error is not looked at; with frames
// empty, channels is not looked at and error need only occur somewhere in the message.
struct HandMadeCase {
  const char* name;
  Bytes bytes;
  std::uint32_t channels;              // for the frames check
  std::optional<std::int64_t> frames;  // expected length, or an error
  const char* error;                   // expected reason when frames is empty
};

// The cases up to EditCountCutOff must open, and those from EmptyFile on must fail. Each name
// becomes part of a test name, so it must be unique and hold only letters, digits and underscores.
std::vector<HandMadeCase> handMadeCases() {
  // CAF allows -1 as the data chunk's size while the final size is not known; the samples then run
  // to the end of the file.
  const auto kUnknown = static_cast<std::int64_t>(-1);
  std::vector<HandMadeCase> cases;
  cases.push_back(
      {"SizeUnknown", Bytes().fileHeader().floatDesc(1).dataHeader(kUnknown).floatFrames(10, 1), 1, 10, ""});
  // The header promises 4000 sample bytes, or 1000 frames, but only 40 bytes follow. The length
  // must come from what is there: 10 frames.
  cases.push_back(
      {"SizeRunsPastTheEnd", Bytes().fileHeader().floatDesc(1).dataHeader(4 + 4000).floatFrames(10, 1), 1, 10, ""});
  // The five stray bytes are less than one 8-byte stereo frame: 85 bytes give 10 whole frames, and
  // the rest is dropped.
  cases.push_back(
      {"TruncatedLastFrame",
       Bytes().fileHeader().floatDesc(2).dataHeader(kUnknown).floatFrames(10, 2).text("\x01\x02\x03\x04\x05"), 2, 10,
       ""});
  // Adding the chunk's offset to this size would overflow a signed 64-bit integer, so the size has
  // to be limited without forming that sum.
  cases.push_back(
      {"HugeDeclaredSize",
       Bytes().fileHeader().floatDesc(1).dataHeader(std::numeric_limits<std::int64_t>::max()).floatFrames(7, 1), 1, 7,
       ""});
  // Here the declared size must be obeyed. Reading to the end of the file would take the 16 bytes
  // of the free chunk for four more frames and give 10 instead of 6.
  cases.push_back(
      {"ExactSizeThenAnotherChunk",
       Bytes().fileHeader().floatDesc(1).dataHeader(4 + 6 * 4).floatFrames(6, 1).text("free").be(4, 8).be(0, 4), 1, 6,
       ""});
  // The 3-byte chunk has no padding after it and the info chunk is empty, so the reader must skip
  // by exactly the declared sizes to land on the data header.
  cases.push_back({"ChunksBetweenDescAndData",
                   Bytes()
                       .fileHeader()
                       .floatDesc(2)
                       .text("free")
                       .be(3, 8)
                       .text("abc")
                       .text("info")
                       .be(0, 8)
                       .dataHeader(4 + 5 * 8)
                       .floatFrames(5, 2),
                   2, 5, ""});
  cases.push_back({"NoSamplesYet", Bytes().fileHeader().floatDesc(1).dataHeader(kUnknown), 1, 0, ""});
  // Only two of the edit count's four bytes exist. That must count as zero frames, not as a
  // negative length or an error.
  cases.push_back(
      {"EditCountCutOff", Bytes().fileHeader().floatDesc(1).text("data").be(kUnknown, 8).be(0, 2), 1, 0, ""});

  cases.push_back({"EmptyFile", Bytes(), 0, std::nullopt, "not a CAF file"});
  cases.push_back(
      {"Garbage", Bytes().text("RIFF\x10\0\0\0WAVEfmt garbage garbage"), 0, std::nullopt, "not a CAF file"});
  cases.push_back({"ShortMagic", Bytes().text("caf"), 0, std::nullopt, "not a CAF file"});
  cases.push_back({"MissingDesc", Bytes().fileHeader().dataHeader(kUnknown).floatFrames(4, 1), 0, std::nullopt,
                   "missing desc chunk"});
  cases.push_back({"HeaderOnly", Bytes().fileHeader(), 0, std::nullopt, "missing desc chunk"});
  cases.push_back({"MissingData", Bytes().fileHeader().floatDesc(1), 0, std::nullopt, "missing data chunk"});
  // The chunk declares 32 bytes, but the file ends after the first 8 of them.
  cases.push_back(
      {"DescCutShort", Bytes().fileHeader().text("desc").be(32, 8).be(0, 8), 0, std::nullopt, "corrupt desc chunk"});
  // A size of 2 cannot hold the 4-byte edit count and would leave minus two bytes for samples.
  cases.push_back({"DataSizeSmallerThanEditCount", Bytes().fileHeader().floatDesc(1).dataHeader(2), 0, std::nullopt,
                   "corrupt data chunk size"});
  // Following a size of -5 would step backwards in the file. The search has to end there, so the
  // data chunk behind it counts as missing.
  cases.push_back({"NegativeChunkSizeBeforeData",
                   Bytes()
                       .fileHeader()
                       .floatDesc(1)
                       .text("free")
                       .be(static_cast<std::uint64_t>(-5), 8)
                       .dataHeader(kUnknown)
                       .floatFrames(3, 1),
                   0, std::nullopt, "missing data chunk"});
  cases.push_back({"Version2", Bytes().fileHeader(2).floatDesc(1).dataHeader(kUnknown), 0, std::nullopt,
                   "unsupported CAF version 2"});
  cases.push_back({"CompressedFormat", Bytes().fileHeader().desc(48000, "aac ", 0, 0, 1024, 2, 0).dataHeader(kUnknown),
                   0, std::nullopt, "unsupported format 'aac '"});
  cases.push_back({"TwelveBitIntegers", Bytes().fileHeader().desc(48000, "lpcm", 2, 2, 1, 1, 12).dataHeader(kUnknown),
                   0, std::nullopt, "unsupported format: 12-bit integer samples"});
  // The frame size is zero as well, so the check must come before any division by it.
  cases.push_back({"NoChannels", Bytes().fileHeader().desc(48000, "lpcm", 3, 0, 1, 0, 32).dataHeader(kUnknown), 0,
                   std::nullopt, "unsupported format: 0 channels"});
  // Four bytes times this channel count does not fit in 32 bits, so the count must be refused
  // before a frame size is worked out from it.
  cases.push_back({"AbsurdChannelCount",
                   Bytes().fileHeader().desc(48000, "lpcm", 3, 0, 1, 0xFFFFFFFF, 32).dataHeader(kUnknown), 0,
                   std::nullopt, "unsupported format: 4294967295 channels"});
  // A packed 24-bit mono frame takes 3 bytes; here each sample sits in 4.
  cases.push_back({"PaddedFrames", Bytes().fileHeader().desc(48000, "lpcm", 2, 4, 1, 1, 24).dataHeader(kUnknown), 0,
                   std::nullopt, "unsupported format: 4 bytes per frame"});
  cases.push_back({"ZeroRate", Bytes().fileHeader().desc(0, "lpcm", 3, 4, 1, 1, 32).dataHeader(kUnknown), 0,
                   std::nullopt, "unsupported format: sample rate 0"});
  // A rate no device has: resampling it to 16 kHz would never end.
  cases.push_back({"TinyRate",
                   Bytes().fileHeader().desc(0.01, "lpcm", 3, 4, 1, 1, 32).dataHeader(kUnknown).floatFrames(3, 1), 0,
                   std::nullopt, "unsupported format: sample rate 0.01"});
  // NaN makes every ordered comparison false, so a check that only asks whether the rate is too
  // low or too high would let it pass. The expected text stops before the number, whose printed
  // form may vary.
  cases.push_back(
      {"NanRate",
       Bytes().fileHeader().desc(std::numeric_limits<double>::quiet_NaN(), "lpcm", 3, 4, 1, 1, 32).dataHeader(kUnknown),
       0, std::nullopt, "unsupported format: sample rate"});
  cases.push_back({"NonInterleaved", Bytes().fileHeader().desc(48000, "lpcm", 3 | 32, 4, 1, 2, 32).dataHeader(kUnknown),
                   0, std::nullopt, "unsupported format: non-interleaved"});
  cases.push_back({"ManyFramesPerPacket", Bytes().fileHeader().desc(48000, "lpcm", 3, 4, 2, 1, 32).dataHeader(kUnknown),
                   0, std::nullopt, "unsupported format: 2 frames per packet"});
  return cases;
}

class HandMadeCaf : public testing::TestWithParam<HandMadeCase> {};

TEST_P(HandMadeCaf, GivesTheFramesPresentOrAClearError) {
  const HandMadeCase& c = GetParam();
  test::TempDir dir;
  const auto path = dir / "hand-made.caf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reader opens it.
  std::ofstream(path, std::ios::binary) << c.bytes.str();

  if (!c.frames) {
    try {
      AudioFileReader::open(path);
      FAIL() << "opened without an error";
    } catch (const ServiceError& error) {
      const std::string text = error.what();
      // rfind with start position 0 can only match at the very beginning, so this checks that the
      // message starts with the path.
      EXPECT_EQ(text.rfind(path.string() + ": ", 0), 0u) << text;
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
    return;
  }
  auto reader = AudioFileReader::open(path);
  ASSERT_EQ(reader->length(), *c.frames);
  EXPECT_EQ(reader->processingFormat(), AudioFormat::float32(48000, c.channels));
  // Four frames is less than most cases hold, so the reader must carry its position across calls:
  // 10 frames arrive as 4, 4 and 2, and then an empty read ends the loop.
  auto buffer = AudioBuffer::make(reader->processingFormat(), 4);
  std::int64_t frame = 0;
  for (reader->read(*buffer, 4); buffer->frameLength() > 0; reader->read(*buffer, 4)) {
    for (std::uint32_t i = 0; i < buffer->frameLength(); ++i, ++frame)
      for (std::uint32_t ch = 0; ch < c.channels; ++ch)
        ASSERT_EQ(buffer->floatChannelData()[ch][i], Bytes::expectedSample(frame, ch, c.channels)) << "frame " << frame;
  }
  // Catches a reader that reports the right length but stops early or runs on.
  EXPECT_EQ(frame, *c.frames);
}

INSTANTIATE_TEST_SUITE_P(Files, HandMadeCaf, testing::ValuesIn(handMadeCases()),
                         [](const testing::TestParamInfo<HandMadeCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(CafReader, ReadsBigEndianIntegersOfOtherWriters) {
  test::TempDir dir;
  const auto path = dir / "big-endian.caf";
  const std::int16_t values[] = {0, 1, -1, 32767, -32768, 12345};
  Bytes bytes;
  // Format flags of 0 mean big-endian integers, and the data size is 4 + 12 = 16 bytes.
  bytes.fileHeader().desc(44100, "lpcm", 0, 2, 1, 1, 16).dataHeader(4 + sizeof values);
  for (std::int16_t v : values) bytes.be(static_cast<std::uint16_t>(v), 2);
  std::ofstream(path, std::ios::binary) << bytes.str();

  auto reader = AudioFileReader::open(path);
  EXPECT_EQ(reader->storedFormat(), (AudioFormat{44100, 1, SampleType::Int16, true}));
  auto buffer = AudioBuffer::make(reader->processingFormat(), 16);
  reader->read(*buffer, 16);
  ASSERT_EQ(buffer->frameLength(), 6u);
  // Full scale is 32768, so -32768 becomes exactly -1 and 32767 stays just below 1. Every 16-bit
  // value over a power of two is exact in float.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(buffer->floatChannelData()[0][i], values[i] / 32768.0f) << i;
}

TEST(CafReader, ReadsTheBigEndianFloatCafThatLibsndfileWrites) {
  test::TempDir dir;
  const auto path = dir / "libsndfile.caf";
  test::writeFloatFile(path, 22050, 2, 3000, [](std::int64_t f, std::uint32_t c) {
    return static_cast<float>(std::sin(0.01 * static_cast<double>(f) + c));
  });
  auto reader = AudioFileReader::open(path);
  ASSERT_EQ(reader->length(), 3000);
  EXPECT_EQ(reader->processingFormat(), AudioFormat::float32(22050, 2));
  auto buffer = AudioBuffer::make(reader->processingFormat(), 3000);
  reader->read(*buffer, 3000);
  ASSERT_EQ(buffer->frameLength(), 3000u);
  // The expected value repeats the expression used for writing, in double and then narrowed to
  // float, so equality holds bit for bit. Every 101st frame is enough, 30 per channel.
  for (std::uint32_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 3000; i += 101)
      EXPECT_EQ(buffer->floatChannelData()[c][i], static_cast<float>(std::sin(0.01 * static_cast<double>(i) + c)));
}

TEST(CafReader, ReadsAFileWhileItIsStillBeingWritten) {
  test::TempDir dir;
  const auto path = dir / "live.caf";
  const auto format = AudioFormat::float32(48000, 1);
  auto writer = AudioFileWriter::create(path, format, format);
  auto block = AudioBuffer::make(format, 100);
  for (std::uint32_t i = 0; i < 100; ++i) block->floatChannelData()[0][i] = static_cast<float>(i) / 128.0f;
  block->setFrameLength(100);
  writer->write(*block);
  // The same block goes in twice, so frame 199 is the block's frame 99. The writer stays open
  // during the reads below, and both blocks must already be visible in the file.
  writer->write(*block);

  auto reader = AudioFileReader::open(path);
  ASSERT_EQ(reader->length(), 200);
  // The buffer has room for more than the file holds, so this read must come back short, with 200
  // frames.
  auto buffer = AudioBuffer::make(format, 300);
  reader->read(*buffer, 300);
  ASSERT_EQ(buffer->frameLength(), 200u);
  EXPECT_EQ(buffer->floatChannelData()[0][199], 99 / 128.0f);
}

TEST(CafReader, MissingFileAndDirectoryGiveTheOsReason) {
  test::TempDir dir;
  // On Linux a directory can be opened for reading and fails only when it is read, so the second
  // case may take a different error path from the first.
  for (const auto& [path, reason] :
       {std::pair{dir / "absent.caf", "No such file or directory"}, std::pair{dir.path(), "Is a directory"}}) {
    try {
      AudioFileReader::open(path);
      // Unlike FAIL(), this does not leave the test, so the other path is still tried.
      ADD_FAILURE() << "opened " << path;
    } catch (const ServiceError& error) {
      EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace tolvex
