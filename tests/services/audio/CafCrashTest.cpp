// SPDX-License-Identifier: MIT
// A channel-file writer killed with SIGKILL leaves a file that reads back to
// its last completed write. The writer runs in a child process (this test
// binary re-run on one disabled test), acknowledging each write on stdout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "services/audio/AudioFile.h"
#include "support/ChildProcess.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

constexpr std::uint32_t kBlockFrames = 480;
// A bound of 960,000 frames, or 20 s of audio, so a child whose parent never kills it cannot fill
// the disk.
constexpr int kFreeRunningWrites = 2000;
const char* const kPathVariable = "TOLVEX_CRASH_WRITER_PATH";
const char* const kModeVariable = "TOLVEX_CRASH_WRITER_MODE";

float sampleFor(std::int64_t frame, std::uint32_t channel) {
  // Each value is a small whole number over a power of two, which a float holds exactly, so the
  // file can be compared without a tolerance. Channel 0 gets even numerators and channel 1 odd
  // ones: frame 3 holds 6/4096 and 7/4096, so swapped channels show up.
  return static_cast<float>((frame % 1000) * 2 + channel) / 4096.0f;
}

// The child's side. "step": wait for "go" on stdin after each write;
// "free": write without waiting, then wait for stdin to close.
TEST(CafCrashChild, DISABLED_WriteUntilKilled) {
  const char* path = std::getenv(kPathVariable);
  const char* mode = std::getenv(kModeVariable);
  if (!path || !mode) GTEST_SKIP() << "only run by CafCrash";
  const bool step = std::string(mode) == "step";
  const auto format = AudioFormat::float32(48000, 2);
  auto writer = AudioFileWriter::create(path, format, format);
  auto block = AudioBuffer::make(format, kBlockFrames);
  std::string line;
  // In step mode the loop has no limit of its own and ends when stdin closes or says something
  // other than "go".
  for (int write = 0; step || write < kFreeRunningWrites; ++write) {
    // framesWritten is the absolute position of the block's first frame, since it advances only
    // with the write below. The pattern therefore runs on across blocks.
    for (std::uint32_t i = 0; i < kBlockFrames; ++i)
      for (std::uint32_t c = 0; c < 2; ++c) block->floatChannelData()[c][i] = sampleFor(writer->framesWritten() + i, c);
    block->setFrameLength(kBlockFrames);
    writer->write(*block);
    // The acknowledgement comes after the write, so the parent may count on that many frames. The
    // flush of std::endl matters: on a pipe the line would otherwise sit in the child's buffer.
    std::cout << "wrote " << writer->framesWritten() << std::endl;
    if (step && (!std::getline(std::cin, line) || line != "go")) break;
  }
  // Keeps a child that has finished its writes alive, so that it still dies by the parent's signal
  // and not by a normal exit.
  std::getline(std::cin, line);
  // Reached only if the parent gave up: leave without closing the file.
  std::_Exit(0);
}

// Returns the number of frames that match the pattern from the start of the file, stopping at the
// first wrong sample. An empty read marks the end, and the length the reader reports must agree
// with the frames it delivered.
std::int64_t checkFile(const std::filesystem::path& path) {
  auto reader = AudioFileReader::open(path);
  auto buffer = AudioBuffer::make(reader->processingFormat(), 4096);
  std::int64_t frame = 0;
  for (reader->read(*buffer, 4096); buffer->frameLength() > 0; reader->read(*buffer, 4096)) {
    for (std::uint32_t i = 0; i < buffer->frameLength(); ++i, ++frame)
      for (std::uint32_t c = 0; c < 2; ++c)
        if (buffer->floatChannelData()[c][i] != sampleFor(frame, c)) {
          ADD_FAILURE() << "frame " << frame << " channel " << c << " holds " << buffer->floatChannelData()[c][i];
          return frame;
        }
  }
  EXPECT_EQ(frame, reader->length());
  return frame;
}

std::unique_ptr<test::ChildProcess> startWriter(const std::filesystem::path& path, const char* mode) {
  // Runs this same binary again. The filter picks the child test, and the second flag is needed
  // because its DISABLED_ prefix keeps it out of normal runs.
  return std::make_unique<test::ChildProcess>(
      "/proc/self/exe",
      std::vector<std::string>{"--gtest_filter=CafCrashChild.DISABLED_WriteUntilKilled",
                               "--gtest_also_run_disabled_tests"},
      std::map<std::string, std::string>{{kPathVariable, path.string()}, {kModeVariable, mode}});
}

void expectKilled(test::ChildProcess& child) {
  child.kill(SIGKILL);
  // Waiting for the child means the file is read only once its writer is gone. The status check
  // then rules out a child that had left by itself, which would prove nothing about a kill.
  const auto status = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "status " << *status;
}

TEST(CafCrash, KilledAfterAWriteReadsBackEveryWrittenFrame) {
  test::TempDir dir;
  const auto path = dir / "killed-mic.caf";
  auto child = startWriter(path, "step");
  const int writes = 5;
  for (int i = 1; i <= writes; ++i) {
    const auto ack = child->readLineContaining("wrote ", std::chrono::seconds(30));
    ASSERT_TRUE(ack) << child->stderrText();
    ASSERT_EQ(*ack, "wrote " + std::to_string(i * kBlockFrames));
    // No "go" follows the fifth acknowledgement, so the child is blocked on stdin when the signal
    // arrives. The file must then hold exactly 5 * 480 = 2,400 frames.
    if (i < writes) child->writeLine("go");
  }
  expectKilled(*child);
  EXPECT_EQ(checkFile(path), writes * static_cast<std::int64_t>(kBlockFrames));
}

TEST(CafCrash, KilledWhileWritingReadsBackAWholeFramePrefix) {
  test::TempDir dir;
  const auto path = dir / "killed-system.caf";
  auto child = startWriter(path, "free");
  const int acks = 20;
  // The child does not wait for these reads, so the kill can land in the middle of a write. That
  // is why the count is only bounded: at least the 9,600 acknowledged frames, at most what the
  // child could write in full.
  for (int i = 1; i <= acks; ++i) ASSERT_TRUE(child->readLineContaining("wrote ", std::chrono::seconds(30)));
  expectKilled(*child);
  const std::int64_t frames = checkFile(path);
  EXPECT_GE(frames, acks * static_cast<std::int64_t>(kBlockFrames));
  EXPECT_LE(frames, kFreeRunningWrites * static_cast<std::int64_t>(kBlockFrames));
}

}  // namespace
}  // namespace tolvex
