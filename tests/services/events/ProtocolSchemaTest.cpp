// SPDX-License-Identifier: MIT
// The schema check the end-to-end tests apply to every event line: it must
// accept what the programs write and catch lines that drift from the schema.
#include "support/ProtocolSchema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/events/JsonEncoder.h"

namespace tolvex {
namespace {

using test::protocolViolation;

// Pairs sample lines with the name of a schema definition and runs each through protocolViolation,
// which returns an empty string for a line that fits and other text for one that doesn't. One
// table holds lines that must pass and the other near misses that must fail, so together they fix
// the schema's limits from both sides.
struct Line {
  std::string definition;
  std::string text;
};

TEST(ProtocolSchema, AcceptsEveryKindOfLine) {
  // Commands may carry keys the schema doesn't know, such as "other":1, and even an echoCancel
  // that is a string on salvage; events may not, as the "extra":1 row in the next test shows. A
  // level may be null but not left out. The \/ inside the raw strings is JSON's escaped slash, the
  // form the encoder writes.
  const std::vector<Line> lines = {
      {"captureEvent", R"({"event":"ready"})"},
      {"captureEvent", R"({"event":"started"})"},
      {"captureEvent", R"({"event":"level","mic":0.25,"system":0})"},
      {"captureEvent", R"({"event":"level","mic":null,"system":null})"},
      {"captureEvent",
       R"({"event":"stopped","wav":"\/tmp\/m.wav","micDuty":0,"systemDuty":0.5,"micGain":1.5,"systemGain":null,"deviceChanged":false})"},
      {"captureEvent", R"({"event":"salvaged","wav":"\/tmp\/m.wav","micMissing":true,"systemMissing":false})"},
      {"captureEvent", R"({"event":"screen-access","preflight":true})"},
      {"captureEvent",
       R"({"event":"screen-access","preflight":false,"granted":true,"shareableContent":true,"error":""})"},
      {"captureEvent", R"({"event":"error","source":"protocol","message":"Unparseable command line."})"},
      {"captureEvent", R"({"event":"error","source":"merge","message":"x"})"},
      {"callwatchEvent", R"({"event":"mic","apps":[]})"},
      {"callwatchEvent", R"({"event":"mic","apps":["org.example.Caller","parec"]})"},
      {"callwatchEvent", R"({"event":"error","message":"no server"})"},
      {"command", R"({"cmd":"start","dir":"","meetingId":"m"})"},
      {"command", R"({"cmd":"start","dir":"d","meetingId":"m","echoCancel":true,"other":1})"},
      {"command", R"({"cmd":"salvage","dir":"d","meetingId":"m","echoCancel":"yes"})"},
      {"command", R"({"cmd":"stop"})"},
      {"command", R"({"cmd":"quit"})"},
  };
  for (const auto& line : lines) EXPECT_EQ(protocolViolation(line.text, line.definition), "") << line.text;
  // The encoder's own output, as the programs write it.
  const auto encoded = encodeEvent(Event("level").with("mic", 0.5f).with("system", 0.0f));
  // The next line dereferences the result, so the test must stop here if encoding failed.
  ASSERT_TRUE(encoded);
  EXPECT_EQ(protocolViolation(*encoded, "captureEvent"), "");
}

// The near misses cover a wrong type, a missing key, an extra key, an unknown name and text that
// isn't a JSON object. For instance, deviceChanged given as 0 is a number where a boolean is
// needed.
TEST(ProtocolSchema, CatchesLinesThatDrift) {
  const std::vector<Line> lines = {
      {"captureEvent", "not json"},
      {"captureEvent", R"(["ready"])"},
      {"captureEvent", R"({"event":"readyy"})"},
      {"captureEvent", R"({"event":"ready","extra":1})"},
      {"captureEvent", R"({"event":"level","mic":0.5})"},
      {"captureEvent", R"({"event":"level","mic":"0.5","system":0})"},
      {"captureEvent",
       R"({"event":"stopped","wav":"m.wav","micDuty":0,"systemDuty":0,"micGain":1,"systemGain":1,"deviceChanged":0})"},
      {"captureEvent", R"({"event":"salvaged","wav":7,"micMissing":true,"systemMissing":false})"},
      {"captureEvent", R"({"event":"screen-access","granted":true})"},
      {"captureEvent", R"({"event":"error","source":"disk","message":"x"})"},
      // The callwatch's error has no source; the capture's must have one.
      {"captureEvent", R"({"event":"error","message":"x"})"},
      {"callwatchEvent", R"({"event":"error","source":"mic","message":"x"})"},
      {"callwatchEvent", R"({"event":"mic","apps":[1]})"},
      {"callwatchEvent", R"({"event":"mic"})"},
      {"callwatchEvent", R"({"event":"ready"})"},
      {"command", R"({"cmd":"start","dir":"d"})"},
      {"command", R"({"cmd":"salvage","dir":5,"meetingId":"m"})"},
      {"command", R"({"cmd":"pause"})"},
  };
  // Any non-empty answer passes, so a row should break one thing only; a second mistake in it
  // would hide that the intended one is no longer caught.
  for (const auto& line : lines) EXPECT_NE(protocolViolation(line.text, line.definition), "") << line.text;
}

}  // namespace
}  // namespace tolvex
