#include "logic/callwatch/Watcher.h"

#include "logic/callwatch/AudioObjectQueries.h"
#include "logic/callwatch/AudioProperties.h"
#include "services/events/Output.h"
#include "services/runloop/AsioQueue.h"

namespace tolvex::callwatch {

WatcherOutput WatcherOutput::standard() {
  return {
      [](const Event& event) { tolvex::emit(event); },
      [](std::string_view text) { tolvex::log(text); },
      [](int status) { tolvex::exitProcess(status); },
  };
}

Watcher::Watcher(AudioObjectModel& model, std::shared_ptr<TaskQueue> queue, WatcherOutput output)
    : model_(model), output_(std::move(output)), queue_(std::move(queue)) {}

void Watcher::start() {
  // The one strong hold on the watcher outside its owner, until start-up has run.
  queue_->post([self = shared_from_this()] { self->startUp(); });
}

void Watcher::startUp() {
  if (!scan()) {
    output_.emit(Event("error").with("message", std::string(unsupportedMessage)));
    output_.exit(1);
    return;
  }
  listen(systemObject, processObjectListSelector);
  listen(systemObject, devicesSelector);
  watchDevices();
  floor_ = queue_->startRepeating(floorInterval, floorLeeway, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->scan();
  });
}

bool Watcher::scan() {
  auto apps = micApps(model_);
  if (!apps) return false;

  if (!last_ || *last_ != *apps) {
    // Remember first: a list that cannot be encoded is not tried again.
    last_ = *apps;
    output_.emit(Event("mic").with("apps", *apps));
  }

  if (microphoneInUse(*apps)) {
    if (!poll_) {
      poll_ = queue_->startRepeating(pollInterval, pollLeeway, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->scan();
      });
    }
  } else if (poll_) {
    poll_->cancel();
    poll_.reset();
  }
  return true;
}

bool Watcher::microphoneInUse(const std::vector<std::string>& apps) {
  if (!apps.empty()) return true;
  // Someone without an identifier may still be recording.
  for (const AudioObjectID device : watchedDevices_) {
    std::uint32_t running = 0;
    std::uint32_t size = sizeof running;
    const Status status =
        model_.propertyData(device, {deviceIsRunningSomewhereSelector, globalScope, mainElement}, size, &running);
    if (status == audio_status::ok && running != 0) return true;
  }
  return false;
}

void Watcher::listen(AudioObjectID object, AudioPropertySelector selector) {
  const Status status = model_.addPropertyListener(
      object, {selector, globalScope, mainElement}, queue_,
      [weak = weak_from_this(), selector](std::span<const AudioPropertyAddress>) {
        if (auto self = weak.lock()) self->propertyChanged(selector);
      });
  if (status != audio_status::ok) {
    output_.log("could not listen for '" + std::to_string(selector) + "' (" + std::to_string(status) +
                "); the 30 s rescan covers it");
  }
}

void Watcher::propertyChanged(AudioPropertySelector selector) {
  if (selector == devicesSelector) watchDevices();
  queueScan();
}

void Watcher::queueScan() {
  if (scanQueued_) return;  // the pending scan begins after this change, so it sees it
  scanQueued_ = true;
  queue_->postAfter(coalescedScanDelay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->scanQueued_ = false;
    self->scan();
  });
}

void Watcher::watchDevices() {
  for (const AudioObjectID device : inputDevices(model_)) {
    if (watchedDevices_.insert(device).second) listen(device, deviceIsRunningSomewhereSelector);
  }
}

}  // namespace tolvex::callwatch
