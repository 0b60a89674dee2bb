// SPDX-License-Identifier: MIT
#pragma once
// The list the call watch reports: which applications are capturing the
// microphone. Stateless: each call asks the platform afresh, never logs or
// throws; a failure becomes an absent result and the caller decides what it
// means.
#include <optional>
#include <string>
#include <vector>

#include "platform/MicrophoneClients.h"

namespace tolvex::callwatch {

// Application identifiers of the clients capturing the microphone right now:
// distinct, non-empty, in canonical composed form (NFC), sorted by Unicode
// scalar values. Canonically equivalent identifiers count once; identifiers
// that are not UTF-8 are left out. Absent when the clients cannot be read.
std::optional<std::vector<std::string>> micApps(MicrophoneClients& clients);

// text in canonical composed form (NFC); absent when text is not valid UTF-8.
std::optional<std::string> canonicalForm(const std::string& text);

}  // namespace tolvex::callwatch
