// SPDX-License-Identifier: MIT
#include "support/Ffprobe.h"

#include <sys/wait.h>

#include "support/ChildProcess.h"

namespace tolvex::test {

// Runs ffprobe on one file and turns its key=value output into a ProbedAudio, giving nothing on a
// timeout, a signal or a non-zero exit. Output is read before the exit status is awaited, so a
// long listing can't fill the pipe and stall the child.
std::optional<ProbedAudio> ffprobeAudio(const std::filesystem::path& path, std::string* diagnostics) {
  ChildProcess probe("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                          "stream=codec_name,sample_rate,channels:frame=nb_samples", "-of",
                                          "default=noprint_wrappers=1", path.string()});
  probe.closeStdin();
  const auto lines = probe.readAllLines(std::chrono::seconds(60));
  const auto status = probe.wait(std::chrono::seconds(60));
  if (diagnostics) *diagnostics = probe.stderrText();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  ProbedAudio audio;
  bool sawStream = false;
  for (const std::string& line : lines) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "codec_name") {
      audio.codec = value;
      sawStream = true;
    } else if (key == "sample_rate") {
      audio.sampleRate = std::stoi(value);
    } else if (key == "channels") {
      audio.channels = std::stoi(value);
    } else if (key == "nb_samples") {
      // Each decoded frame prints its own nb_samples, so the sum is the length per channel: 1024,
      // 1024 and 500 give 2548.
      audio.frames += std::stoll(value);
    }
  }
  if (!sawStream) return std::nullopt;
  return audio;
}

}  // namespace tolvex::test
