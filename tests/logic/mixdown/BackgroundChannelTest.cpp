// SPDX-License-Identifier: MIT
// The merge's second thread: the same figures and blocks as doing the work
// in place, failures raised where they are asked for, and a clean stop
// wherever the merge gives up.
#include "logic/mixdown/BackgroundChannel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "logic/mixdown/AudioMerger.h"
#include "logic/mixdown/MonoResampler.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using test::TempDir;
using test::writeFloatFile;

constexpr std::uint32_t kBlock = 4096;

class BackgroundChannelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // 3.3 s of stereo: many blocks of 4,096 frames at 16 kHz, and a short last one.
    writeFloatFile(path, 48000, 2, 158400, [](std::int64_t i, std::uint32_t c) {
      return static_cast<float>((c == 0 ? 0.3 : 0.6) * std::sin(0.001 * static_cast<double>(i) * (c + 1)));
    });
  }
  TempDir dir;
  std::filesystem::path path = dir / "s-system.caf";
};

TEST_F(BackgroundChannelFiles, DeliversWhatTheWorkInPlaceGives) {
  BackgroundChannel channel(path, 16000, kBlock);
  EXPECT_EQ(channel.peak(), AudioMerger::peak(path));
  channel.waitUntilStreaming();

  MonoResampler direct(path, 16000);
  std::size_t blocks = 0;
  for (;;) {
    const AudioBuffer* expected = direct.next(kBlock);
    const AudioBuffer* got = channel.next();
    ASSERT_EQ(got == nullptr, expected == nullptr) << "block " << blocks;
    if (!got) break;
    ASSERT_EQ(got->frameLength(), expected->frameLength()) << "block " << blocks;
    const float* a = got->floatChannelData()[0];
    const float* b = expected->floatChannelData()[0];
    ASSERT_TRUE(std::equal(a, a + got->frameLength(), b)) << "block " << blocks;
    ++blocks;
  }
  EXPECT_EQ(blocks, 13u);  // 52,800 frames at 16 kHz
  EXPECT_EQ(channel.next(), nullptr);
}

TEST_F(BackgroundChannelFiles, StopsWhereverItIsAbandoned) {
  // Each of these returns only once the worker has stopped: a worker left
  // waiting for a free slot would hang the test.
  { BackgroundChannel untouched(path, 16000, kBlock); }
  {
    BackgroundChannel measured(path, 16000, kBlock);
    measured.peak();
  }
  {
    BackgroundChannel streaming(path, 16000, kBlock);
    streaming.waitUntilStreaming();
    ASSERT_NE(streaming.next(), nullptr);
  }
}

TEST(BackgroundChannel, MissingFileFailsEveryQuestion) {
  TempDir dir;
  BackgroundChannel channel(dir / "gone-system.caf", 16000, kBlock);
  const auto expectReaderError = [](const auto& ask) {
    try {
      ask();
      ADD_FAILURE() << "no failure for a missing file";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find("gone-system.caf"), std::string::npos) << error.what();
    }
  };
  expectReaderError([&] { channel.peak(); });
  expectReaderError([&] { channel.waitUntilStreaming(); });
  expectReaderError([&] { channel.next(); });
}

}  // namespace
}  // namespace tolvex
