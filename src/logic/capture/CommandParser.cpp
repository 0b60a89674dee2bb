// SPDX-License-Identifier: MIT
#include "logic/capture/CommandParser.h"

#include <nlohmann/json.hpp>

#include "services/events/JsonEncoder.h"

namespace tolvex {
namespace {

// Checks a line in stages and returns at the first one that fails: valid UTF-8, a non-empty JSON
// object, a string under "cmd", a known word. For start and salvage, withLayoutKeys() then checks
// the two path strings, using hasParentComponent() on the identifier. Failures come back as
// CommandError values, and nothing is kept between calls.
bool hasParentComponent(std::string_view id) {
  std::size_t begin = 0;
  // The bound includes size() so that an empty last component still ends the loop normally. For
  // "a/.." the components are "a" and "..", which matches; "a..b" is a single component and does
  // not.
  while (begin <= id.size()) {
    const std::size_t end = std::min(id.find('/', begin), id.size());
    if (id.substr(begin, end - begin) == "..") return true;
    begin = end + 1;
  }
  return false;
}

// start and salvage: both keys present as strings, and safe to join.
ParsedCommand withLayoutKeys(const nlohmann::json& object, CommandKind kind, std::string_view missingMessage) {
  const auto dir = object.find("dir");
  const auto id = object.find("meetingId");
  // The types are tested here because get<std::string>() below throws on any other type.
  if (dir == object.end() || id == object.end() || !dir->is_string() || !id->is_string()) {
    return CommandError{std::string(missingMessage)};
  }
  Command command{kind, dir->get<std::string>(), id->get<std::string>()};
  if (command.dir.find('\0') != std::string::npos || command.meetingId.find('\0') != std::string::npos) {
    return CommandError{std::string(kNulInPath)};
  }
  if (command.meetingId.starts_with('/') || hasParentComponent(command.meetingId)) {
    return CommandError{std::string(kMeetingIdOutsideDir)};
  }
  const auto echo = object.find("echoCancel");
  command.echoCancel = echo != object.end() && echo->is_boolean() && echo->get<bool>();
  return command;
}

}  // namespace

ParsedCommand parseCommand(std::string_view line) {
  const CommandError unparseable{std::string(kUnparseableCommand)};
  if (!isValidUtf8(line)) return unparseable;
  // Without exceptions a syntax error comes back as a "discarded" value.
  const auto parsed = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  // A discarded value is not an object either, so syntax errors leave here too.
  if (!parsed.is_object() || parsed.empty()) return unparseable;
  const auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return unparseable;

  const auto& word = cmd->get_ref<const std::string&>();
  if (word == "start") return withLayoutKeys(parsed, CommandKind::start, kStartNeedsKeys);
  if (word == "stop") return Command{CommandKind::stop, {}, {}};
  if (word == "salvage") return withLayoutKeys(parsed, CommandKind::salvage, kSalvageNeedsKeys);
  if (word == "quit") return Command{CommandKind::quit, {}, {}};
  return CommandError{std::string(kUnknownCommandPrefix) + word};
}

}  // namespace tolvex
