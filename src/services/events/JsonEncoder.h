// SPDX-License-Identifier: MIT
#pragma once
// Compact JSON for event lines. Every solidus is escaped as "\/" (paths travel
// with escaped separators), non-ASCII text stays raw UTF-8, floats are written
// with the shortest digits that read back as the same 32-bit value.
//
// A float that is not finite has no JSON form; it is written as null so the
// line stays valid and a level tick is not lost. Text that is not valid UTF-8
// cannot be encoded: the encoder then returns nothing and the event is dropped.
#include <optional>
#include <string>
#include <string_view>

#include "services/events/Event.h"

namespace tolvex {

bool isValidUtf8(std::string_view text);

// Appends the JSON string literal for text; false when text is not UTF-8.
bool appendJsonString(std::string& out, std::string_view text);

// Shortest round-trip decimal form of a float, or "null" when not finite.
std::string formatFloat(float value);

std::optional<std::string> encodeEvent(const Event& event);

}  // namespace tolvex
