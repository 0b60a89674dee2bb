// SPDX-License-Identifier: MIT
#pragma once
// Tells the parent which applications are capturing the microphone: one "mic"
// event at start-up and one each time the list changes.
//
// Changes are caught three ways together: notices of clients changing, of
// microphones coming and going and of each microphone's running state, each
// asking for a scan 0.15 s later (a burst gives one scan); a 2 s poll while
// the microphone is in use; and a 30 s floor scan for the whole life of the
// process, which also covers watches that could not be set up.
//
// Everything below runs on the watcher's serial queue (checked); nothing is
// locked. Callbacks handed to the platform and the queue hold the watcher
// weakly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MicrophoneClients.h"
#include "services/events/Event.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex::callwatch {

inline constexpr Duration pollInterval = std::chrono::seconds(2);
inline constexpr Duration pollLeeway = std::chrono::milliseconds(250);
inline constexpr Duration floorInterval = std::chrono::seconds(30);
inline constexpr Duration floorLeeway = std::chrono::seconds(5);
inline constexpr Duration coalescedScanDelay = std::chrono::milliseconds(150);

inline constexpr std::string_view unsupportedMessage = "This Mac cannot say which app is using the microphone.";

// What the watcher watches. The values are the numbers its log line names
// them by, which readers of that log already know.
enum class Subject : std::uint32_t {
  clients = 1886548771,
  microphones = 1684370979,
  running = 1735356005,
};

// Where the watcher's output goes: the real streams and exit by default;
// tests catch them instead.
struct WatcherOutput {
  std::function<void(const Event&)> emit;
  std::function<void(std::string_view)> log;
  std::function<void(int status)> exit;

  static WatcherOutput standard();
};

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  // clients must outlive the watcher. Schedules nothing.
  Watcher(MicrophoneClients& clients, std::shared_ptr<TaskQueue> queue,
          WatcherOutput output = WatcherOutput::standard());
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Schedules the start-up work on the queue and returns at once. The watcher
  // must be owned by a shared_ptr.
  void start();

  // On the queue only. True when the client list could be read.
  bool scan();
  // On the queue only: watches the microphones not watched yet.
  void watchDevices();
  // On the queue only: one scan 0.15 s from now, unless one is pending.
  void queueScan();

 private:
  void startUp();
  // Sets up one watch (microphone: for Subject::running); logs a failure.
  void listen(Subject subject, MicrophoneId microphone = 0);
  void changed(Subject subject);
  bool microphoneInUse(const std::vector<std::string>& apps);

  MicrophoneClients& clients_;
  WatcherOutput output_;

  std::shared_ptr<TaskQueue> queue_;
  std::optional<std::vector<std::string>> last_;
  std::set<MicrophoneId> watchedDevices_;  // only ever grows: a failed or vanished one is not watched again
  std::unique_ptr<RepeatingTimer> poll_;
  std::unique_ptr<RepeatingTimer> floor_;
  bool scanQueued_ = false;
};

}  // namespace tolvex::callwatch
