// SPDX-License-Identifier: MIT
#include "logic/capture/ScreenAccessProbe.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "services/events/Output.h"
#include "services/runloop/AsioQueue.h"
#include "services/runloop/Workers.h"

namespace tolvex {

namespace {

constexpr std::chrono::seconds kRequestModeLifetime{120};

// Reads and discards standard input until it ends.
void drainInput() {
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

Event checkScreenAccess(ScreenAccess& access) {
  return Event("screen-access").with("preflight", access.preflight());
}

void reportScreenAccessRequest(ScreenAccess& access, SystemAudioCapture& capture, bool preflight) {
  struct Answer {
    bool hasDisplay = false;
    std::string error;
  };
  auto answer = std::make_shared<std::promise<Answer>>();
  auto answered = answer->get_future();
  capture.getShareableContent(false, false,
                              [answer](const std::optional<ShareableContent>& content,
                                       const std::optional<ServiceError>& error) {
                                if (error) {
                                  answer->set_value(Answer{false, std::string(error->what())});
                                } else {
                                  answer->set_value(Answer{content && !content->displays.empty(), ""});
                                }
                              });
  const Answer result = answered.get();
  emit(Event("screen-access")
           .with("preflight", preflight)
           .with("granted", access.preflight())
           .with("shareableContent", result.hasDisplay)
           .with("error", result.error));
}

int runCheckMode(ScreenAccess& access) {
  emit(checkScreenAccess(access));
  return 0;
}

int runRequestMode(ScreenAccess& access, SystemAudioCapture& capture) {
  const bool preflight = access.preflight();
  access.request();
  runAsync([&access, &capture, preflight] { reportScreenAccessRequest(access, capture, preflight); });
  std::thread([] {
    drainInput();
    exitProcess(0);
  }).detach();
  mainQueue().postAfter(kRequestModeLifetime, [] { exitProcess(0); });
  mainQueue().run();
  return 0;
}

}  // namespace tolvex
