// tolvex-capture: records a meeting; commands on stdin, events on stdout.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <thread>

#include "backends/pulse/PulseInputEngine.h"
#include "backends/pulse/PulseScreenAccess.h"
#include "backends/pulse/PulseSystemAudioCapture.h"
#include "logic/capture/CaptureController.h"
#include "logic/capture/CommandReader.h"
#include "logic/capture/CrashReport.h"
#include "logic/capture/ScreenAccessProbe.h"
#include "logic/capture/SessionMaker.h"
#include "logic/mixdown/Salvage.h"
#include "services/events/Output.h"
#include "services/runloop/AsioQueue.h"
#include "services/runloop/Workers.h"

namespace {

bool hasSwitch(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    if (name == argv[i]) return true;
  }
  return false;
}

int runCommandMode() {
  using namespace tolvex;
  installCrashBacktrace();

  // Every session records through the sound server.
  static pulse::PulseSystemAudioCapture systemAudio;
  static SessionMaker sessions(CaptureServices{[] { return std::make_unique<pulse::PulseInputEngine>(); },
                                               &systemAudio, &mainQueue()});
  static CaptureController controller(
      mainQueue(),
      [](const Layout& layout, LeaveSession leave) {
        // Called from the start handler before the new session is installed:
        // current() is the session it replaces.
        return sessions.make(layout, std::move(leave), controller.current());
      },
      // A meeting still being recorded (or merged) is left alone.
      [](const Layout& layout) {
        salvage(layout, [](const Layout& asked) { return controller.isRecording(asked); });
      },
      runAsync,
      [](int status) { exitProcess(status); });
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

  if (hasSwitch(argc, argv, "--check-screen-access")) {
    tolvex::pulse::PulseScreenAccess access;
    return tolvex::runCheckMode(access);
  }
  if (hasSwitch(argc, argv, "--request-screen-access")) {
    tolvex::pulse::PulseScreenAccess access;
    tolvex::pulse::PulseSystemAudioCapture capture;
    return tolvex::runRequestMode(access, capture);
  }
  return runCommandMode();
}
