// tolvex-capture: records a meeting; commands on stdin, events on stdout.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <thread>

#include "logic/capture/CaptureController.h"
#include "logic/capture/CommandReader.h"
#include "logic/capture/CrashReport.h"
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

// TODO(recording): replaced by the real Session once the taps are wired.
// Until then a "start" is answered honestly: nothing can record yet.
class UnavailableSession final : public tolvex::RecordingSession {
 public:
  void start() override { tolvex::fail("mic", "Recording is not available in this build yet."); }
  void stop() override { tolvex::fail("merge", "Recording is not available in this build yet."); }
};

int runCommandMode() {
  using namespace tolvex;
  installCrashBacktrace();

  static CaptureController controller(
      mainQueue(), [](const Layout&, LeaveSession) { return std::make_shared<UnavailableSession>(); },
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
    // TODO(probe): runCheckMode(ScreenAccess&) once the screen-access probe is in.
    tolvex::log("ERROR screen-access probe is not available in this build yet");
    return 0;
  }
  if (hasSwitch(argc, argv, "--request-screen-access")) {
    // TODO(probe): runRequestMode once the screen-access probe is in.
    tolvex::log("ERROR screen-access probe is not available in this build yet");
    return 0;
  }
  return runCommandMode();
}
