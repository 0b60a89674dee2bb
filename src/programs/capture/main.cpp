// SPDX-License-Identifier: MIT
// tolvex-capture: records a meeting; commands on stdin, events on stdout.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "Version.h"
#include "backends/pulse/PulseBackend.h"
#include "logic/capture/CaptureController.h"
#include "logic/capture/CommandReader.h"
#include "logic/capture/ScreenAccessProbe.h"
#include "logic/capture/SessionMaker.h"
#include "logic/mixdown/Salvage.h"
#include "services/cli/ProgramMode.h"
#include "services/crash/CrashReport.h"
#include "services/events/Output.h"
#include "services/runloop/AsioQueue.h"
#include "services/runloop/Workers.h"

namespace {

std::string helpText() {
  return std::string(R"(Usage: tolvex-capture [SWITCH]

Records a meeting for the desktop app that starts it: the microphone and the
computer's audio output into two channel files, merged into one 16 kHz stereo
WAV (microphone left, system audio right) at "stop".

Modes:
  (no switch)               command mode: writes {"event":"ready"}, then reads
                            one JSON command per line on stdin (start, stop,
                            salvage, quit) and writes one JSON event per line
                            on stdout; log lines go to stderr; end of stdin
                            exits with status 0
  --check-screen-access     writes one "screen-access" event and exits 0
  --request-screen-access   asks for screen access, writes one "screen-access"
                            event, exits 0 at end of stdin or after 120 s
  --version                 prints the version and exits 0
  --help                    prints this text and exits 0
Other arguments are ignored.

The protocol (commands, events, errors) is described in tolvex-capture(1),
in README.md and, machine-readable, in protocol.schema.json in )") +
         std::string(tolvex::kDocDir) + R"( below the installation prefix
(e.g. /usr/)" +
         std::string(tolvex::kDocDir) + R"().
)";
}

int runCommandMode() {
  using namespace tolvex;
  installCrashBacktrace();

  // Every session records through the one connection to the sound server.
  static const auto server = pulse::makeSoundServer();
  static const auto systemAudio = pulse::makeSystemAudio(server);
  static SessionMaker sessions(
      CaptureServices{[] { return pulse::makeMicrophone(server); }, systemAudio.get(), &mainQueue()});
  static CaptureController controller(
      mainQueue(),
      [](const Layout& layout, LeaveSession leave) {
        // Called from the start handler before the new session is installed:
        // current() is the session it replaces.
        return sessions.make(layout, std::move(leave), controller.current());
      },
      // A meeting still being recorded (or merged) is left alone.
      [](const Layout& layout) { salvage(layout, [](const Layout& asked) { return controller.isRecording(asked); }); },
      runAsync, [](int status) { exitProcess(status); });
  static CommandReader reader(STDIN_FILENO, mainQueue(), controller);

  emit(Event("ready"));
  // The reader blocks on stdin for the life of the process; the exit it posts
  // ends everything with _exit, so the thread is never joined.
  std::thread([] { reader.run(); }).detach();
  mainQueue().run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A parent that closed our stdout must not kill us: write errors are ignored.
  ::signal(SIGPIPE, SIG_IGN);

  using tolvex::ProgramMode;
  switch (tolvex::chooseMode(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0), true)) {
    case ProgramMode::kPrintVersion: std::fputs(tolvex::versionLine("tolvex-capture").c_str(), stdout); return 0;
    case ProgramMode::kPrintHelp: std::fputs(helpText().c_str(), stdout); return 0;
    case ProgramMode::kCheckScreenAccess: {
      const auto access = tolvex::pulse::makeScreenAccess();
      return tolvex::runCheckMode(*access);
    }
    case ProgramMode::kRequestScreenAccess: {
      const auto access = tolvex::pulse::makeScreenAccess();
      const auto systemAudio = tolvex::pulse::makeSystemAudio(tolvex::pulse::makeSoundServer());
      return tolvex::runRequestMode(*access, *systemAudio);
    }
    case ProgramMode::kRun: break;
  }
  return runCommandMode();
}
