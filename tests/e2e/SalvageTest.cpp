// SPDX-License-Identifier: MIT
// Salvage through the real capture program: a "salvage" command line in,
// one event line out, and the files in the meeting directory afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>

#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFile.h"
#include "support/ChildProcess.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using nlohmann::json;
using test::ChildProcess;
using test::readPcmFile;
using test::TempDir;
using namespace std::chrono_literals;

// Drives salvage in a fresh temporary directory with a fresh capture process for each test. SetUp
// consumes the ready line, so the next line read is the reply to the first command. A test then
// puts channel files in place, calls salvage(), and checks both the event and what is left on
// disk. TearDown sends quit and expects exit status 0, so a salvage that reports an error must
// still leave the program running. The process is declared after the directory and is therefore
// destroyed before it.
class SalvageCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto ready = capture.readLine(30s);
    ASSERT_TRUE(ready.has_value());
    ASSERT_EQ(*ready, R"({"event":"ready"})");
  }

  void TearDown() override {
    capture.writeLine(R"({"cmd":"quit"})");
    const auto status = capture.wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }

  // Sends a salvage command and returns the event line it gave.
  json salvage(const std::string& meetingId = "meeting") {
    // dump() without an indent gives a single line, as a protocol of one command per line needs.
    capture.writeLine(json{{"cmd", "salvage"}, {"dir", dir.path().string()}, {"meetingId", meetingId}}.dump());
    const auto line = capture.readLine(60s);
    EXPECT_TRUE(line.has_value()) << "no event after salvage";
    // With no reply the result is a null json, which equals none of the expected event objects.
    return line ? json::parse(*line) : json();
  }

  // These three paths match the default meetingId of salvage(); another id would need paths of its
  // own.
  std::filesystem::path mic() const { return dir / "meeting-mic.caf"; }
  std::filesystem::path system() const { return dir / "meeting-system.caf"; }
  std::filesystem::path wav() const { return dir / "meeting.wav"; }

  // A channel file as the taps write it: our CAF writer, float32 at 48 kHz.
  static void writeChannelFile(const std::filesystem::path& path, std::uint32_t channels, double seconds, double hz) {
    const AudioFormat format = AudioFormat::float32(48000, channels);
    const auto writer = AudioFileWriter::create(path, format, format);
    const auto block = AudioBuffer::make(format, 4800);
    // A block is 4800 frames, a tenth of a second at 48 kHz, so 2.5 s gives 25 blocks. The cast
    // truncates: a length that is not a multiple of 0.1 s comes out shorter.
    const auto blocks = static_cast<int>(seconds * 10);
    for (int b = 0; b < blocks; ++b) {
      for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t i = 0; i < 4800; ++i) {
          // Time counts from the start of the file, not of the block, so the sine runs on without
          // a jump where blocks meet.
          const double t = (b * 4800.0 + i) / 48000.0;
          block->floatChannelData()[c][i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * hz * t));
        }
      }
      block->setFrameLength(4800);
      writer->write(*block);
    }
    writer->close();
  }

  // Covers from up to but not including to, which must not pass the end of samples. An empty or
  // reversed range gives 0 instead of a division by zero.
  static double rms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
  }

  TempDir dir;
  ChildProcess capture{TOLVEX_CAPTURE_BIN};
};

TEST_F(SalvageCommand, MergesWhatIsThereWithSilenceForAMissingChannel) {
  struct Row {
    std::optional<double> micSeconds;
    std::optional<double> systemSeconds;
  };
  // The rows share one process and one directory, so each has to leave the directory empty for the
  // next.
  const Row rows[] = {{3.0, 2.0}, {5.0, std::nullopt}, {std::nullopt, 2.5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "mic " << row.micSeconds.value_or(-1) << " s, system "
                                    << row.systemSeconds.value_or(-1) << " s");
    if (row.micSeconds) writeChannelFile(mic(), 1, *row.micSeconds, 440.0);
    if (row.systemSeconds) writeChannelFile(system(), 2, *row.systemSeconds, 1000.0);

    EXPECT_EQ(salvage(), (json{{"event", "salvaged"},
                               {"wav", wav().string()},
                               {"micMissing", !row.micSeconds},
                               {"systemMissing", !row.systemSeconds}}));
    EXPECT_FALSE(std::filesystem::exists(mic()));
    EXPECT_FALSE(std::filesystem::exists(system()));

    const auto out = readPcmFile(wav());
    EXPECT_EQ(out.sampleRate, 16000);
    ASSERT_EQ(out.channels, 2u);
    // The longer channel sets the length: 3.0 s against 2.0 s gives 48000 frames at 16 kHz. The
    // 0.1 for a missing channel is below every length in the rows, so it never decides. The
    // tolerance of 0.001 s is 16 frames.
    const double longest = std::max(row.micSeconds.value_or(0.1), row.systemSeconds.value_or(0.1));
    EXPECT_NEAR(out.frames() / 16000.0, longest, 0.001);
    // A 0.25 tone gets gain 2.8: RMS 0.7/sqrt(2) on its side; the other side is silent.
    const auto end = static_cast<std::size_t>(out.frames());
    const double left = rms(out.planes[0], 0, end);
    const double right = rms(out.planes[1], 0, end);
    if (row.micSeconds) {
      // Leaves out 1600 frames, a tenth of a second, at either end of the tone. The range follows
      // this channel's own length, not the file's: a 2.0 s system channel beside a 3.0 s
      // microphone is measured from 1600 to 30400, before its tone stops.
      EXPECT_NEAR(rms(out.planes[0], 1600, static_cast<std::size_t>(*row.micSeconds * 16000) - 1600), 0.495, 0.01);
    } else {
      // Exactly zero, with no tolerance: a single nonzero sample in the channel would fail this.
      EXPECT_EQ(left, 0.0);
    }
    if (row.systemSeconds) {
      EXPECT_NEAR(rms(out.planes[1], 1600, static_cast<std::size_t>(*row.systemSeconds * 16000) - 1600), 0.495, 0.01);
    } else {
      EXPECT_EQ(right, 0.0);
    }
    // Removed so that the next row cannot pass on this row's result.
    std::filesystem::remove(wav());
  }
}

TEST_F(SalvageCommand, NothingThereIsAnErrorAndCreatesNothing) {
  EXPECT_EQ(salvage(), (json{{"event", "error"},
                             {"source", "merge"},
                             {"message", "Nothing to salvage: both channel files are missing."}}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(SalvageCommand, SecondSalvageFindsNothingAndKeepsTheWav) {
  writeChannelFile(mic(), 1, 1.0, 440.0);
  writeChannelFile(system(), 2, 1.0, 1000.0);
  EXPECT_EQ(salvage()["event"], "salvaged");
  const auto first = readPcmFile(wav());
  // The first salvage removed both channel files, so the second has no input. It must fail before
  // it opens or truncates the finished WAV, whose samples are compared next.
  EXPECT_EQ(salvage()["message"], "Nothing to salvage: both channel files are missing.");
  EXPECT_EQ(readPcmFile(wav()).planes, first.planes);
}

TEST_F(SalvageCommand, UnreadableChannelFileKeepsEverything) {
  const std::string garbage = "not audio: what a crashed disk might leave behind, long enough to parse";
  { std::ofstream(mic()) << garbage; }
  const auto event = salvage();
  EXPECT_EQ(event["event"], "error");
  EXPECT_EQ(event["source"], "merge");
  const std::string message = event.value("message", "");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(message.rfind("Salvage failed: ", 0), 0u) << message;
  EXPECT_NE(message.find("meeting-mic.caf"), std::string::npos) << message;
  std::ifstream kept(mic());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), garbage);
  // This test never wrote a system file, so the one found here was made by the salvage and
  // outlives its failure.
  EXPECT_TRUE(std::filesystem::exists(system())) << "the placeholder stays";
  EXPECT_FALSE(std::filesystem::exists(wav()));
}

TEST_F(SalvageCommand, ExistingWavIsReplaced) {
  { std::ofstream(wav()) << "the start of a merge that never finished"; }
  writeChannelFile(mic(), 1, 2.0, 440.0);
  EXPECT_EQ(salvage()["event"], "salvaged");
  const auto out = readPcmFile(wav());
  // Two seconds can only come from the new microphone file, as the old content was plain text.
  EXPECT_NEAR(out.frames() / 16000.0, 2.0, 0.001);
}

TEST_F(SalvageCommand, ChannelFileOfAKilledRecordingIsReadToItsEnd) {
  // A recording killed mid-write leaves its data chunk's size unknown (-1).
  writeChannelFile(mic(), 1, 2.0, 440.0);
  std::fstream file(mic(), std::ios::in | std::ios::out | std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  const auto data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  // A CAF chunk starts with a four-byte type followed by an eight-byte size, so adding 4 lands on
  // the size. The seek is also what allows a file stream to change from reading to writing.
  file.seekp(static_cast<std::streamoff>(data + 4));
  // Eight 0xff bytes are -1 as a signed 64-bit number in either byte order.
  file.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  // Closing flushes the patched size to the file before the program opens it.
  file.close();

  EXPECT_EQ(salvage()["event"], "salvaged");
  EXPECT_NEAR(readPcmFile(wav()).frames() / 16000.0, 2.0, 0.001);
}

}  // namespace
}  // namespace tolvex
