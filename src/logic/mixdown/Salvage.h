// SPDX-License-Identifier: MIT
#pragma once
// Merges what an interrupted recording left in its meeting directory, with a
// short silent placeholder for a missing channel file, and reports the outcome
// as exactly one event line: "salvaged" or an "error" from "merge".
//
// Runs synchronously on the caller's thread (the command reader's). It keeps
// no state and never touches the recording session.
#include <filesystem>
#include <functional>

#include "logic/capture/Layout.h"

namespace tolvex {

// Answers whether a recording is writing this layout's channel files right now.
using RecordingCheck = std::function<bool(const Layout&)>;

// Channel files are deleted only after a good merge. When isRecording says the
// meeting is being recorded, the request is refused and nothing is touched:
// reading and deleting files that are still being written would lose the
// recording.
void salvage(const Layout& layout, const RecordingCheck& isRecording = {});

// A mono 32-bit float 48 kHz channel file of 0.1 s of silence at path. Throws
// the audio file service's error.
void writeSilentPlaceholder(const std::filesystem::path& path);

}  // namespace tolvex
