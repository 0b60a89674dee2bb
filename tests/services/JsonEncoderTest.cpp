// SPDX-License-Identifier: MIT
#include "services/events/JsonEncoder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tolvex {
namespace {

// The comparison is on the exact text, so a space after the colon or a trailing newline would fail
// it.
TEST(JsonEncoder, OnlyEventKeyIsCompact) { EXPECT_EQ(encodeEvent(Event("ready")), R"({"event":"ready"})"); }

TEST(JsonEncoder, EscapesKeepTheEventOnOneLine) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes its length of 5, since a string built from the bare literal would end at
  // the NUL. Slashes and 0x7f are escaped although JSON does not require it, while text beyond
  // ASCII passes through unchanged.
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"two\nlines", R"("two\nlines")"},
      {"tab\tcr\r", R"("tab\tcr\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f\x7f", R"("\u001f\u007f")"},
      {"/tmp/a b/m.wav", R"("\/tmp\/a b\/m.wav")"},
      {"Grüße — 会議", "\"Grüße — 会議\""},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(appendJsonString(out, c.in)) << c.in;
    EXPECT_EQ(out, c.out);
    // Parsing the result back shows that the extra escapes change only the spelling, not the
    // value.
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), c.in);
  }
}

// One malformed string makes encodeEvent return no line at all, rather than a line a JSON parser
// would reject. The last case begins with good text, so the check has to run to the string's end.
TEST(JsonEncoder, InvalidUtf8DropsTheEvent) {
  const char* bad[] = {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\xe2\x82"};
  for (const char* text : bad) {
    EXPECT_FALSE(encodeEvent(Event("error").with("message", text))) << text;
  }
  EXPECT_TRUE(isValidUtf8("\xf0\x9f\x8e\x99"));
}

TEST(JsonEncoder, FloatsReadBackAsTheSameFloat) {
  // The list includes the largest finite float and the smallest denormal, where too few digits
  // would read back as another value.
  const float values[] = {0.0f, 0.3535534f, 1e-38f, 3.4028235e38f, -0.7f, 20.0f, 1.0f / 3.0f, 1.4e-45f};
  for (const float v : values) {
    const std::string text = formatFloat(v);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
    EXPECT_NO_THROW(nlohmann::json::parse(text));
  }
}

// JSON has no NaN or infinity. The key stays with a null value, so a reader still finds the fields
// it expects.
TEST(JsonEncoder, NonFiniteFloatIsNull) {
  const auto line = encodeEvent(Event("level")
                                    .with("mic", std::numeric_limits<float>::quiet_NaN())
                                    .with("system", std::numeric_limits<float>::infinity()));
  EXPECT_EQ(line, R"({"event":"level","mic":null,"system":null})");
}

TEST(JsonEncoder, ValueKinds) {
  // Keys come out in the order they were added. The "text" value guards an overload trap: a char
  // pointer converts to bool more readily than to std::string.
  const auto line = encodeEvent(Event("mic")
                                    .with("apps", std::vector<std::string>{"a.b", "c/d"})
                                    .with("n", 5)
                                    .with("flag", true)
                                    .with("text", "x"));
  EXPECT_EQ(line, R"({"event":"mic","apps":["a.b","c\/d"],"n":5,"flag":true,"text":"x"})");
}

}  // namespace
}  // namespace tolvex
