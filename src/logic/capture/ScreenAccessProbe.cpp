// SPDX-License-Identifier: MIT
#include "logic/capture/ScreenAccessProbe.h"

#include <unistd.h>

#include <chrono>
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
    // A return of 0 is end of input. An interrupted read is retried, since a signal must not pass
    // for the end; any other error ends the loop.
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

Event checkScreenAccess(ScreenAccess& access) { return Event("screen-access").with("preflight", access.preflight()); }

void reportScreenAccessRequest(ScreenAccess& access, SystemAudioSource& source, bool preflight) {
  bool hasOutput = false;
  std::string error;
  // A failed listing still yields an event: hasOutput stays false and the error text says why.
  try {
    hasOutput = !source.outputs().empty();
  } catch (const std::exception& e) {
    error = e.what();
  }
  emit(Event("screen-access")
           .with("preflight", preflight)
           .with("granted", access.preflight())
           .with("shareableContent", hasOutput)
           .with("error", error));
}

int runCheckMode(ScreenAccess& access) {
  emit(checkScreenAccess(access));
  return 0;
}

int runRequestMode(ScreenAccess& access, SystemAudioSource& source) {
  // Must come before request(), or the event could not tell access held beforehand from access
  // just granted.
  const bool preflight = access.preflight();
  access.request();
  // The worker borrows access and source, so both must live until it has emitted.
  runAsync([&access, &source, preflight] { reportScreenAccessRequest(access, source, preflight); });
  // Detached because read() can block for as long as the parent keeps the input open; nothing
  // joins it.
  std::thread([] {
    drainInput();
    exitProcess(0);
  }).detach();
  mainQueue().postAfter(kRequestModeLifetime, [] { exitProcess(0); });
  mainQueue().run();
  return 0;
}

}  // namespace tolvex
