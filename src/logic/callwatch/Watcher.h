#pragma once
// Tells the parent which applications are capturing the microphone: one "mic"
// event at start-up and one each time the list changes.
//
// Changes are caught three ways together: listeners on the process list, the
// device list and each input device's running flag, each asking for a scan
// 0.15 s later (a burst gives one scan); a 2 s poll while the microphone is in
// use; and a 30 s floor scan for the whole life of the process, which also
// covers listeners that could not be registered.
//
// Everything below runs on the watcher's serial queue; nothing is locked.
// Callbacks handed to the model and the queue hold the watcher weakly.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AudioObjectModel.h"
#include "services/events/Event.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex::callwatch {

using namespace std::chrono_literals;

inline constexpr Duration pollInterval = 2s;
inline constexpr Duration pollLeeway = 250ms;
inline constexpr Duration floorInterval = 30s;
inline constexpr Duration floorLeeway = 5s;
inline constexpr Duration coalescedScanDelay = 150ms;

inline constexpr std::string_view unsupportedMessage = "This Mac cannot say which app is using the microphone.";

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
  // model must outlive the watcher. Schedules nothing.
  Watcher(AudioObjectModel& model, std::shared_ptr<TaskQueue> queue, WatcherOutput output = WatcherOutput::standard());
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Schedules the start-up work on the queue and returns at once. The watcher
  // must be owned by a shared_ptr.
  void start();

  // On the queue only. True when the process list could be read.
  bool scan();
  void listen(AudioObjectID object, AudioPropertySelector selector);
  void watchDevices();
  void queueScan();

  // On the queue only: the state, for tests and diagnostics.
  const std::optional<std::vector<std::string>>& last() const { return last_; }
  const std::set<AudioObjectID>& watchedDevices() const { return watchedDevices_; }
  bool pollRunning() const { return poll_ != nullptr; }
  bool floorRunning() const { return floor_ != nullptr; }
  bool scanQueued() const { return scanQueued_; }

 private:
  void startUp();
  void propertyChanged(AudioPropertySelector selector);
  bool microphoneInUse(const std::vector<std::string>& apps);

  AudioObjectModel& model_;
  WatcherOutput output_;

  std::shared_ptr<TaskQueue> queue_;
  std::optional<std::vector<std::string>> last_;
  std::set<AudioObjectID> watchedDevices_;
  std::unique_ptr<RepeatingTimer> poll_;
  std::unique_ptr<RepeatingTimer> floor_;
  bool scanQueued_ = false;
};

}  // namespace tolvex::callwatch
