// SPDX-License-Identifier: MIT
// Salvage called directly, its event lines read from a pipe.
#include "logic/mixdown/Salvage.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>

#include "support/EventPipe.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using nlohmann::json;
using test::readPcmFile;
using test::TempDir;
using test::writeFloatFile;

// Each test gets its own directory, layout and event pipe. The tests call salvage directly and
// then judge it by its event line and by the files it leaves in the directory.
class Salvage : public ::testing::Test {
 protected:
  // The one event line salvage wrote; a second line fails the test.
  json onlyEvent() {
    // The checks here are EXPECT because the ASSERT macros need a function that returns void. A
    // missing line therefore comes back as null JSON, which fails the caller's comparison.
    const auto line = events.readLine(std::chrono::seconds(5));
    EXPECT_TRUE(line.has_value()) << "salvage wrote no event";
    EXPECT_EQ(events.drain(), "") << "salvage wrote more than one event";
    return line ? json::parse(*line) : json();
  }

  static void writeSeconds(const std::filesystem::path& path, std::uint32_t channels, double seconds) {
    // The step of 0.05 radians per frame is about 382 Hz at 48 kHz, low enough to survive the
    // conversion to 16 kHz, so a channel written here cannot come out as silence.
    writeFloatFile(path, 48000, channels, static_cast<std::int64_t>(seconds * 48000),
                   [](std::int64_t i, std::uint32_t) { return 0.4f * static_cast<float>(std::sin(i * 0.05)); });
  }

  static bool allZero(const std::vector<float>& plane) {
    for (float v : plane) {
      // The comparison is exact on purpose: a missing side has to be true zeros in the WAV,
      // without dither or leakage from the other channel.
      if (v != 0.0f) return false;
    }
    return true;
  }

  TempDir dir;
  Layout layout{dir.path(), "meeting"};
  test::EventPipe events;
};

TEST_F(Salvage, MergesWhateverChannelFilesExist) {
  struct Case {
    std::optional<double> micSeconds;
    std::optional<double> systemSeconds;
  };
  // Both sides, microphone only and system only. The first case also has unequal lengths, so the
  // merge must run to the end of the longer file.
  const Case cases[] = {{2.0, 3.0}, {5.0, std::nullopt}, {std::nullopt, 2.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mic " << c.micSeconds.value_or(-1) << " s, system "
                                    << c.systemSeconds.value_or(-1) << " s");
    if (c.micSeconds) writeSeconds(layout.micFile(), 1, *c.micSeconds);
    if (c.systemSeconds) writeSeconds(layout.systemFile(), 2, *c.systemSeconds);

    salvage(layout);

    const auto event = onlyEvent();
    // JSON objects compare without regard to key order, but an extra or missing key fails.
    EXPECT_EQ(event, (json{{"event", "salvaged"},
                           {"wav", layout.wavFile().string()},
                           {"micMissing", !c.micSeconds},
                           {"systemMissing", !c.systemSeconds}}));
    // After a successful merge neither channel file remains, and that includes the silent
    // placeholder made for a missing side.
    EXPECT_FALSE(std::filesystem::exists(layout.micFile()));
    EXPECT_FALSE(std::filesystem::exists(layout.systemFile()));

    const auto out = readPcmFile(layout.wavFile());
    ASSERT_EQ(out.channels, 2u);
    // A missing side counts as the 0.1 s of its placeholder, so the side that was recorded decides
    // the length: 5.0 s for the second case.
    const double longest = std::max(c.micSeconds.value_or(0.1), c.systemSeconds.value_or(0.1));
    EXPECT_NEAR(out.frames() / 16000.0, longest, 0.001);
    EXPECT_EQ(allZero(out.planes[0]), !c.micSeconds);
    EXPECT_EQ(allZero(out.planes[1]), !c.systemSeconds);
    // The cases share one layout, so the WAV is removed to let the next case start from an empty
    // directory.
    std::filesystem::remove(layout.wavFile());
  }
}

TEST_F(Salvage, NothingToSalvageTouchesNothing) {
  salvage(layout);
  EXPECT_EQ(onlyEvent(), (json{{"event", "error"},
                               {"source", "merge"},
                               {"message", "Nothing to salvage: both channel files are missing."}}));
  // The check for two missing files has to come before placeholders are made; otherwise two silent
  // files would be left behind, or merged into a silent WAV.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(Salvage, SecondSalvageFindsNothingAndKeepsTheWav) {
  writeSeconds(layout.micFile(), 1, 1.0);
  writeSeconds(layout.systemFile(), 2, 1.0);
  salvage(layout);
  EXPECT_EQ(onlyEvent()["event"], "salvaged");
  const auto first = readPcmFile(layout.wavFile());

  // The first run removed the channel files, so this one takes the "nothing to salvage" path. It
  // must leave the WAV alone, as that is now the only copy of the recording.
  salvage(layout);
  EXPECT_EQ(onlyEvent()["message"], "Nothing to salvage: both channel files are missing.");
  const auto again = readPcmFile(layout.wavFile());
  EXPECT_EQ(again.planes, first.planes);
}

TEST_F(Salvage, UnreadableChannelFileKeepsEverything) {
  const std::string garbage = "definitely not a CAF file, only text that goes on for a while";
  { std::ofstream(layout.micFile()) << garbage; }

  salvage(layout);

  const auto event = onlyEvent();
  EXPECT_EQ(event["event"], "error");
  EXPECT_EQ(event["source"], "merge");
  const std::string message = event["message"];
  // rfind with position 0 tests for a prefix: it can only match at the very start of the message.
  EXPECT_EQ(message.rfind("Salvage failed: ", 0), 0u) << message;
  EXPECT_NE(message.find("meeting-mic.caf"), std::string::npos) << message;
  // The microphone file is as it was; the system placeholder stays; no WAV.
  std::ifstream kept(layout.micFile());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), garbage);
  // The placeholder is written before the merge is tried, and a failed merge does not clean up.
  // The channel files are removed only once the merge has succeeded.
  EXPECT_TRUE(std::filesystem::exists(layout.systemFile()));
  EXPECT_FALSE(std::filesystem::exists(layout.wavFile()));
}

TEST_F(Salvage, ExistingWavIsReplaced) {
  { std::ofstream(layout.wavFile()) << "left over from an interrupted stop"; }
  writeSeconds(layout.micFile(), 1, 1.5);
  salvage(layout);
  EXPECT_EQ(onlyEvent()["event"], "salvaged");
  const auto out = readPcmFile(layout.wavFile());
  // The old content was plain text, so a rate of 16,000 can only come from a newly written WAV.
  EXPECT_EQ(out.sampleRate, 16000);
  EXPECT_NEAR(out.frames() / 16000.0, 1.5, 0.001);
}

TEST_F(Salvage, MeetingBeingRecordedIsRefusedUntouched) {
  writeSeconds(layout.micFile(), 1, 1.0);
  std::optional<Layout> asked;
  // The callback answers whether the given layout is being recorded at the moment. Keeping the
  // layout it was asked about shows that the check ran, and for the right meeting.
  salvage(layout, [&](const Layout& l) {
    asked = l;
    return true;
  });
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->micFile(), layout.micFile());
  const auto event = onlyEvent();
  EXPECT_EQ(event["source"], "merge");
  EXPECT_EQ(event["message"].get<std::string>().rfind("Salvage failed: ", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(layout.micFile()));
  // Unlike after a failed merge, there is no placeholder here: the check runs before salvage
  // writes anything, so a recorder still at work finds its directory unchanged.
  EXPECT_FALSE(std::filesystem::exists(layout.systemFile()));
  EXPECT_FALSE(std::filesystem::exists(layout.wavFile()));

  // A check that answers no lets the salvage go ahead.
  salvage(layout, [](const Layout&) { return false; });
  EXPECT_EQ(onlyEvent()["event"], "salvaged");
}

TEST(SilentPlaceholder, IsOneTenthSecondOfMonoFloatSilence) {
  TempDir dir;
  const auto path = dir / "p-system.caf";
  writeSilentPlaceholder(path);
  const auto pcm = readPcmFile(path);
  // The masks keep the container and sample type and drop the byte order bits, which are not part
  // of what is checked.
  EXPECT_EQ(pcm.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), SF_FORMAT_CAF | SF_FORMAT_FLOAT);
  EXPECT_EQ(pcm.sampleRate, 48000);
  ASSERT_EQ(pcm.channels, 1u);
  EXPECT_EQ(pcm.frames(), 4800);
  for (float v : pcm.planes[0]) ASSERT_EQ(v, 0.0f);
}

TEST(SilentPlaceholder, FailsWithTheWritersErrorWhereNoFileCanBeMade) {
  TempDir dir;
  const auto path = dir / "no-such-dir" / "p-mic.caf";
  EXPECT_THROW(writeSilentPlaceholder(path), std::exception);
  // A failure must not leave a file behind, nor create the missing directory on the way.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tolvex
