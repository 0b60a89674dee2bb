// SPDX-License-Identifier: MIT
#include "services/cli/ProgramMode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Version.h"

namespace tolvex {
namespace {

TEST(ProgramMode, SwitchesChooseTheMode) {
  struct Case {
    std::vector<const char*> args;
    bool screenAccess;
    ProgramMode mode;
  };
  const Case cases[] = {
      {{}, true, ProgramMode::kRun},
      {{}, false, ProgramMode::kRun},
      // Unknown switches and stray words are ignored, as before.
      {{"--verbose", "x", "-v"}, true, ProgramMode::kRun},
      {{"--version"}, true, ProgramMode::kPrintVersion},
      {{"--help"}, false, ProgramMode::kPrintHelp},
      {{"--unknown", "--version"}, false, ProgramMode::kPrintVersion},
      // Only whole arguments match.
      {{"--version=1", "--helpme", "-version", "--VERSION"}, true, ProgramMode::kRun},
      // The first of --version and --help wins, and both outrank the probes:
      // neither may touch the sound server.
      {{"--help", "--version"}, true, ProgramMode::kPrintHelp},
      {{"--version", "--help"}, true, ProgramMode::kPrintVersion},
      {{"--check-screen-access", "--version"}, true, ProgramMode::kPrintVersion},
      {{"--request-screen-access", "--help"}, true, ProgramMode::kPrintHelp},
      // Check wins over request, in either order.
      {{"--check-screen-access"}, true, ProgramMode::kCheckScreenAccess},
      {{"--request-screen-access"}, true, ProgramMode::kRequestScreenAccess},
      {{"--request-screen-access", "--check-screen-access"}, true, ProgramMode::kCheckScreenAccess},
      {{"--check-screen-access", "--request-screen-access"}, true, ProgramMode::kCheckScreenAccess},
      // A program without the probes runs normally when given them.
      {{"--check-screen-access"}, false, ProgramMode::kRun},
      {{"--request-screen-access"}, false, ProgramMode::kRun},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const char* a : c.args) joined += std::string(a) + " ";
    EXPECT_EQ(chooseMode(c.args, c.screenAccess), c.mode) << "args: " << joined << " screenAccess " << c.screenAccess;
  }
}

TEST(ProgramMode, VersionLineNamesProgramAndVersion) {
  EXPECT_EQ(versionLine("tolvex-callwatch"), "tolvex-callwatch " + std::string(kVersion) + "\n");
}

}  // namespace
}  // namespace tolvex
