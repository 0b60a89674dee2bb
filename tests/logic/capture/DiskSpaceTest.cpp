// SPDX-License-Identifier: MIT
#include "logic/capture/DiskSpace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "fakes/ManualQueue.h"
#include "logic/capture/DiskSpaceWatch.h"
#include "services/ServiceError.h"
#include "support/LogCapture.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;

// 48 kHz mono plus 48 kHz stereo, float32: what a recording usually writes.
const double kUsualRate =
    channelBytesPerSecond(AudioFormat::float32(48000, 1)) + channelBytesPerSecond(AudioFormat::float32(48000, 2));

TEST(DiskSpace, ChannelFilesGrowByTheirFormatsFrameSize) {
  // Mono float32 takes 48,000 × 4 = 192,000 bytes a second and stereo 48,000 × 8 = 384,000; the
  // note tests below divide the free space by this sum.
  EXPECT_DOUBLE_EQ(kUsualRate, 576000.0);  // about 2.1 GB an hour
  EXPECT_DOUBLE_EQ(channelBytesPerSecond(AudioFormat{44100, 2, SampleType::Int16, true}), 176400.0);
  EXPECT_DOUBLE_EQ(channelBytesPerSecond(AudioFormat::float32(0, 2)), 0.0);
}

TEST(DiskSpace, NotesSayTheFreeSpaceAndTheRoomRoundedDown) {
  struct Case {
    std::uint64_t freeBytes;
    // Room in seconds under which the note is marked low. Equality is not low: 4,147,200,000 /
    // 576,000 is exactly 7200 s and passes, while 4,147,000,000 gives 7199.65 s and is low.
    double lowBelow;
    const char* text;
    bool low;
  };
  const std::vector<Case> cases = {
      {37'500'000'000, kLowAtStartSeconds, "37.5 GB free: room for about 18 h of recording", false},
      // 9.99 hours stays below ten: one decimal, never rounded up.
      {20'717'000'000, kLowAtStartSeconds, "20.7 GB free: room for about 9.9 h of recording", false},
      // Just under two hours: 1.9, not 2.0, and low at start.
      {4'147'000'000, kLowAtStartSeconds, "4.1 GB free: room for about 1.9 h of recording", true},
      {4'147'200'000, kLowAtStartSeconds, "4.1 GB free: room for about 2.0 h of recording", false},
      // Under an hour: whole minutes, under a gigabyte: whole megabytes.
      {345'000'000, kLowWhileRecordingSeconds, "345 MB free: room for about 9 min of recording", true},
      {345'600'000, kLowWhileRecordingSeconds, "345 MB free: room for about 10 min of recording", false},
      {0, kLowWhileRecordingSeconds, "0 MB free: room for about 0 min of recording", true},
  };
  for (const Case& c : cases) {
    const auto note = diskSpaceNote(c.freeBytes, kUsualRate, c.lowBelow);
    // Ends the test when there is no note, because the next lines dereference it.
    ASSERT_TRUE(note) << c.text;
    EXPECT_EQ(note->text, c.text);
    EXPECT_EQ(note->low, c.low) << c.text;
  }
}

TEST(DiskSpace, NoNoteWithoutAGrowthRate) {
  EXPECT_FALSE(diskSpaceNote(1'000'000'000, 0.0, kLowAtStartSeconds));
  EXPECT_FALSE(diskSpaceNote(1'000'000'000, -1.0, kLowAtStartSeconds));
  // NaN fails every ordered comparison, so a plain "rate <= 0" check would let it through to the
  // division.
  EXPECT_FALSE(diskSpaceNote(1'000'000'000, std::numeric_limits<double>::quiet_NaN(), kLowAtStartSeconds));
}

// The watch on a queue whose clock the test moves, over a disk whose free
// space the test sets.
class DiskSpaceWatchTest : public ::testing::Test {
 protected:
  // The callbacks read free and failure at the moment of a check, so a test changes the disk by
  // assigning to them between advances. They also point into this fixture, so the watch has to be
  // destroyed first; the tests hold it in a local.
  std::unique_ptr<DiskSpaceWatch> watch() {
    return std::make_unique<DiskSpaceWatch>(
        queue, "/recordings", [] { return kUsualRate; },
        [this](const std::filesystem::path& dir) -> std::uint64_t {
          // Noted before the throw, so a failed reading is counted too.
          asked.push_back(dir);
          if (failure) throw ServiceError(failure);
          return free;
        });
  }
  std::vector<std::string> lines() { return log.lines(); }

  test::ManualQueue queue;
  test::LogCapture log;
  std::uint64_t free = 37'500'000'000;
  // Null means the reading works; a text is thrown by the readings that follow.
  const char* failure = nullptr;
  std::vector<std::filesystem::path> asked;
};

TEST_F(DiskSpaceWatchTest, StartLineThenWarningsOnlyWhenTenMinutesAreLeft) {
  // The first check runs while the watch is made, before the queue's clock has moved.
  auto running = watch();
  ASSERT_EQ(lines(), std::vector<std::string>{"[capture] 37.5 GB free: room for about 18 h of recording"});

  free = 400'000'000;  // 11 minutes: nothing to say yet
  queue.advance(DiskSpaceWatch::kCheckInterval);
  EXPECT_EQ(lines().size(), 1u);

  free = 300'000'000;
  // 300 MB lasts 520 s, under the mark of 600 s, so silence here can only mean that the check was
  // not due yet.
  queue.advance(DiskSpaceWatch::kCheckInterval - 1ms);
  EXPECT_EQ(lines().size(), 1u) << "checked before a minute had passed";
  queue.advance(1ms);
  free = 100'000'000;
  queue.advance(DiskSpaceWatch::kCheckInterval);
  EXPECT_EQ(lines(), (std::vector<std::string>{"[capture] 37.5 GB free: room for about 18 h of recording",
                                               "[capture] WARN 300 MB free: room for about 8 min of recording",
                                               "[capture] WARN 100 MB free: room for about 2 min of recording"}));
  // One check at the start and one for each of the three full intervals.
  EXPECT_EQ(asked, std::vector<std::filesystem::path>(4, "/recordings"));

  // Destroying the watch has to end its repeating check; a callback left on the queue would use an
  // object that is gone.
  running.reset();
  queue.advance(10 * DiskSpaceWatch::kCheckInterval);
  EXPECT_EQ(asked.size(), 4u) << "checked after the watch was gone";
}

TEST_F(DiskSpaceWatchTest, LowAtStartIsAWarning) {
  // 2,000,000,000 / 576,000 is 3472 s: under the two hours wanted at the start, though far over
  // the ten minutes that count later.
  free = 2'000'000'000;
  auto running = watch();
  EXPECT_EQ(lines(), std::vector<std::string>{"[capture] WARN 2.0 GB free: room for about 57 min of recording"});
}

TEST_F(DiskSpaceWatchTest, AFreeSpaceThatCannotBeReadIsLoggedOnceUntilItCanBeAgain) {
  failure = "Couldn't read the free space of /recordings: Permission denied";
  auto running = watch();
  // With the check at the start this makes four failed readings but one line.
  queue.advance(3 * DiskSpaceWatch::kCheckInterval);
  EXPECT_EQ(lines(),
            std::vector<std::string>{"[capture] WARN Couldn't read the free space of /recordings: Permission denied"});

  failure = nullptr;
  // A reading that works ends the quiet spell, so the failure after it is logged again.
  free = 100'000'000;
  queue.advance(DiskSpaceWatch::kCheckInterval);
  failure = "Couldn't read the free space of /recordings: Input/output error";
  queue.advance(DiskSpaceWatch::kCheckInterval);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[capture] WARN Couldn't read the free space of /recordings: Permission denied",
                         "[capture] WARN 100 MB free: room for about 2 min of recording",
                         "[capture] WARN Couldn't read the free space of /recordings: Input/output error"}));
}

}  // namespace
}  // namespace tolvex
