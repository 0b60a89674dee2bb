// SPDX-License-Identifier: MIT
#pragma once
// The two output streams every program speaks: event lines on standard output
// and log lines on standard error.
#include <string>
#include <string_view>

#include "services/events/Event.h"

namespace tolvex {

// Names the program in log lines ("[capture] ", "[callwatch] "). Set once at
// start-up, before any other thread runs; "capture" by default.
void setLogTag(std::string tag);

// Serialises the event and writes it with its line feed in one write under a
// lock, so lines from different threads never interleave. An event that cannot
// be encoded is dropped silently. Write errors are ignored.
void emit(const Event& event);

// {"event":"error","source":source,"message":message}
void fail(std::string_view source, std::string_view message);

// "[tag] " + text + "\n" in one unbuffered write to fd 2. Callers put "WARN " or
// "ERROR " at the start of text where they want a level word.
void log(std::string_view text);

// Where event lines go; tests point it at a pipe. Default: fd 1.
void setEventFd(int fd);

}  // namespace tolvex
