// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes, stored as a meeting's microphone channel file, to
// salvage. Whatever the bytes, salvage must end in exactly one event line:
// "salvaged" (the channel files are gone and the WAV is there) or a "merge"
// error starting "Salvage failed: " with a reason, the microphone channel file
// kept byte for byte. No crash, no hang, no second line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FuzzFiles.h"
#include "logic/capture/Layout.h"
#include "logic/mixdown/Salvage.h"
#include "services/events/Output.h"

namespace {

using tolvex::fuzz::require;
using tolvex::fuzz::writeFile;

// One meeting directory and one event pipe per process, removed at exit.
struct Scratch {
  std::filesystem::path dir;
  int eventRead = -1;
  int eventWrite = -1;

  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvex-salvage-fuzz-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr);
    dir = pattern;
    int fds[2];
    require(::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0);
    eventRead = fds[0];
    eventWrite = fds[1];
    tolvex::setEventFd(eventWrite);
  }
  ~Scratch() {
    tolvex::setEventFd(STDOUT_FILENO);
    ::close(eventRead);
    ::close(eventWrite);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  require(static_cast<bool>(in));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything salvage wrote to the event pipe (it has returned, so nothing more
// is on its way).
std::string drainEvents() {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(scratch().eventRead, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    require(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Scratch& s = scratch();
  for (const auto& entry : std::filesystem::directory_iterator(s.dir)) std::filesystem::remove(entry.path());
  const tolvex::Layout layout{s.dir, "fuzz"};
  writeFile(layout.micFile(), data, size);

  tolvex::salvage(layout);

  const std::string lines = drainEvents();
  require(!lines.empty() && lines.find('\n') == lines.size() - 1);
  const auto event = nlohmann::json::parse(lines.substr(0, lines.size() - 1), nullptr, false);
  require(event.is_object());
  if (event.value("event", "") == "salvaged") {
    require(event == nlohmann::json({{"event", "salvaged"},
                                     {"wav", layout.wavFile().string()},
                                     {"micMissing", false},
                                     {"systemMissing", true}}));
    require(!std::filesystem::exists(layout.micFile()));
    require(!std::filesystem::exists(layout.systemFile()));
    require(std::filesystem::is_regular_file(layout.wavFile()));
    return 0;
  }
  require(event.size() == 3 && event.value("event", "") == "error" && event.value("source", "") == "merge");
  const std::string message = event.value("message", "");
  const std::string prefix = "Salvage failed: ";
  require(message.starts_with(prefix) && message.size() > prefix.size());
  // The recording that could not be merged is kept exactly as it was.
  require(readFile(layout.micFile()) == std::vector<std::uint8_t>(data, data + size));
  return 0;
}
