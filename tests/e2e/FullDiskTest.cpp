// SPDX-License-Identifier: MIT
// A meeting recorded onto a disk that fills up, through the real program on
// the private sound server: every failing block is reported with the OS text,
// the program carries on and answers, what was written before the disk filled
// stays intact, and the stop tells the truth about the merge.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "services/ServiceError.h"
#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFile.h"
#include "support/ChildProcess.h"
#include "support/PulseServer.h"
#include "support/TestAudio.h"

namespace tolvex::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNoSpace = "No space left on device";

// A small tmpfs mounted on a fresh directory for one test; unmounted after.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tolvex-full-disk", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0)
      error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted()) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string error_;
};

// Every frame of a channel file as read by our own reader (which accepts the
// file of a recording in progress), channel-interleaved.
std::vector<float> readFrames(const std::filesystem::path& path, std::uint32_t& channels) {
  const auto reader = AudioFileReader::open(path);
  channels = reader->processingFormat().channels;
  std::vector<float> out;
  const auto buffer = AudioBuffer::make(reader->processingFormat(), 4096);
  for (reader->read(*buffer, 4096); buffer->frameLength() > 0; reader->read(*buffer, 4096)) {
    for (std::uint32_t i = 0; i < buffer->frameLength(); ++i)
      for (std::uint32_t c = 0; c < channels; ++c) out.push_back(buffer->floatChannelData()[c][i]);
  }
  return out;
}

class FullDisk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PulseServer::instance(); }

  // The next event line, parsed; nothing when none comes in time.
  std::optional<json> next(std::chrono::milliseconds deadline = 30s) {
    const auto line = capture->readLine(deadline);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }

  // Reads events until pred holds for one (returned); the others are counted
  // into the error tallies.
  template <typename Pred>
  std::optional<json> until(Pred pred, std::chrono::milliseconds deadline = 60s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto event = next(left);
      if (!event) return std::nullopt;
      tally(*event);
      if (pred(*event)) return event;
    }
  }

  void tally(const json& event) {
    if (event.value("event", "") != "error") return;
    const std::string source = event.value("source", "");
    const std::string message = event.value("message", "");
    if (source == "mic") {
      ++micErrors;
      EXPECT_EQ(message.rfind("Writing microphone audio failed: ", 0), 0u) << message;
      EXPECT_NE(message.find(kNoSpace), std::string::npos) << message;
    } else if (source == "system") {
      ++systemErrors;
      // The system-audio file is made with the first block; on a full disk
      // even that can fail.
      const bool writeFailed =
          message.rfind("Writing system audio failed: ", 0) == 0 && message.find(kNoSpace) != std::string::npos;
      EXPECT_TRUE(writeFailed || message == "Couldn't create the system-audio file.") << message;
    }
  }

  int micErrors = 0;
  int systemErrors = 0;
  std::unique_ptr<ChildProcess> capture;
};

TEST_F(FullDisk, RecordingGoesOnReportsEachFailedBlockAndKeepsWhatWasWritten) {
  // Some five seconds of both channels (48 kHz float: 192 KB/s mono,
  // 384 KB/s stereo) before the disk is full.
  SmallDisk disk("3m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << "); needs root";
  const auto micFile = disk.path() / "full-mic.caf";
  const auto systemFile = disk.path() / "full-system.caf";
  const auto wavFile = disk.path() / "full.wav";

  auto& server = PulseServer::instance();
  auto micSound = server.playTone(PulseServer::kMicFeed, 440, 60, 0.3f, 1);
  auto systemSound = server.playTone(PulseServer::kSpeakers, 1250, 60, 0.2f, 2);
  capture = std::make_unique<ChildProcess>(TOLVEX_CAPTURE_BIN, std::vector<std::string>{}, server.environment());
  ASSERT_TRUE(until([](const json& e) { return e["event"] == "ready"; }));
  capture->writeLine(json{{"cmd", "start"}, {"dir", disk.path().string()}, {"meetingId", "full"}}.dump());
  ASSERT_TRUE(until([](const json& e) { return e["event"] == "started"; })) << capture->stderrText();

  // The first failing microphone block. What was written before it is read
  // now, while the recording goes on.
  ASSERT_TRUE(until([](const json& e) { return e["event"] == "error" && e["source"] == "mic"; }))
      << capture->stderrText();
  std::uint32_t channels = 0;
  const std::vector<float> before = readFrames(micFile, channels);
  ASSERT_EQ(channels, 1u) << "the private server's microphone is mono";
  ASSERT_GT(before.size(), 0u);

  // One error per failing block: more keep coming while the disk stays full.
  const int seen = micErrors;
  ASSERT_TRUE(until([&](const json&) { return micErrors >= seen + 3; })) << capture->stderrText();

  // Still answering commands: a salvage elsewhere gets its own reply.
  TempDir elsewhere;
  capture->writeLine(json{{"cmd", "salvage"}, {"dir", elsewhere.path().string()}, {"meetingId", "none"}}.dump());
  ASSERT_TRUE(until([](const json& e) {
    return e["event"] == "error" && e["source"] == "merge" &&
           e["message"] == "Nothing to salvage: both channel files are missing.";
  })) << capture->stderrText();

  capture->writeLine(R"({"cmd":"stop"})");
  const auto outcome = until(
      [](const json& e) { return e["event"] == "stopped" || (e["event"] == "error" && e["source"] == "merge"); }, 90s);
  ASSERT_TRUE(outcome) << capture->stderrText();

  if ((*outcome)["event"] == "stopped") {
    // The merged file fitted: it is whole and the channel files are gone.
    EXPECT_EQ((*outcome)["wav"], wavFile.string());
    const PcmFile wav = readPcmFile(wavFile);
    EXPECT_EQ(wav.channels, 2u);
    EXPECT_GE(wav.frames(), static_cast<std::int64_t>(before.size() / 3));
    EXPECT_FALSE(std::filesystem::exists(micFile));
    EXPECT_FALSE(std::filesystem::exists(systemFile));
  } else {
    // The merge could not write: the OS says why, and the recording is kept.
    const std::string message = (*outcome)["message"];
    EXPECT_NE(message.find(kNoSpace), std::string::npos) << message;
    EXPECT_NE(message.find(wavFile.string()), std::string::npos) << message;
    std::uint32_t keptChannels = 0;
    const std::vector<float> kept = readFrames(micFile, keptChannels);
    // What was on disk when the first block failed, frame for frame, except
    // the part of the failed block that the OS took before it ran out of
    // room: that block is not counted, and a later block that fits in the
    // room it left takes its place (a block is far shorter than 0.1 s).
    const auto firstDifference = static_cast<std::size_t>(
        std::mismatch(before.begin(), before.end(), kept.begin(), kept.end()).first - before.begin());
    EXPECT_GE(firstDifference + 4800, before.size())
        << "frames differ from " << firstDifference << " of " << before.size() << " written before the failure";
    EXPECT_TRUE(std::filesystem::exists(systemFile));
  }

  // The tone is in what was kept: the frames before the failure are audio,
  // not garbage (a sine of peak 0.3 has an RMS of about 0.21 where it sounds).
  double sum = 0;
  for (float v : before) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_LE(std::fabs(v), 0.31f);
    sum += static_cast<double>(v) * v;
  }
  EXPECT_GT(std::sqrt(sum / static_cast<double>(before.size())), 0.05);

  capture->writeLine(R"({"cmd":"quit"})");
  capture->readAllLines(20s);
  const auto status = capture->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_GE(micErrors, 4);
}

}  // namespace
}  // namespace tolvex::test
