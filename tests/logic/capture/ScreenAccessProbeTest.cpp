// SPDX-License-Identifier: MIT
#include "logic/capture/ScreenAccessProbe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/FakeScreenAccess.h"
#include "fakes/FakeSystemAudioSource.h"
#include "services/events/Output.h"
#include "support/EventPipe.h"

namespace tolvex {
namespace {

using nlohmann::json;

// Checks the JSON lines that report screen access, read back from an event pipe. Check mode sends
// the preflight answer and prompts for nothing. The request report takes an earlier preflight
// answer, queries the source's outputs once, then asks for access again and puts all of it in one
// line.
TEST(ScreenAccessProbe, CheckModeSendsThePreflightAnswerOnly) {
  for (const bool granted : {true, false}) {
    test::EventPipe pipe;
    test::FakeScreenAccess access({granted});
    EXPECT_EQ(runCheckMode(access), 0);
    const auto line = pipe.readLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(json::parse(*line), (json{{"event", "screen-access"}, {"preflight", granted}}));
    EXPECT_EQ(access.requests(), 0);
    // Nothing may follow the one line already read.
    EXPECT_EQ(pipe.drain(), "");
  }
}

struct RequestCase {
  const char* name;
  std::vector<bool> preflights;  // before the request, then after the query
  // Prepares the source before the report queries it.
  std::function<void(test::FakeSystemAudioSource&)> script;
  json expected;
};

TEST(ScreenAccessProbe, RequestReportIsTakenFromTheOutputList) {
  // In the first case the answer turns from false to true between the two preflights, so
  // "preflight" and "granted" must come from different calls. An empty list is no error, but it
  // gives no shareable content.
  const RequestCase cases[] = {
      {"just granted by the prompt",
       {false, true},
       [](auto&) {},
       {{"event", "screen-access"},
        {"preflight", false},
        {"granted", true},
        {"shareableContent", true},
        {"error", ""}}},
      {"no output",
       {true, true},
       [](auto& s) { s.setOutputs({}); },
       {{"event", "screen-access"},
        {"preflight", true},
        {"granted", true},
        {"shareableContent", false},
        {"error", ""}}},
      {"query fails",
       {false, false},
       [](auto& s) { s.failOutputs("Connection refused"); },
       {{"event", "screen-access"},
        {"preflight", false},
        {"granted", false},
        {"shareableContent", false},
        {"error", "Connection refused"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EventPipe pipe;
    test::FakeScreenAccess access(c.preflights);
    test::FakeSystemAudioSource capture;
    c.script(capture);
    // Uses up the first scripted answer; the report makes the second call itself.
    const bool preflight = access.preflight();
    reportScreenAccessRequest(access, capture, preflight);
    const auto line = pipe.readLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(json::parse(*line), c.expected);
    EXPECT_EQ(capture.outputQueries(), 1);
    EXPECT_EQ(access.preflights(), 2u);  // "granted" is asked afresh after the query
  }
}

}  // namespace
}  // namespace tolvex
