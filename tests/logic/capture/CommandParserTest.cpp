// SPDX-License-Identifier: MIT
#include "logic/capture/CommandParser.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex {
namespace {

using namespace std::string_literals;

// Each test is a table that pairs one input line with the text expected for it. expectAll passes
// the line through parseCommand and describe, which flattens the result, a command or an error,
// into one string. One comparison therefore covers the kind of command, its two strings and the
// echo flag, or the full error message. The rows share no state in the test code, so their order
// is free.
std::string describe(const ParsedCommand& parsed) {
  // The error is tried first because std::get on the next line throws std::bad_variant_access when
  // the variant holds a CommandError.
  if (const auto* error = std::get_if<CommandError>(&parsed)) return "error: " + error->message;
  const auto& c = std::get<Command>(parsed);
  switch (c.kind) {
    // Brackets keep empty strings visible, as in "start [] []". The suffix appears only when the
    // flag is set, so an expected text without " echo" also asserts that it is off.
    case CommandKind::start: return "start [" + c.dir + "] [" + c.meetingId + "]" + (c.echoCancel ? " echo" : "");
    // stop and quit print the bare word, so rows for them say nothing about dir, meetingId or
    // echoCancel.
    case CommandKind::stop: return "stop";
    case CommandKind::salvage: return "salvage [" + c.dir + "] [" + c.meetingId + "]" + (c.echoCancel ? " echo" : "");
    case CommandKind::quit: return "quit";
  }
  // Reached only if kind holds none of the values above. No row expects "?", so such a result
  // fails its row.
  return "?";
}

struct Case {
  std::string line;
  std::string expected;
};

// EXPECT_EQ lets the remaining rows run after a failure. Failures from all tables report this same
// source line, so the streamed input is what identifies the row.
void expectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(describe(parseCommand(c.line)), c.expected) << "line: " << c.line;
}

TEST(CommandParser, CommandWords) {
  expectAll({
      {R"({"cmd":"start","dir":"/tmp/m","meetingId":"m1"})", "start [/tmp/m] [m1]"},
      {R"({"cmd":"stop"})", "stop"},
      {R"({"cmd":"salvage","dir":"rel/dir","meetingId":"m2"})", "salvage [rel/dir] [m2]"},
      {R"({"cmd":"quit"})", "quit"},
      // Whitespace around tokens, extra keys and keys a command does not use are fine.
      {R"(  { "meetingId" : "x", "cmd" : "stop", "extra": [1, {"a": null}] }  )", "stop"},
      {R"({"cmd":"quit","dir":5})", "quit"},
      // Escapes decode; the escaped solidus is a plain one.
      {R"({"cmd":"start","dir":"\/tmp\/a b","meetingId":"Gr\u00fc\u00dfe"})", "start [/tmp/a b] [Grüße]"},
      // Empty strings are accepted, and a solidus places files in a subdirectory.
      {R"({"cmd":"start","dir":"","meetingId":""})", "start [] []"},
      {R"({"cmd":"salvage","dir":"/d","meetingId":"2024/m1"})", "salvage [/d] [2024/m1]"},
      // Dots that are not a whole ".." component stay inside dir.
      {R"({"cmd":"start","dir":"/d","meetingId":"a..b/..c/c.."})", "start [/d] [a..b/..c/c..]"},
      {R"({"cmd":"start","dir":"../up/./x","meetingId":"./m"})", "start [../up/./x] [./m]"},
  });
}

// Only a JSON true turns echo cancellation on; anything else is today's merge.
TEST(CommandParser, EchoCancelOnlyWhenTrue) {
  // A value of the wrong type leaves the flag off without an error, unlike dir and meetingId,
  // where a wrong type refuses the command.
  expectAll({
      {R"({"cmd":"start","dir":"/d","meetingId":"m","echoCancel":true})", "start [/d] [m] echo"},
      {R"({"cmd":"salvage","dir":"/d","meetingId":"m","echoCancel":true})", "salvage [/d] [m] echo"},
      {R"({"echoCancel":true,"cmd":"start","dir":"/d","meetingId":"m"})", "start [/d] [m] echo"},
      {R"({"cmd":"start","dir":"/d","meetingId":"m","echoCancel":false})", "start [/d] [m]"},
      {R"({"cmd":"start","dir":"/d","meetingId":"m","echoCancel":"true"})", "start [/d] [m]"},
      {R"({"cmd":"start","dir":"/d","meetingId":"m","echoCancel":1})", "start [/d] [m]"},
      {R"({"cmd":"salvage","dir":"/d","meetingId":"m","echoCancel":null})", "salvage [/d] [m]"},
      {R"({"cmd":"salvage","dir":"/d","meetingId":"m","echoCancel":[true]})", "salvage [/d] [m]"},
      {R"({"cmd":"start","dir":"/d","meetingId":"m","echoCancel":{"on":true}})", "start [/d] [m]"},
      // The other keys are still checked first.
      {R"({"cmd":"start","dir":"/d","echoCancel":true})", "error: start needs dir and meetingId"},
      {R"({"cmd":"stop","echoCancel":true})", "stop"},
  });
}

// Broken JSON and valid JSON without a string under "cmd" give the same message. The whole line
// has to be valid: a trailing comma, a second object or bad bytes in the unused key "x" refuse an
// otherwise good stop.
TEST(CommandParser, UnparseableLines) {
  const std::string unparseable = "error: Unparseable command line.";
  // The rows with raw bytes need ordinary literals, because a raw string would pass \xff on as
  // four characters. A hex escape takes in every hex digit that follows it; "\xffop" works because
  // o is not one.
  expectAll({
      {"", unparseable},
      {"   ", unparseable},
      {"[]", unparseable},
      {R"([{"cmd":"stop"}])", unparseable},
      {"null", unparseable},
      {"42", unparseable},
      {R"("stop")", unparseable},
      {"true", unparseable},
      {"{}", unparseable},
      {R"({"cmd":"stop")", unparseable},
      {R"({"cmd":"stop"} {"cmd":"stop"})", unparseable},
      {R"({"cmd":"stop"}x)", unparseable},
      {R"({"command":"stop"})", unparseable},
      {R"({"cmd":5})", unparseable},
      {R"({"cmd":null})", unparseable},
      {R"({"cmd":["stop"]})", unparseable},
      {R"({"cmd":{"name":"stop"}})", unparseable},
      {"stop", unparseable},
      {R"({'cmd':'stop'})", unparseable},
      {R"({"cmd":"stop",})", unparseable},
      {R"({"cmd":"stop"} // comment)", unparseable},
      // Bytes that are not UTF-8, inside or outside a string.
      {"{\"cmd\":\"st\xffop\"}", unparseable},
      {"{\"cmd\":\"stop\"}\xc3", unparseable},
      {"{\"cmd\":\"stop\",\"x\":\"\xed\xa0\x80\"}", unparseable},
      {"{\"cmd\":\"stop\",\"x\":\"\xc0\xaf\"}", unparseable},
      // A lone surrogate escape has no UTF-8 form.
      {R"({"cmd":"stop","x":"\ud800"})", unparseable},
  });
}

// A missing key and a key of the wrong type share one message, which names the command. The last
// row shows that key names are case-sensitive: "Dir" and "meetingid" count as missing.
TEST(CommandParser, MissingOrWrongKeys) {
  const std::string start = "error: start needs dir and meetingId";
  const std::string salvage = "error: salvage needs dir and meetingId";
  expectAll({
      {R"({"cmd":"start"})", start},
      {R"({"cmd":"start","dir":"/tmp"})", start},
      {R"({"cmd":"start","meetingId":"m"})", start},
      {R"({"cmd":"start","dir":5,"meetingId":"m"})", start},
      {R"({"cmd":"start","dir":"/tmp","meetingId":7})", start},
      {R"({"cmd":"start","dir":null,"meetingId":"m"})", start},
      {R"({"cmd":"start","dir":["/tmp"],"meetingId":"m"})", start},
      {R"({"cmd":"salvage"})", salvage},
      {R"({"cmd":"salvage","dir":"/tmp"})", salvage},
      {R"({"cmd":"salvage","dir":"/tmp","meetingId":false})", salvage},
      {R"({"cmd":"salvage","Dir":"/tmp","meetingid":"m"})", salvage},
  });
}

// Words match exactly, including case and spaces, so " stop" is unknown and its message has two
// spaces after the colon. An empty word is still a string, hence unknown rather than unparseable.
// Escapes are decoded before the word is echoed.
TEST(CommandParser, UnknownWordsAreEchoedUnchanged) {
  expectAll({
      {R"({"cmd":"START"})", "error: Unknown command: START"},
      {R"({"cmd":"Stop"})", "error: Unknown command: Stop"},
      {R"({"cmd":""})", "error: Unknown command: "},
      {R"({"cmd":" stop"})", "error: Unknown command:  stop"},
      {R"({"cmd":"pause","dir":"/tmp"})", "error: Unknown command: pause"},
      {R"({"cmd":"Besprechung \"beenden\""})", "error: Unknown command: Besprechung \"beenden\""},
  });
}

// The rule looks at components of the decoded text, not at where the path ends up: "\/abs" counts
// as absolute, and "a/.." is refused although it resolves to dir itself. The last row breaks both
// rules and expects the NUL message, which fixes the order of the checks.
TEST(CommandParser, IdentifiersThatWouldLeaveDirAreRefused) {
  const std::string outside = "error: meetingId must stay inside dir: no absolute path or \"..\" component";
  const std::string nul = "error: dir and meetingId must not contain NUL bytes";
  for (const std::string word : {"start", "salvage"}) {
    // For "start" this gives {"cmd":"start", and each row supplies the remaining keys and the
    // closing brace.
    const std::string head = R"({"cmd":")" + word + R"(",)";
    expectAll({
        {head + R"("dir":"/d","meetingId":"/etc/passwd"})", outside},
        {head + R"("dir":"/d","meetingId":"\/abs"})", outside},
        {head + R"("dir":"/d","meetingId":".."})", outside},
        {head + R"("dir":"/d","meetingId":"../m"})", outside},
        {head + R"("dir":"/d","meetingId":"a/../../m"})", outside},
        {head + R"("dir":"/d","meetingId":"a/.."})", outside},
        {head + R"("dir":"/d","meetingId":"a//../m"})", outside},
        {head + R"("dir":"/d\u0000x","meetingId":"m"})", nul},
        {head + R"("dir":"/d","meetingId":"m\u0000"})", nul},
        {head + R"("dir":"/d","meetingId":"\u0000/../m"})", nul},
    });
  }
}

}  // namespace
}  // namespace tolvex
