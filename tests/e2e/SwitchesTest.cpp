// SPDX-License-Identifier: MIT
// --version and --help of both programs: plain text on stdout, status 0,
// nothing else done (no event, no sound server).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "Version.h"
#include "support/ChildProcess.h"

namespace tolvex {
namespace {

using test::ChildProcess;
using namespace std::chrono_literals;

struct Program {
  std::string name;
  std::string path;
  std::vector<std::string> switches;  // every switch its --help must name
};

const std::vector<Program>& programs() {
  static const std::vector<Program> list = {
      {"tolvex-capture",
       TOLVEX_CAPTURE_BIN,
       {"--check-screen-access", "--request-screen-access", "--version", "--help"}},
      {"tolvex-callwatch", TOLVEX_CALLWATCH_BIN, {"--version", "--help"}},
  };
  return list;
}

// No sound server is reachable: a program that tried to use one would fail
// (tolvex-callwatch says so with an error event and status 1).
const std::map<std::string, std::string> kNoServer = {{"PULSE_SERVER", "unix:/nonexistent/tolvex-no-server"}};

// Runs program with args to its end; returns its stdout. Fails the test unless
// it exits by itself with status 0 and writes nothing on stderr.
std::string runToEnd(const Program& program, const std::vector<std::string>& args) {
  ChildProcess child(program.path, args, kNoServer);
  child.closeStdin();
  std::string out = child.readAllOutput(30s);
  const auto status = child.wait(30s);
  if (!status) {
    ADD_FAILURE() << program.name << " still running";
    return out;
  }
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.name << " status " << *status;
  EXPECT_EQ(child.stderrText(), "") << program.name;
  return out;
}

TEST(Switches, VersionPrintsNameAndVersionOnly) {
  for (const auto& program : programs()) {
    const std::string expected = program.name + " " + std::string(kVersion) + "\n";
    EXPECT_EQ(runToEnd(program, {"--version"}), expected);
    // Wherever it stands, and before the probes and unknown switches.
    EXPECT_EQ(runToEnd(program, {"--something-newer", "--check-screen-access", "--version"}), expected);
  }
}

TEST(Switches, HelpNamesTheModesSwitchesAndWhereTheProtocolIs) {
  for (const auto& program : programs()) {
    const std::string help = runToEnd(program, {"--help"});
    EXPECT_EQ(help.rfind("Usage: " + program.name, 0), 0u) << help;
    for (const auto& name : program.switches) EXPECT_NE(help.find(name), std::string::npos) << name << "\n" << help;
    for (const char* where : {"protocol.schema.json", "README.md", "share/doc/tolvex", "(1)"}) {
      EXPECT_NE(help.find(where), std::string::npos) << where << "\n" << help;
    }
    EXPECT_EQ(("\n" + help).find("\n{\"event\""), std::string::npos) << "an event line in\n" << help;
    EXPECT_EQ(help.back(), '\n');
  }
  // The callwatch has no screen-access probes: its help does not offer them.
  EXPECT_EQ(runToEnd(programs()[1], {"--help"}).find("screen-access"), std::string::npos);
}

}  // namespace
}  // namespace tolvex
