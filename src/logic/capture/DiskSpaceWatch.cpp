// SPDX-License-Identifier: MIT
#include "logic/capture/DiskSpaceWatch.h"

#include <exception>
#include <string>

#include "logic/capture/DiskSpace.h"
#include "services/events/Output.h"

namespace tolvex {

// What one check needs; shared with the timer's firings. Main queue only.
struct DiskSpaceWatch::Check {
  std::filesystem::path dir;
  GrowthRate rate;
  FreeSpace freeSpace;
  bool readFailed = false;  // a failure is logged once, not every minute

  // Runs on the main queue, at the start and then from the timer. The caller picks the threshold
  // and whether a comfortable amount of room is logged too, so the repeating check stays quiet
  // until room is short.
  void run(double lowBelowSeconds, bool logWhenFine) {
    std::uint64_t free = 0;
    try {
      free = freeSpace(dir);
    } catch (const std::exception& error) {
      if (!readFailed) log(std::string("WARN ") + error.what());
      readFailed = true;
      return;
    }
    // A successful read re-arms the failure line, so a later failure is logged again.
    readFailed = false;
    // With 200 MB free and 400000 bytes per second, room is 500 s: under the 600 s threshold, so a
    // WARN line says about 8 min.
    const auto note = diskSpaceNote(free, rate(), lowBelowSeconds);
    if (!note) return;
    if (note->low) {
      log("WARN " + note->text);
    } else if (logWhenFine) {
      log(note->text);
    }
  }
};

DiskSpaceWatch::DiskSpaceWatch(TaskQueue& mainQueue, std::filesystem::path dir, GrowthRate rate, FreeSpace freeSpace)
    : check_(std::make_shared<Check>(Check{std::move(dir), std::move(rate), std::move(freeSpace)})) {
  check_->run(kLowAtStartSeconds, true);
  // The firing owns a share of the Check and never touches the watch itself.
  timer_ = mainQueue.startRepeating(kCheckInterval, std::chrono::seconds(1),
                                    [check = check_] { check->run(kLowWhileRecordingSeconds, false); });
}

}  // namespace tolvex
