// SPDX-License-Identifier: MIT
// A channel file keeps its timing record (start and measured rate) from the
// moment it is written, updated in place, so that a file a killed recorder
// left behind has the latest figures; a record that is not whole and
// plausible is not believed, and other readers do not mind it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/audio/AudioFile.h"
#include "support/Ffprobe.h"
#include "support/SampleAccess.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using test::TempDir;

const ChannelTiming kFirst{7'300'000'000'000, 0.0, 0};
const ChannelTiming kLater{7'300'000'412'345, 48047.125, 61'000'000'000};

float ramp(std::int64_t frame, std::uint32_t channel) {
  return static_cast<float>(frame % 480) / 960.0f - 0.125f * static_cast<float>(channel);
}

std::unique_ptr<AudioFileWriter> writeChannel(const std::filesystem::path& path, const AudioFormat& stored,
                                              std::int64_t frames) {
  AudioFormat processing = AudioFormat::float32(stored.sampleRate, stored.channels);
  return test::writeBlocks(path, stored, processing, frames, ramp, 960);
}

std::vector<char> bytesOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void putBytes(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Where our record's body starts (just past its 16-byte id), found the way
// any reader would: by the id.
std::size_t recordBody(const std::vector<char>& bytes) {
  static const unsigned char kId[16] = {0x7c, 0x41, 0x0e, 0xd3, 0x5b, 0x92, 0x4f, 0x6a,
                                        0x9d, 0x18, 0xc2, 0x3e, 0x60, 0xf5, 0xa7, 0x0b};
  for (std::size_t at = 0; at + 16 <= bytes.size() && at < 4096; ++at)
    if (std::memcmp(bytes.data() + at, kId, 16) == 0) return at + 16;
  ADD_FAILURE() << "no timing record in the file";
  return 0;
}

TEST(CafTimingRecord, TheLatestFiguresAreReadWhileRecordingAndAfterClose) {
  const AudioFormat formats[] = {AudioFormat{48000, 1, SampleType::Float32, true},
                                 AudioFormat{44100, 2, SampleType::Float32, true},
                                 AudioFormat{48000, 2, SampleType::Int16, true}};
  for (const AudioFormat& stored : formats) {
    SCOPED_TRACE(stored.describe());
    TempDir dir;
    const auto path = dir / "m-mic.caf";
    ChannelTiming later = kLater;
    later.measuredRate = stored.sampleRate * 1.00098;
    auto writer = writeChannel(path, stored, 4800);
    EXPECT_FALSE(AudioFileReader::open(path)->timing()) << "no record before the start is known";

    writer->writeTiming(kFirst);
    EXPECT_EQ(AudioFileReader::open(path)->timing(), kFirst);
    writer->writeTiming(later);
    // Still recording: the data size is unknown, the record stands all the same.
    const auto open = AudioFileReader::open(path);
    EXPECT_EQ(open->timing(), later);
    EXPECT_EQ(open->length(), 4800);

    writer->close();
    const auto closed = AudioFileReader::open(path);
    EXPECT_EQ(closed->timing(), later);
    EXPECT_EQ(closed->length(), 4800);
    EXPECT_EQ(closed->recordedPeak().has_value(), stored.sampleType == SampleType::Float32);

    // Other readers skip it.
    const test::PcmFile file = test::readPcmFile(path);
    ASSERT_EQ(file.frames(), 4800);
    EXPECT_NEAR(file.planes[0][481], ramp(481, 0), 1.0 / 32768);
    const auto probed = test::ffprobeAudio(path);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->frames, 4800);
  }
}

TEST(CafTimingRecord, ADamagedOrImplausibleRecordIsNotBelieved) {
  struct Case {
    const char* name;
    ChannelTiming timing;
    std::size_t flipByte;  // offset into the record body past its id; 0 = none
    bool believed;
  };
  const Case cases[] = {
      {"whole", kLater, 0, true},
      {"a start byte flipped", kLater, 4 + 7, false},
      {"a rate byte flipped", kLater, 4 + 8 + 3, false},
      {"the checksum flipped", kLater, 4 + 24 + 2, false},
      {"the version changed", kLater, 3, false},
      {"no start", ChannelTiming{0, 0.0, 0}, 0, false},
      {"a rate 2 % off the file's", ChannelTiming{kLater.startNs, 48000 * 1.02, 5}, 0, false},
      {"a rate 0.9 % off the file's", ChannelTiming{kLater.startNs, 48000 * 0.991, 5}, 0, true},
      {"a rate that is not a number", ChannelTiming{kLater.startNs, std::nan(""), 5}, 0, false},
      {"a negative span", ChannelTiming{kLater.startNs, 48000, -1}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "m-system.caf";
    auto writer = writeChannel(path, AudioFormat{48000, 1, SampleType::Float32, true}, 2000);
    writer->writeTiming(c.timing);
    writer->close();
    if (c.flipByte != 0) {
      std::vector<char> bytes = bytesOf(path);
      bytes[recordBody(bytes) + c.flipByte] ^= 0x10;
      putBytes(path, bytes);
    }
    const auto reader = AudioFileReader::open(path);
    EXPECT_EQ(reader->timing().has_value(), c.believed);
    if (c.believed) {
      EXPECT_EQ(reader->timing(), c.timing);
    }
    EXPECT_EQ(reader->length(), 2000) << "the samples read as before";
  }
}

TEST(CafTimingRecord, FilesWithoutOneHaveNoTiming) {
  TempDir dir;
  test::writeFloatFile(dir / "foreign.caf", 48000, 2, 1000, ramp);
  EXPECT_FALSE(AudioFileReader::open(dir / "foreign.caf")->timing());
  // A WAV keeps no record; asking for one changes nothing in it.
  auto wav = writeChannel(dir / "m.wav", AudioFormat{16000, 2, SampleType::Int16, true}, 1600);
  wav->writeTiming(kLater);
  wav->close();
  EXPECT_FALSE(AudioFileReader::open(dir / "m.wav")->timing());
  EXPECT_EQ(test::readPcmFile(dir / "m.wav").frames(), 1600);
}

}  // namespace
}  // namespace tolvex
