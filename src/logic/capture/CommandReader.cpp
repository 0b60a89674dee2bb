// SPDX-License-Identifier: MIT
#include "logic/capture/CommandReader.h"

#include <unistd.h>

#include <cerrno>

#include "logic/capture/CommandParser.h"
#include "services/events/Output.h"

namespace tolvex {

// Reads bytes from a descriptor until it ends, cuts them into lines and turns each into a call on
// the capture commands or a protocol error. Start, stop and exit are posted to the main queue,
// while salvage is called directly on the reading thread. The queue and the commands are held by
// reference and must outlive the reader.
CommandReader::CommandReader(int fd, TaskQueue& mainQueue, CaptureCommands& commands)
    : fd_(fd), mainQueue_(mainQueue), commands_(commands) {}

void CommandReader::run() {
  std::string pending;
  char chunk[4096];
  for (;;) {
    // An interrupted read is retried; end of input and other errors both end the loop, which leads
    // to exit() as quit does.
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t begin = 0;
    for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
      std::string_view line(pending.data() + begin, end - begin);
      if (line.ends_with('\r')) line.remove_suffix(1);
      handleLine(line);
    }
    // Erased only after the loop, because each line is a view into pending. An unfinished line
    // stays for the next read.
    pending.erase(0, begin);
  }
  // A last line without its line feed is still a command.
  if (!pending.empty()) handleLine(pending);
  mainQueue_.post([&commands = commands_] { commands.exit(); });
}

void CommandReader::handleLine(std::string_view line) {
  const ParsedCommand parsed = parseCommand(line);
  if (const auto* error = std::get_if<CommandError>(&parsed)) {
    fail("protocol", error->message);
    return;
  }
  const auto& command = std::get<Command>(parsed);
  auto& commands = commands_;
  switch (command.kind) {
    case CommandKind::start:
      // The layout is built now and owned by the task, since command is gone by the time it runs.
      mainQueue_.post([&commands, layout = Layout::from(command.dir, command.meetingId, command.echoCancel)] {
        commands.start(layout);
      });
      break;
    case CommandKind::stop: mainQueue_.post([&commands] { commands.stop(); }); break;
    case CommandKind::salvage:
      commands.salvage(Layout::from(command.dir, command.meetingId, command.echoCancel));
      break;
    case CommandKind::quit: mainQueue_.post([&commands] { commands.exit(); }); break;
  }
}

}  // namespace tolvex
