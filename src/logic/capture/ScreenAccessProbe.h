// SPDX-License-Identifier: MIT
#pragma once
// The two one-shot modes that report (and ask for) the access system-audio
// capture needs, each through at most one "screen-access" event.
#include "platform/ScreenAccess.h"
#include "platform/SystemAudioCapture.h"
#include "services/events/Event.h"

namespace tolvex {

// {"event":"screen-access","preflight":...}, asked without prompting.
Event checkScreenAccess(ScreenAccess& access);

// Queries the shareable content, waits for the answer and emits the request
// mode's event with preflight (taken before the request), a fresh "granted",
// whether a display was listed, and the query's error text ("" on success).
void reportScreenAccessRequest(ScreenAccess& access, SystemAudioCapture& capture, bool preflight);

// Check mode: emits the event; returns the exit status (0).
int runCheckMode(ScreenAccess& access);

// Request mode: asks for access, reports from a worker when the content query
// answers, and ends the process with status 0 at end of standard input or
// after 120 seconds, whichever comes first. Serves the main queue until then.
int runRequestMode(ScreenAccess& access, SystemAudioCapture& capture);

}  // namespace tolvex
