// SPDX-License-Identifier: MIT
#pragma once
// Turns one command line from the parent into a command or the exact text of
// the "protocol" error it deserves. Pure: no I/O, no state, any thread.
#include <string>
#include <string_view>
#include <variant>

namespace tolvex {

enum class CommandKind { start, stop, salvage, quit };

struct Command {
  CommandKind kind;
  std::string dir;          // start and salvage only
  std::string meetingId;    // start and salvage only
  bool echoCancel = false;  // start and salvage: "echoCancel" is true (any other value is ignored)
};

struct CommandError {
  std::string message;
};

using ParsedCommand = std::variant<Command, CommandError>;

// Error texts sent with source "protocol".
inline constexpr std::string_view kUnparseableCommand = "Unparseable command line.";
inline constexpr std::string_view kStartNeedsKeys = "start needs dir and meetingId";
inline constexpr std::string_view kSalvageNeedsKeys = "salvage needs dir and meetingId";
inline constexpr std::string_view kUnknownCommandPrefix = "Unknown command: ";
// The identifier is joined onto dir to name files: an absolute one would
// replace dir and a ".." component would climb out of it.
inline constexpr std::string_view kMeetingIdOutsideDir =
    "meetingId must stay inside dir: no absolute path or \"..\" component";
// The system calls end a path at a NUL byte, so the files would land elsewhere.
inline constexpr std::string_view kNulInPath = "dir and meetingId must not contain NUL bytes";

// line: the bytes of one line, its terminator already removed.
ParsedCommand parseCommand(std::string_view line);

}  // namespace tolvex
