// SPDX-License-Identifier: MIT
#pragma once
// The two one-shot modes that report (and ask for) the access system-audio
// capture needs, each through at most one "screen-access" event.
#include "platform/ScreenAccess.h"
#include "platform/SystemAudioSource.h"
#include "services/events/Event.h"

namespace tolvex {

// {"event":"screen-access","preflight":...}, asked without prompting.
Event checkScreenAccess(ScreenAccess& access);

// Lists the outputs and emits the request mode's event with preflight (taken
// before the request), a fresh "granted", whether an output was listed (as
// "shareableContent"), and the listing's error text ("" on success).
void reportScreenAccessRequest(ScreenAccess& access, SystemAudioSource& source, bool preflight);

// Check mode: emits the event; returns the exit status (0).
int runCheckMode(ScreenAccess& access);

// Request mode: asks for access, reports from a worker once the outputs are
// listed, and ends the process with status 0 at end of standard input or
// after 120 seconds, whichever comes first. Serves the main queue until then.
int runRequestMode(ScreenAccess& access, SystemAudioSource& source);

}  // namespace tolvex
