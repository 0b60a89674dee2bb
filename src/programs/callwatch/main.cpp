// SPDX-License-Identifier: MIT
// tolvex-callwatch: reports which apps are capturing the microphone.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "Version.h"
#include "backends/pulse/PulseMicrophoneClients.h"
#include "logic/callwatch/Watcher.h"
#include "services/cli/ProgramMode.h"
#include "services/events/Output.h"
#include "services/runloop/AsioQueue.h"

namespace {

// The one watcher, held for the life of the process.
std::shared_ptr<tolvex::callwatch::Watcher> watcher;

// The parent ends us by closing our standard input; what it writes is ignored.
void watchStandardInput() {
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    tolvex::exitProcess(0);  // end of input or a read error
  }
}

std::string helpText() {
  return std::string(R"(Usage: tolvex-callwatch [SWITCH]

Tells the desktop app that starts it which apps are capturing the microphone.

Modes:
  (no switch)   watch mode: writes {"event":"mic","apps":[...]} on stdout with
                the identifiers of the apps recording from a microphone, at
                start and whenever the list changes; log lines go to stderr;
                exits with status 0 when stdin ends (what is written to stdin
                is ignored), with status 1 after an "error" event
  --version     prints the version and exits 0
  --help        prints this text and exits 0
Other arguments are ignored.

The events and the identifiers are described in tolvex-callwatch(1), in
README.md and, machine-readable, in protocol.schema.json in )") +
         std::string(tolvex::kDocDir) + R"( below the
installation prefix (e.g. /usr/)" +
         std::string(tolvex::kDocDir) + R"().
)";
}

}  // namespace

int main(int argc, char** argv) {
  switch (tolvex::chooseMode(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0), false)) {
    case tolvex::ProgramMode::kPrintVersion:
      std::fputs(tolvex::versionLine("tolvex-callwatch").c_str(), stdout);
      return 0;
    case tolvex::ProgramMode::kPrintHelp: std::fputs(helpText().c_str(), stdout); return 0;
    default: break;
  }
  tolvex::setLogTag("callwatch");
  // A parent that goes away must not kill us mid-write; the stdin watch ends us.
  std::signal(SIGPIPE, SIG_IGN);

  // Watch standard input first: connecting to the sound server can take a
  // moment, and the parent may leave at any time.
  std::thread(watchStandardInput).detach();

  // Never destroyed: the process ends by exitProcess.
  static const auto clients = tolvex::pulse::makeMicrophoneClients("tolvex-callwatch", "dev.tolvex.callwatch");
  watcher = std::make_shared<tolvex::callwatch::Watcher>(*clients,
                                                         std::make_shared<tolvex::SerialQueue>("dev.tolvex.callwatch"));
  watcher->start();

  tolvex::mainQueue().run();
  return 0;
}
