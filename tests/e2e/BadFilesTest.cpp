// SPDX-License-Identifier: MIT
// Salvage of damaged channel files through the real program: every bad file
// ends in one "Salvage failed: " error that names the file and the reason, the
// files stay exactly as they were, and the program goes on answering.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using nlohmann::json;
using test::ChildProcess;
using namespace std::chrono_literals;

// Builds CAF audio files in memory, intact or damaged at a chosen byte, writes them into a
// temporary directory and asks the running capture program to salvage them. A byte builder makes
// the contents, a table pairs each damaged file with the reason expected, and a fixture owns the
// program and reads its JSON lines. The program must say it is ready before it gets a command, and
// every command is answered before the next is sent, so one process can serve a whole table.
// Damaged input must leave its files alone, while unfinished recordings must become a WAV.
constexpr auto kUnknownSize = static_cast<std::uint64_t>(-1);
// 2^62 stays positive when read as a signed 64-bit size, whereas kUnknownSize reads as -1. It
// therefore stands for a length far past the end of the file, not for a negative one.
constexpr std::uint64_t kHugeSize = std::uint64_t{1} << 62;

// A CAF file built byte by byte (big-endian header, little-endian samples).
class CafBytes {
 public:
  CafBytes() = default;
  explicit CafBytes(std::string bytes) : bytes_(std::move(bytes)) {}

  CafBytes& raw(const std::string& text) {
    bytes_ += text;
    return *this;
  }
  // Writes the highest byte first, so be(1, 2) appends 00 01. The width may be at most 8, as a
  // larger one would shift a 64-bit value too far.
  CafBytes& be(std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bytes_ += static_cast<char>((value >> (8 * i)) & 0xff);
    return *this;
  }
  CafBytes& fileHeader() { return raw("caff").be(1, 2).be(0, 2); }
  // The body is always 32 bytes: 8 for the rate, 4 for the format id and five 4-byte fields. The
  // fixed 1 is the number of frames per packet, which is why bytesPerFrame can stand in the
  // bytes-per-packet field.
  CafBytes& desc(double rate, const std::string& formatId, std::uint32_t flags, std::uint32_t bytesPerFrame,
                 std::uint32_t channels, std::uint32_t bits) {
    raw("desc").be(32, 8).be(std::bit_cast<std::uint64_t>(rate), 8).raw(formatId).be(flags, 4);
    return be(bytesPerFrame, 4).be(1, 4).be(channels, 4).be(bits, 4);
  }
  // 32-bit float, little-endian, mono.
  CafBytes& floatDesc(double rate = 48000) { return desc(rate, "lpcm", 1 | 2, 4, 1, 32); }
  // Appends only the 12-byte header. The size is whatever the caller claims and is not compared
  // with what follows, which lets a case declare a chunk longer than the file.
  CafBytes& chunk(const std::string& type, std::uint64_t size) { return raw(type).be(size, 8); }
  // The data chunk header, its edit count and a 440 Hz tone of `frames` frames.
  CafBytes& data(std::uint64_t declaredSize, int frames) {
    // An honest declaredSize includes the 4-byte edit count: 4800 mono float frames need 4 + 4800
    // * 4 = 19204.
    chunk("data", declaredSize).be(0, 4);
    for (int i = 0; i < frames; ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 48000.0f));
      // Shifting out the low byte first gives little-endian samples whatever the byte order of the
      // host, matching the flag set by floatDesc.
      for (int b = 0; b < 4; ++b) bytes_ += static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    return *this;
  }
  // Overwrites width bytes at offset with value, big-endian.
  CafBytes& patch(std::size_t offset, std::uint64_t value, int width) {
    // The range must lie within bytes already written, since patching does not grow the string.
    // Patching kHugeSize at 12 puts 40 there, followed by seven zero bytes.
    for (int i = 0; i < width; ++i) bytes_[offset + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xff);
    return *this;
  }
  CafBytes& cut(std::size_t size) {
    bytes_.resize(size);
    return *this;
  }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a command names it.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string salvageCommand(const std::filesystem::path& dir, const std::string& meetingId) {
  // dump() without an indent gives a single line with quotes and backslashes in the path escaped,
  // as the line-based protocol needs.
  return json{{"cmd", "salvage"}, {"dir", dir.string()}, {"meetingId", meetingId}}.dump();
}

enum class Channel { Mic, System };

struct BadFile {
  // Serves as the meeting id and as the start of both file names. It must be unique in the table,
  // because all cases share one directory.
  std::string name;
  Channel channel;  // which channel file is damaged; the other one is good
  std::string bytes;
  std::string reason;  // what follows "<path>: " in the message
};

std::vector<BadFile> badFiles() {
  const std::string tone = CafBytes().fileHeader().floatDesc().data(4 + 4800 * 4, 4800).str();
  // The cuts follow the layout: the file header ends at 8, the desc header at 20 and the desc body
  // at 52. A cut at 30 thus leaves 10 of the 32 body bytes, and one at 52 leaves a complete desc
  // with nothing after it.
  return {
      {"zero-length", Channel::Mic, "", "not a CAF file"},
      {"zero-length-system", Channel::System, "", "not a CAF file"},
      {"wrong-magic-wav", Channel::Mic, "RIFF" + tone.substr(4), "not a CAF file"},
      {"wrong-magic-text", Channel::System, "this is not audio at all\n", "not a CAF file"},
      {"truncated-in-file-header", Channel::Mic, CafBytes(tone).cut(6).str(), "not a CAF file"},
      {"truncated-after-file-header", Channel::Mic, CafBytes(tone).cut(8).str(), "missing desc chunk"},
      {"truncated-in-desc", Channel::Mic, CafBytes(tone).cut(30).str(), "corrupt desc chunk"},
      {"truncated-before-data", Channel::System, CafBytes(tone).cut(8 + 12 + 32).str(), "missing data chunk"},
      {"huge-declared-chunk-before-data", Channel::Mic,
       CafBytes().fileHeader().floatDesc().chunk("free", kHugeSize).data(4 + 400, 100).str(), "missing data chunk"},
      // The size field of the desc chunk sits at offset 12.
      {"huge-declared-desc", Channel::System, CafBytes(tone).patch(12, kHugeSize, 8).str(), "missing data chunk"},
      {"negative-data-size", Channel::Mic,
       CafBytes().fileHeader().floatDesc().data(static_cast<std::uint64_t>(-2), 10).str(),
       "corrupt data chunk size -2"},
      {"wrong-format-aac", Channel::Mic,
       CafBytes().fileHeader().desc(48000, "aac ", 0, 0, 2, 0).data(kUnknownSize, 0).str(),
       "unsupported format 'aac ' (only linear PCM is read)"},
      {"wrong-format-8-bit", Channel::System,
       CafBytes().fileHeader().desc(48000, "lpcm", 0, 1, 1, 8).data(kUnknownSize, 0).str(),
       "unsupported format: 8-bit integer samples"},
      {"wrong-format-non-interleaved", Channel::Mic,
       CafBytes().fileHeader().desc(48000, "lpcm", 1 | 2 | 32, 4, 2, 32).data(kUnknownSize, 10).str(),
       "unsupported format: non-interleaved samples"},
      {"wrong-format-no-channels", Channel::Mic,
       CafBytes().fileHeader().desc(48000, "lpcm", 3, 0, 0, 32).data(kUnknownSize, 0).str(),
       "unsupported format: 0 channels"},
      {"wrong-format-rate-zero", Channel::System, CafBytes().fileHeader().floatDesc(0).data(kUnknownSize, 10).str(),
       "unsupported format: sample rate 0"},
      // A corrupt rate that once made the merge resample for hours.
      {"wrong-format-rate-tiny", Channel::Mic, CafBytes().fileHeader().floatDesc(0.01).data(kUnknownSize, 1000).str(),
       "unsupported format: sample rate 0.01"},
      {"wrong-format-rate-huge", Channel::System, CafBytes().fileHeader().floatDesc(1e9).data(kUnknownSize, 10).str(),
       "unsupported format: sample rate 1e+09"},
      {"wrong-format-rate-nan", Channel::Mic,
       CafBytes().fileHeader().floatDesc(std::nan("")).data(kUnknownSize, 10).str(),
       "unsupported format: sample rate nan"},
  };
}

class BadFiles : public ::testing::Test {
 protected:
  // Taking the ready line here makes the next line read the answer to the test's first command.
  void SetUp() override { ASSERT_EQ(capture.readLine(), R"({"event":"ready"})"); }

  void TearDown() override {
    capture.writeLine(R"({"cmd":"quit"})");
    const auto status = capture.wait(30s);
    ASSERT_TRUE(status) << "still running after quit";
    ASSERT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }

  // One line within a generous deadline: a hang fails here instead of
  // blocking the suite.
  json nextEvent() {
    const auto line = capture.readLine(60s);
    if (!line) {
      ADD_FAILURE() << "no event within the deadline; stderr: " << capture.stderrText();
      // A null value matches no expected event, so the comparison in the caller fails as well.
      return json();
    }
    // With exceptions off, a malformed line gives a discarded value and fails the comparison
    // instead of throwing out of the test.
    return json::parse(*line, nullptr, false);
  }

  test::TempDir dir;
  // Declared after dir, so it is destroyed first and the directory outlives the program using it.
  ChildProcess capture{TOLVEX_CAPTURE_BIN};
};

TEST_F(BadFiles, EachEndsInOneClearErrorAndIsKept) {
  for (const auto& bad : badFiles()) {
    SCOPED_TRACE(bad.name);
    const auto badPath = dir / (bad.name + (bad.channel == Channel::Mic ? "-mic.caf" : "-system.caf"));
    const auto goodPath = dir / (bad.name + (bad.channel == Channel::Mic ? "-system.caf" : "-mic.caf"));
    writeBytes(badPath, bad.bytes);
    test::writeFloatFile(goodPath, 48000, 2, 4800,
                         [](std::int64_t i, std::uint32_t) { return 0.25f * std::sin(0.05f * static_cast<float>(i)); });
    // Taken before the command is sent, as the reference for the comparison after the answer.
    const std::string goodBytes = readBytes(goodPath);

    capture.writeLine(salvageCommand(dir.path(), bad.name));

    // Compares the whole object, so an extra key fails too. For "zero-length" the message ends in
    // "zero-length-mic.caf: not a CAF file".
    EXPECT_EQ(nextEvent(), (json{{"event", "error"},
                                 {"source", "merge"},
                                 {"message", "Salvage failed: " + badPath.string() + ": " + bad.reason}}));
    EXPECT_EQ(readBytes(badPath), bad.bytes) << "the damaged file changed";
    EXPECT_EQ(readBytes(goodPath), goodBytes) << "the good file changed";
  }
  // Still answering, and nothing more was said about any of it.
  capture.writeLine(R"({"cmd":"stop"})");
  // Events arrive in order, so a late second event about a bad file would be read here in place of
  // the answer to stop.
  EXPECT_EQ(nextEvent(),
            (json{{"event", "error"}, {"source", "protocol"}, {"message", "stop with no active session"}}));
}

TEST_F(BadFiles, ADirectoryInPlaceOfAChannelFileIsReportedAndKept) {
  std::filesystem::create_directory(dir / "meeting-mic.caf");
  capture.writeLine(salvageCommand(dir.path(), "meeting"));
  const auto event = nextEvent();
  EXPECT_EQ(event.value("source", ""), "merge");
  const std::string prefix = "Salvage failed: " + (dir / "meeting-mic.caf").string() + ": ";
  const std::string message = event.value("message", "");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
  EXPECT_GT(message.size(), prefix.size()) << "no reason given";
  EXPECT_TRUE(std::filesystem::is_directory(dir / "meeting-mic.caf"));
  // The placeholder for the missing system audio stays with it.
  EXPECT_TRUE(std::filesystem::exists(dir / "meeting-system.caf"));
}

// The writer of a recording that died leaves sizes that run past the end of
// the file or say "unknown": those are recordings, not damage, and are merged.
TEST_F(BadFiles, LeftoversOfADeadWriterAreSalvaged) {
  struct Leftover {
    std::string name;
    std::string bytes;
  };
  const std::vector<Leftover> leftovers = {
      {"size-unknown", CafBytes().fileHeader().floatDesc().data(kUnknownSize, 4800).str()},
      {"size-past-the-end", CafBytes().fileHeader().floatDesc().data(kHugeSize, 4800).str()},
      {"half-a-frame-at-the-end", CafBytes().fileHeader().floatDesc().data(kUnknownSize, 4800).raw("\x01\x02").str()},
  };
  for (const auto& leftover : leftovers) {
    SCOPED_TRACE(leftover.name);
    // Only the microphone file is written, hence systemMissing is true in the expected event.
    writeBytes(dir / (leftover.name + "-mic.caf"), leftover.bytes);
    capture.writeLine(salvageCommand(dir.path(), leftover.name));
    const auto wav = dir / (leftover.name + ".wav");
    EXPECT_EQ(nextEvent(),
              (json{{"event", "salvaged"}, {"wav", wav.string()}, {"micMissing", false}, {"systemMissing", true}}));
    const auto merged = test::readPcmFile(wav);
    ASSERT_EQ(merged.channels, 2u);
    // 4800 frames at 48 kHz last 0.1 s, which is 1600 frames at 16 kHz; the tolerance is 1 ms.
    EXPECT_NEAR(merged.frames(), 1600, 16) << "0.1 s of microphone audio at 16 kHz";
    float loudest = 0;
    for (float v : merged.planes[0]) loudest = std::max(loudest, std::fabs(v));
    // The tone was written with a peak of 0.5, outside the accepted 0.65 to 0.75, so a merge that
    // left the level alone would fail.
    EXPECT_NEAR(loudest, 0.7f, 0.05f) << "the tone, brought to the common peak";
    // Unlike after a failure, the channel file is gone once its audio is in the WAV.
    EXPECT_FALSE(std::filesystem::exists(dir / (leftover.name + "-mic.caf")));
  }
}

}  // namespace
}  // namespace tolvex
