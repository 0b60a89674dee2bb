// SPDX-License-Identifier: MIT
// How a sound-server client's application identifier is chosen.
#include "backends/pulse/ClientIdentity.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tolvex::pulse {
namespace {

namespace fs = std::filesystem;

// Checks, from the parts up, how a sound-server client's properties become one application id. The
// first three tests feed text straight to the parsers: a pid, a unit name, the contents of a
// cgroup file. The later ones call clientIdentity, which is given process files that the fixture
// builds in a temp directory and passes in through host. Where the process lookup yields nothing,
// the binary the client named is the answer.
TEST(ClientIdentity, ParsePidAcceptsOnlyPlainPositiveNumbers) {
  struct Case {
    const char* text;
    std::optional<long> pid;
  };
  // The upper bound is inclusive: 4194304 passes and 4194305 does not. Signs, blanks, a trailing
  // newline and a hex prefix are refused rather than skipped, so the whole text has to be digits.
  const Case cases[] = {
      {"1", 1},
      {"4242", 4242},
      {"4194304", 4194304},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5/../1", std::nullopt},
      {"self", std::nullopt},
      {"4194305", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0x10", std::nullopt},
      {"12\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePid(c.text), c.pid) << '"' << c.text << '"';
}

TEST(ClientIdentity, AppIdOfUnitFollowsSystemdsAppUnitNames) {
  struct Case {
    const char* unit;
    std::optional<std::string> id;
  };
  // A launcher part such as gnome, kde or flatpak is optional and dropped, and so is the trailing
  // number or the part after @. Escapes are undone last: firefox\x2desr-2345 loses -2345 first and
  // then becomes firefox-esr, its own hyphen kept. An empty id (app-gnome--1234) or a malformed
  // escape gives no id at all.
  const Case cases[] = {
      {"app-gnome-org.gnome.Terminal-1234.scope", "org.gnome.Terminal"},
      {"app-org.gnome.Terminal-1234.scope", "org.gnome.Terminal"},
      {"app-flatpak-org.mozilla.firefox-98765.scope", "org.mozilla.firefox"},
      {"app-gnome-firefox\\x2desr-2345.scope", "firefox-esr"},
      {"app-kde-org.kde.konsole@a1b2c3.service", "org.kde.konsole"},
      {"app-org.kde.konsole@a1b2c3.service", "org.kde.konsole"},
      {"app-org.example.Daemon.service", "org.example.Daemon"},
      {"app-org.gnome.Terminal.slice", "org.gnome.Terminal"},
      {"app-gnome-org.gnome.Terminal.slice", "org.gnome.Terminal"},
      {"app.slice", std::nullopt},
      {"app-1234.scope", std::nullopt},
      {"vte-spawn-0d9a.scope", std::nullopt},
      {"session-2.scope", std::nullopt},
      {"user@1000.service", std::nullopt},
      {"app-gnome--1234.scope", std::nullopt},
      {"app-gnome-bad\\xZZ-1.scope", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(appIdOfUnit(c.unit), c.id) << c.unit;
}

TEST(ClientIdentity, AppIdOfCgroupTakesTheInnermostAppUnitOfTheUnifiedHierarchy) {
  // The last path element is no app unit, so the search goes on outwards to the slice around it.
  EXPECT_EQ(appIdOfCgroup("0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                          "app-org.gnome.Terminal.slice/vte-spawn-0d9a.scope\n"),
            "org.gnome.Terminal");
  EXPECT_EQ(appIdOfCgroup("0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                          "app-gnome-org.example.Outer-1.scope/app-flatpak-org.example.Inner-2.scope\n"),
            "org.example.Inner");
  // The line starting with 0:: wins although the other hierarchy is listed first.
  EXPECT_EQ(
      appIdOfCgroup("12:pids:/user.slice/app-org.example.Legacy-5.scope\n"
                    "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.example.Unified-6.scope\n"),
      "org.example.Unified");
  // Without a 0:: line, the older hierarchy's path is still used.
  EXPECT_EQ(appIdOfCgroup("12:pids:/user.slice/app-org.example.Legacy-5.scope\n"), "org.example.Legacy");
  EXPECT_EQ(appIdOfCgroup("0::/system.slice/pulseaudio.service\n"), std::nullopt);
  EXPECT_EQ(appIdOfCgroup("0::/\n"), std::nullopt);
  EXPECT_EQ(appIdOfCgroup(""), std::nullopt);
  EXPECT_EQ(appIdOfCgroup("garbage without colons"), std::nullopt);
}

// A fake /proc and machine id in a temp dir.
class ClientIdentityHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests within one program
    // reuse the same path, so TearDown has to empty it: one test counts on pid 322 being absent,
    // another adds it.
    root = fs::temp_directory_path() / ("tolvex-identity-" + std::to_string(::getpid()));
    fs::create_directories(root / "proc");
    host.procRoot = (root / "proc").string();
    host.machineIdPath = (root / "machine-id").string();
    write(root / "machine-id", "0123abcd\n");
  }
  void TearDown() override { fs::remove_all(root); }

  // Creates the parent directories first, so addProcess can name a pid that has no directory yet.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // Writes the two files the lookup needs: cgroup for the unit, and comm for the check that the
  // pid really is the named binary. The default comm matches the binary most tests declare.
  void addProcess(const std::string& pid, const std::string& unitPath, const std::string& comm = "caller-bin") {
    write(root / "proc" / pid / "cgroup", "0::" + unitPath + "\n");
    write(root / "proc" / pid / "comm", comm + "\n");
  }

  fs::path root;
  HostFiles host;
};

TEST_F(ClientIdentityHost, ChoosesSandboxIdThenApplicationIdThenScopeThenBinary) {
  addProcess("321", "/user.slice/app.slice/app-gnome-org.example.FromScope-99.scope");
  // Starts with all four sources of an id present and then takes away the strongest one at a time.
  // Each step copies the previous set, so every expectation shows which source comes next.
  const Properties all{
      {"pipewire.access.portal.app_id", "org.example.Sandboxed"},
      {"application.id", "org.example.Declared"},
      {"application.process.id", "321"},
      {"application.process.binary", "caller-bin"},
  };
  EXPECT_EQ(clientIdentity(all, host), "org.example.Sandboxed");

  Properties noSandbox = all;
  noSandbox.erase("pipewire.access.portal.app_id");
  EXPECT_EQ(clientIdentity(noSandbox, host), "org.example.Declared");

  Properties noId = noSandbox;
  noId["application.id"] = "";  // empty counts as absent
  EXPECT_EQ(clientIdentity(noId, host), "org.example.FromScope");

  Properties noScope = noId;
  noScope["application.process.id"] = "322";  // no such process
  EXPECT_EQ(clientIdentity(noScope, host), "caller-bin");

  // A display name alone is not taken as an id.
  EXPECT_EQ(clientIdentity({{"application.name", "Caller"}}, host), std::nullopt);
}

TEST_F(ClientIdentityHost, ScopeLookupNeedsAPlainPidAndThisMachine) {
  addProcess("321", "/user.slice/app.slice/app-org.example.FromScope-99.scope");
  // This is where the pid \"..\" would lead if it were joined to the path: proc/../cgroup is this
  // file, and its unit would give org.example.Escaped.
  write(root / "cgroup", "0::/user.slice/app.slice/app-org.example.Escaped-1.scope\n");
  const Properties base{{"application.process.binary", "caller-bin"}};

  // Adds properties to the base set, which names only the binary. A result of caller-bin therefore
  // means that the scope lookup was refused.
  auto with = [&](std::initializer_list<std::pair<const std::string, std::string>> extra) {
    Properties properties = base;
    properties.insert(extra);
    return clientIdentity(properties, host);
  };
  EXPECT_EQ(with({{"application.process.id", "321"}}), "org.example.FromScope");
  // The machine id matches although the file ends in a newline and the property does not.
  EXPECT_EQ(with({{"application.process.id", "321"}, {"application.process.machine_id", "0123abcd"}}),
            "org.example.FromScope");
  EXPECT_EQ(with({{"application.process.id", "321"}, {"application.process.machine_id", "ffff0000"}}), "caller-bin")
      << "a pid from another machine";
  EXPECT_EQ(with({{"application.process.id", ".."}}), "caller-bin") << "a path, not a pid";
  EXPECT_EQ(with({{"application.process.id", "321/.."}}), "caller-bin");
  EXPECT_EQ(with({{"application.process.id", "-321"}}), "caller-bin");
}

TEST_F(ClientIdentityHost, ScopeLookupNeedsTheProcessToRunTheNamedBinary) {
  // Three live processes, each with a valid app unit, so only the comparison of comm with the
  // declared binary decides whether the unit counts.
  addProcess("321", "/user.slice/app.slice/app-org.example.FromScope-99.scope", "caller-bin");
  addProcess("322", "/user.slice/app.slice/app-org.example.Unrelated-98.scope", "something-else");
  addProcess("323", "/user.slice/app.slice/app-org.example.LongName-97.scope", "a-rather-long-e");

  EXPECT_EQ(clientIdentity({{"application.process.id", "321"}, {"application.process.binary", "caller-bin"}}, host),
            "org.example.FromScope");
  EXPECT_EQ(clientIdentity({{"application.process.id", "322"}, {"application.process.binary", "caller-bin"}}, host),
            "caller-bin")
      << "the pid is another process here (a sandbox's own pid namespace)";
  // The declared name is longer than comm can hold, so only its first 15 bytes, a-rather-long-e,
  // can match.
  EXPECT_EQ(
      clientIdentity(
          {{"application.process.id", "323"}, {"application.process.binary", "a-rather-long-executable-name"}}, host),
      "org.example.LongName")
      << "the kernel keeps 15 bytes of the name";
  EXPECT_EQ(clientIdentity({{"application.process.id", "322"}}, host), "org.example.Unrelated")
      << "no binary named: nothing to compare";
}

}  // namespace
}  // namespace tolvex::pulse
