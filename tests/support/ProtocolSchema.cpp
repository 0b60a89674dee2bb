// SPDX-License-Identifier: MIT
#include "support/ProtocolSchema.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <vector>

namespace tolvex::test {

namespace {

using nlohmann::json;

// Checks one line of JSON against a named definition of the protocol schema and returns the
// problems as text. The schema is loaded from the source tree on first use and kept for the life
// of the process. protocolViolation parses the line and hands it to check, which calls itself for
// nested values and references and goes through checkOneOf for variants. Mismatches in the value
// are collected in a list, while a schema these functions can't handle throws.
const json& schema() {
  static const json loaded = [] {
    const std::string path = std::string(TOLVEX_SOURCE_DIR) + "/docs/protocol.schema.json";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    return json::parse(in);
  }();
  return loaded;
}

const json& definition(const std::string& name) {
  const auto& defs = schema().at("$defs");
  if (!defs.contains(name)) throw std::runtime_error("the protocol schema has no definition " + name);
  return defs.at(name);
}

bool hasType(const json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_number();
  // A number written with a fraction or an exponent is parsed as floating point, so 1.0 counts as
  // a "number" here but not as an "integer".
  if (type == "integer") return value.is_number_integer() || value.is_number_unsigned();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  throw std::runtime_error("unknown type in the protocol schema: " + type);
}

// Appends what is wrong with value against rule to problems (nothing when valid).
void check(const json& value, const json& rule, const std::string& where, std::vector<std::string>& problems);

// Each variant is checked into a list of its own, so the complaints of rejected variants don't
// reach problems when exactly one matches.
void checkOneOf(const json& value, const json& options, const std::string& where, std::vector<std::string>& problems) {
  std::vector<std::vector<std::string>> failures;
  int matches = 0;
  for (const auto& option : options) {
    std::vector<std::string> found;
    check(value, option, where, found);
    if (found.empty()) ++matches;
    failures.push_back(std::move(found));
  }
  if (matches == 1) return;
  if (matches > 1) {
    problems.push_back(where + ": matches " + std::to_string(matches) + " variants, not exactly one");
    return;
  }
  // None matched: report the variant that came closest (fewest problems),
  // which is the one whose "event" or "cmd" matched when there is one.
  std::size_t best = 0;
  // The strict comparison keeps the earliest of equals: with 3, 1 and 1 problems the second
  // variant is reported.
  for (std::size_t i = 1; i < failures.size(); ++i) {
    if (failures[i].size() < failures[best].size()) best = i;
  }
  problems.push_back(where + ": matches no variant; nearest:");
  for (const auto& problem : failures[best]) problems.push_back("  " + problem);
}

// Keywords are applied independently, so one value can collect several problems. where is the path
// to the value and grows on the way down, as in "command.a[2]".
void check(const json& value, const json& rule, const std::string& where, std::vector<std::string>& problems) {
  static const std::set<std::string> annotations = {"description", "title", "$schema", "$defs", "$comment"};
  for (const auto& [keyword, argument] : rule.items()) {
    if (annotations.count(keyword)) continue;
    if (keyword == "$ref") {
      const std::string ref = argument.get<std::string>();
      const std::string prefix = "#/$defs/";
      if (ref.rfind(prefix, 0) != 0) throw std::runtime_error("unsupported $ref in the protocol schema: " + ref);
      // The reference is followed for the same value under the same path, and keywords standing
      // beside $ref in this rule still apply.
      check(value, definition(ref.substr(prefix.size())), where, problems);
    } else if (keyword == "oneOf") {
      checkOneOf(value, argument, where, problems);
    } else if (keyword == "type") {
      bool any = false;
      std::string names;
      // A single type name is wrapped in an array so that both forms share the loop; ["string",
      // "null"] accepts either and is reported as "string or null".
      for (const auto& type : argument.is_array() ? argument : json::array({argument})) {
        any = any || hasType(value, type.get<std::string>());
        names += (names.empty() ? "" : " or ") + type.get<std::string>();
      }
      if (!any) problems.push_back(where + ": " + value.dump() + " is not " + names);
    } else if (keyword == "const") {
      if (value != argument) problems.push_back(where + ": " + value.dump() + " is not " + argument.dump());
    } else if (keyword == "enum") {
      if (std::find(argument.begin(), argument.end(), value) == argument.end()) {
        problems.push_back(where + ": " + value.dump() + " is not one of " + argument.dump());
      }
    } else if (keyword == "required") {
      if (!value.is_object()) continue;  // "type" reports that
      for (const auto& key : argument) {
        if (!value.contains(key.get<std::string>())) problems.push_back(where + ": no key " + key.dump());
      }
    } else if (keyword == "properties") {
      if (!value.is_object()) continue;
      for (const auto& [key, inner] : argument.items()) {
        // An absent key is passed over here, since only "required" makes a key mandatory.
        if (value.contains(key)) check(value.at(key), inner, where + "." + key, problems);
      }
    } else if (keyword == "additionalProperties") {
      if (argument != json(false)) throw std::runtime_error("unsupported additionalProperties in the protocol schema");
      if (!value.is_object()) continue;
      const json none = json::object();
      // Known keys come from the "properties" of this same rule object; those behind a $ref or
      // oneOf beside it don't count. Without "properties", every key is reported.
      const json& known = rule.contains("properties") ? rule.at("properties") : none;
      for (const auto& [key, inner] : value.items()) {
        if (!known.contains(key)) problems.push_back(where + ": key \"" + key + "\" is not in the schema");
      }
    } else if (keyword == "items") {
      if (!value.is_array()) continue;
      for (std::size_t i = 0; i < value.size(); ++i) {
        check(value[i], argument, where + "[" + std::to_string(i) + "]", problems);
      }
    } else {
      throw std::runtime_error("the protocol schema uses \"" + keyword +
                               "\", which tests/support/ProtocolSchema.cpp does not check yet");
    }
  }
}

}  // namespace

std::string protocolViolation(const std::string& line, const std::string& name) {
  // The false argument turns parse exceptions off, so a malformed line comes back as a discarded
  // value and is reported like other violations instead of throwing.
  const json value = json::parse(line, nullptr, false);
  if (value.is_discarded()) return "not JSON: " + line;
  std::vector<std::string> problems;
  check(value, definition(name), name, problems);
  std::string text;
  for (const auto& problem : problems) text += problem + "\n";
  return text;
}

}  // namespace tolvex::test
