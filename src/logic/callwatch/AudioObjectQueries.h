#pragma once
// Reads of the audio object model that call watch is built on. Stateless: each
// call asks the model afresh, never logs or throws; a failure becomes an
// absent result or a skipped entry and the caller decides what it means.
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioObjectModel.h"

namespace tolvex::callwatch {

// The audio system object. Set to 1 once at start-up, before anything reads it.
extern AudioObjectID systemObject;

// The list property {selector, global, main} of object; absent when its size
// query or its read fails. Never longer than the size query announced, and cut
// to the identifiers actually written.
std::optional<std::vector<AudioObjectID>> objectList(AudioObjectModel& model, AudioObjectID object,
                                                     AudioPropertySelector selector);

// Application identifiers of the processes capturing input right now:
// distinct, non-empty, in canonical composed form (NFC), sorted by Unicode
// scalar values. Canonically equivalent identifiers count once. Absent when the
// process list cannot be read.
std::optional<std::vector<std::string>> micApps(AudioObjectModel& model);

// Devices with at least one input stream, in the order of the device list;
// empty when that list cannot be read.
std::vector<AudioObjectID> inputDevices(AudioObjectModel& model);

// text in canonical composed form (NFC); absent when text is not valid UTF-8.
std::optional<std::string> canonicalForm(const std::string& text);

}  // namespace tolvex::callwatch
