// SPDX-License-Identifier: MIT
#include "services/cli/ProgramMode.h"

#include "Version.h"

namespace tolvex {

// Picks the program's mode in one pass over the arguments and builds its version line. --version
// and --help return at once, while the screen switches only set flags, so a --help after
// --check-screen-access still wins and their own order does not matter.
ProgramMode chooseMode(std::span<const char* const> args, bool screenAccess) {
  bool check = false;
  bool request = false;
  for (const char* arg : args) {
    const std::string_view word(arg);
    if (word == "--version") return ProgramMode::kPrintVersion;
    if (word == "--help") return ProgramMode::kPrintHelp;
    if (screenAccess && word == "--check-screen-access") check = true;
    if (screenAccess && word == "--request-screen-access") request = true;
  }
  if (check) return ProgramMode::kCheckScreenAccess;
  if (request) return ProgramMode::kRequestScreenAccess;
  return ProgramMode::kRun;
}

std::string versionLine(std::string_view program) {
  std::string line(program);
  line += ' ';
  line += kVersion;
  line += '\n';
  return line;
}

}  // namespace tolvex
