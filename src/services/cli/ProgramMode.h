// SPDX-License-Identifier: MIT
#pragma once
// What a program does, chosen from its command-line switches alone, before
// anything connects to the sound server.
#include <span>
#include <string>
#include <string_view>

namespace tolvex {

enum class ProgramMode {
  kRun,                  // no switch of ours: the program's normal job
  kPrintVersion,         // --version: one line on stdout, exit 0
  kPrintHelp,            // --help: the usage text on stdout, exit 0
  kCheckScreenAccess,    // --check-screen-access (tolvex-capture only)
  kRequestScreenAccess,  // --request-screen-access (tolvex-capture only)
};

// args: the arguments after the program name. Switches match whole arguments
// anywhere in the list; any other argument is ignored (a parent may pass
// switches of a newer version). --version and --help come before everything
// else, the first of them given wins; then --check-screen-access before
// --request-screen-access, which only a program with screenAccess knows.
ProgramMode chooseMode(std::span<const char* const> args, bool screenAccess);

// "<program> <version>\n"
std::string versionLine(std::string_view program);

}  // namespace tolvex
