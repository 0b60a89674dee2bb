// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the command-line parser. Besides not crashing, a
// parsed command must honour what the parser promises its callers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logic/capture/CommandParser.h"

namespace {

// Parses the input as one command line and aborts when the result breaks a rule. An error must
// carry a message. A start or salvage command must have no NUL in its strings and a relative
// meeting id without parent components, while other kinds must leave both strings empty.
void require(bool condition) {
  if (!condition) std::abort();
}

// Only a whole component counts: "a/../b" matches and "a..b" doesn't. When no slash is left, end
// becomes the size, so the last component is checked too.
bool hasParentComponent(std::string_view id) {
  for (std::size_t begin = 0; begin <= id.size();) {
    const std::size_t end = std::min(id.find('/', begin), id.size());
    if (id.substr(begin, end - begin) == "..") return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const tolvex::ParsedCommand parsed = tolvex::parseCommand(line);
  if (const auto* error = std::get_if<tolvex::CommandError>(&parsed)) {
    require(!error->message.empty());
    return 0;
  }
  const auto& command = std::get<tolvex::Command>(parsed);
  if (command.kind == tolvex::CommandKind::start || command.kind == tolvex::CommandKind::salvage) {
    require(command.dir.find('\0') == std::string::npos);
    require(command.meetingId.find('\0') == std::string::npos);
    require(!command.meetingId.starts_with('/'));
    require(!hasParentComponent(command.meetingId));
  } else {
    require(command.dir.empty() && command.meetingId.empty());
  }
  return 0;
}
