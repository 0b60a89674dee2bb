// SPDX-License-Identifier: MIT
#pragma once
// Keeps an eye on the free space of a recording's disk: one log line when the
// recording starts (a WARN line when the room is under two hours), then a
// check once a minute that logs a WARN line while less than ten minutes are
// left. Nothing reaches the parent: these are log lines only.
//
// Threads: made and fired on the main queue; may be destroyed on any thread
// (a firing under way keeps what it uses alive).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "services/runloop/TaskQueue.h"

namespace tolvex {

class DiskSpaceWatch {
 public:
  // Free bytes of the file system holding a directory; throws with the
  // system's text when it cannot tell.
  using FreeSpace = std::function<std::uint64_t(const std::filesystem::path& dir)>;
  // How fast the recording grows now, in bytes per second.
  using GrowthRate = std::function<double()>;

  // Logs the start line at once and starts the once-a-minute check.
  DiskSpaceWatch(TaskQueue& mainQueue, std::filesystem::path dir, GrowthRate rate, FreeSpace freeSpace);
  DiskSpaceWatch(const DiskSpaceWatch&) = delete;
  DiskSpaceWatch& operator=(const DiskSpaceWatch&) = delete;

  static constexpr std::chrono::seconds kCheckInterval{60};

 private:
  struct Check;
  std::shared_ptr<Check> check_;
  std::unique_ptr<RepeatingTimer> timer_;
};

}  // namespace tolvex
