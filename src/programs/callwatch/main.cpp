// tolvex-callwatch: reports which apps are capturing the microphone.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <thread>

#include "backends/pulse/PulseMicrophoneClients.h"
#include "logic/callwatch/Watcher.h"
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

}  // namespace

int main() {
  tolvex::setLogTag("callwatch");
  // A parent that goes away must not kill us mid-write; the stdin watch ends us.
  std::signal(SIGPIPE, SIG_IGN);

  // Watch standard input first: connecting to the sound server can take a
  // moment, and the parent may leave at any time.
  std::thread(watchStandardInput).detach();

  // Never destroyed: the process ends by exitProcess.
  static const auto clients = tolvex::pulse::makeMicrophoneClients("tolvex-callwatch", "dev.tolvex.callwatch");
  watcher = std::make_shared<tolvex::callwatch::Watcher>(
      *clients, std::make_shared<tolvex::SerialQueue>("dev.tolvex.callwatch"));
  watcher->start();

  tolvex::mainQueue().run();
  return 0;
}
