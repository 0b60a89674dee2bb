// SPDX-License-Identifier: MIT
#include "services/events/JsonEncoder.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace tolvex {

// Turns an Event into one JSON object without a line feed. encodeEvent walks the fields in order
// and sends keys and text through appendJsonString, which checks them here first; a false from
// that check travels back up and becomes nullopt for the whole event. Each pass of this loop
// decodes one code point, taking the number of continuation bytes from the lead byte and refusing
// a sequence cut off by the end of the text. The minimum for each length catches overlong forms:
// C0 AF decodes to 0x2F, below 0x80. Empty text is valid.
bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

// The check comes before the first append, so a false leaves out as it was.
bool appendJsonString(std::string& out, std::string_view text) {
  if (!isValidUtf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    // Unsigned, because where char is signed the bytes of non-ASCII text would be negative and
    // pass the c < 0x20 test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return true;
}

std::string formatFloat(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars writes no closing null, so the length comes from result.ptr.
  return std::string(buf, result.ptr);
}

namespace {

bool appendValue(std::string& out, const EventValue& value) {
  return std::visit(
      [&out](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return appendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
          return true;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(v);
          return true;
        } else if constexpr (std::is_same_v<T, float>) {
          out += formatFloat(v);
          return true;
        } else {
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            // May leave an unfinished array in out; encodeEvent then discards the whole string.
            if (!appendJsonString(out, v[i])) return false;
          }
          out.push_back(']');
          return true;
        }
      },
      value);
}

}  // namespace

std::optional<std::string> encodeEvent(const Event& event) {
  std::string out;
  out.reserve(96);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : event.fields()) {
    if (!first) out.push_back(',');
    first = false;
    if (!appendJsonString(out, key)) return std::nullopt;
    out.push_back(':');
    if (!appendValue(out, value)) return std::nullopt;
  }
  out.push_back('}');
  return out;
}

}  // namespace tolvex
