// SPDX-License-Identifier: MIT
#pragma once
// Where one meeting's files live: the directory and the identifier that is the
// stem of every file name. Copied freely.
#include <filesystem>
#include <string>
#include <system_error>

namespace tolvex {

struct Layout {
  std::filesystem::path dir;  // absolute; relative paths are resolved against the working directory
  std::string meetingId;
  // How the files become the WAV: cancel the far end's echo in the
  // microphone channel (the parent's "echoCancel").
  bool echoCancel = false;

  // Builds a layout from the parent's strings. An identifier with a solidus
  // places the files in a subdirectory of dir.
  // An empty dir names the working directory itself (absolute() refuses it).
  static Layout from(const std::string& dir, const std::string& meetingId, bool echoCancel = false) {
    std::error_code error;
    auto resolved = dir.empty() ? std::filesystem::current_path(error) : std::filesystem::absolute(dir, error);
    if (error) resolved = dir;  // no working directory to resolve against: use the path as given
    return Layout{resolved, meetingId, echoCancel};
  }

  std::filesystem::path micFile() const { return dir / (meetingId + "-mic.caf"); }
  std::filesystem::path systemFile() const { return dir / (meetingId + "-system.caf"); }
  std::filesystem::path wavFile() const { return dir / (meetingId + ".wav"); }
};

}  // namespace tolvex
