// SPDX-License-Identifier: MIT
#include "logic/capture/CaptureOutput.h"

#include <string>

#include "services/events/Output.h"

namespace tolvex {

// Wraps a source and a message in an error event for the emit hook, which standard() binds, like
// log, to the program's own output.
void CaptureOutput::fail(std::string_view source, std::string_view message) const {
  emit(Event("error").with("source", std::string(source)).with("message", std::string(message)));
}

CaptureOutput CaptureOutput::standard() {
  return {
      [](const Event& event) { tolvex::emit(event); },
      [](std::string_view text) { tolvex::log(text); },
  };
}

}  // namespace tolvex
