// SPDX-License-Identifier: MIT
// A finished float channel file records its peak, so that the merge need not
// read it twice; the record is believed only when it covers exactly the
// frames the file holds.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "logic/mixdown/AudioMerger.h"
#include "services/audio/AudioFile.h"
#include "support/Ffprobe.h"
#include "support/SampleAccess.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using test::TempDir;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A float channel file written in blocks of 1000, its writer still open.
std::unique_ptr<AudioFileWriter> write(const std::filesystem::path& path, std::uint32_t channels, std::int64_t frames,
                                       const test::SampleFn& sample, bool interleaved = false) {
  AudioFormat processing = AudioFormat::float32(48000, channels);
  processing.interleaved = interleaved;
  return test::writeBlocks(path, AudioFormat{48000, channels, SampleType::Float32, true}, processing, frames, sample,
                           1000);
}

// What a scan of every sample gives: the largest |x|, NaN skipped, at most 1.
float scannedPeak(const std::filesystem::path& path) {
  const test::PcmFile file = test::readPcmFile(path);
  float loudest = 0.0f;
  for (const auto& plane : file.planes)
    for (const float x : plane)
      if (std::fabs(x) > loudest) loudest = std::fabs(x);
  return std::min(loudest, 1.0f);
}

TEST(CafPeakRecord, AFinishedFileRecordsWhatAScanFinds) {
  struct Case {
    const char* name;
    std::uint32_t channels;
    bool interleaved;
    std::int64_t frames;
    test::SampleFn sample;
    float recorded;  // largest |sample|, before the merge's limit to 1
  };
  const Case cases[] = {
      {"quiet mono, loudest in a late block", 1, false, 5500,
       [](std::int64_t f, std::uint32_t) { return f == 4321 ? -0.625f : 0.125f; }, 0.625f},
      {"stereo, loudest in the second channel", 2, false, 3000,
       [](std::int64_t f, std::uint32_t c) { return c == 1 && f == 2999 ? 0.75f : 0.25f; }, 0.75f},
      {"interleaved stereo", 2, true, 2500,
       [](std::int64_t f, std::uint32_t c) { return c == 0 && f == 1200 ? -0.5f : 0.0625f; }, 0.5f},
      {"over full scale", 1, false, 1500, [](std::int64_t f, std::uint32_t) { return f == 10 ? 3.0f : 0.5f; }, 3.0f},
      {"infinite", 1, false, 1500, [](std::int64_t f, std::uint32_t) { return f == 1499 ? -kInf : 0.5f; }, kInf},
      {"NaN is no peak", 1, false, 1500, [](std::int64_t f, std::uint32_t) { return f % 3 ? kNaN : 0.375f; }, 0.375f},
      {"silence", 2, false, 1000, [](std::int64_t, std::uint32_t) { return 0.0f; }, 0.0f},
      {"no frames", 1, false, 0, [](std::int64_t, std::uint32_t) { return 0.0f; }, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "m-mic.caf";
    write(path, c.channels, c.frames, c.sample, c.interleaved)->close();
    const auto reader = AudioFileReader::open(path);
    ASSERT_TRUE(reader->recordedPeak());
    EXPECT_EQ(*reader->recordedPeak(), c.recorded);
    EXPECT_EQ(AudioMerger::peak(path), std::min(c.recorded, 1.0f));
    if (c.frames > 0) {
      EXPECT_EQ(AudioMerger::peak(path), scannedPeak(path));
      // The record changes nothing for other readers.
      const auto probed = test::ffprobeAudio(path);
      ASSERT_TRUE(probed);
      EXPECT_EQ(probed->frames, c.frames);
    }
  }
}

TEST(CafPeakRecord, AFileWithoutAnExactRecordIsScanned) {
  // Loud only in its last tenth, so that a record believed for a file that
  // lost its end gives the wrong answer.
  const auto loudAtTheEnd = [](std::int64_t f, std::uint32_t) { return f >= 9000 ? 0.9f : 0.2f; };
  struct Case {
    const char* name;
    void (*damage)(const std::filesystem::path& path);
    float peak;
  };
  const Case cases[] = {
      {"cut after it was finished",
       [](const std::filesystem::path& path) {
         std::filesystem::resize_file(path, std::filesystem::file_size(path) - 4000 * 4);
       },
       0.2f},
      {"data chunk of another edit",
       [](const std::filesystem::path& path) {
         // The edit count follows the data chunk's 12-byte header, which
         // follows the peak record and the 60-byte timing slot.
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         const std::streamoff editCount = 52 + 12 + 16 + 4 + 12 + 60 + 12 + 3;
         file.seekp(editCount);
         file.put(1);
       },
       0.9f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "m-system.caf";
    write(path, 1, 10000, loudAtTheEnd)->close();
    c.damage(path);
    EXPECT_FALSE(AudioFileReader::open(path)->recordedPeak());
    EXPECT_EQ(AudioMerger::peak(path), c.peak);
  }
}

TEST(CafPeakRecord, AFileStillBeingWrittenHasNoRecord) {
  // What a crash leaves: the writer never finished, the slot is still free.
  TempDir dir;
  const auto path = dir / "m-mic.caf";
  auto writer = write(path, 1, 3000, [](std::int64_t f, std::uint32_t) { return f == 2000 ? 0.5f : 0.25f; });
  {
    const auto reader = AudioFileReader::open(path);
    EXPECT_FALSE(reader->recordedPeak());
    EXPECT_EQ(reader->length(), 3000);
  }
  EXPECT_EQ(AudioMerger::peak(path), 0.5f);
  writer->close();
  EXPECT_EQ(AudioFileReader::open(path)->recordedPeak(), 0.5f);
}

TEST(CafPeakRecord, OtherWritersPeakChunksAreNotBelieved) {
  // libsndfile writes CAF's own 'peak' chunk for float files, by rules of its
  // own: only a scan gives the peak of such a file.
  TempDir dir;
  const auto path = dir / "other.caf";
  test::writeFloatFile(path, 48000, 1, 100, [](std::int64_t f, std::uint32_t) { return f == 50 ? -kInf : 0.25f; });
  EXPECT_FALSE(AudioFileReader::open(path)->recordedPeak());
  EXPECT_EQ(AudioMerger::peak(path), 1.0f);
}

}  // namespace
}  // namespace tolvex
