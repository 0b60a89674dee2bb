// SPDX-License-Identifier: MIT
#include "logic/callwatch/Watcher.h"

#include "logic/callwatch/MicApps.h"
#include "services/events/Output.h"
#include "services/runloop/AsioQueue.h"
#include "services/runloop/QueueCheck.h"

namespace tolvex::callwatch {

// Turns platform notices and timer ticks into scans, and emits an event when a scan's list differs
// from last_. start() posts startUp(), which scans once and sets up the watches and the floor
// timer only if that scan succeeds. Notices pass through changed() and a short delay before
// scan(), while both timers call scan() directly. Each scan also decides whether the poll timer
// should run.
WatcherOutput WatcherOutput::standard() {
  return {
      [](const Event& event) { tolvex::emit(event); },
      [](std::string_view text) { tolvex::log(text); },
      [](int status) { tolvex::exitProcess(status); },
  };
}

Watcher::Watcher(MicrophoneClients& clients, std::shared_ptr<TaskQueue> queue, WatcherOutput output)
    : clients_(clients), output_(std::move(output)), queue_(std::move(queue)) {}

void Watcher::start() {
  // The one strong hold on the watcher outside its owner, until start-up has run.
  queue_->post([self = shared_from_this()] { self->startUp(); });
}

void Watcher::startUp() {
  TOLVEX_ASSERT_ON(*queue_);
  // The first scan doubles as the support check: if it fails, the process reports and exits before
  // any watch or timer exists.
  if (!scan()) {
    output_.emit(Event("error").with("message", std::string(unsupportedMessage)));
    output_.exit(1);
    return;
  }
  listen(Subject::clients);
  listen(Subject::microphones);
  watchDevices();
  floor_ = queue_->startRepeating(floorInterval, floorLeeway, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->scan();
  });
}

bool Watcher::scan() {
  TOLVEX_ASSERT_ON(*queue_);
  auto apps = micApps(clients_);
  // A failed read leaves last_ and the poll as they were; the timers ignore the result, so their
  // next tick simply tries again.
  if (!apps) return false;

  // An unset last_ differs from an empty list, so the first successful scan emits even when no
  // application is capturing; a second empty scan emits nothing.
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
  for (const MicrophoneId microphone : watchedDevices_) {
    if (clients_.isRunning(microphone)) return true;
  }
  return false;
}

void Watcher::listen(Subject subject, MicrophoneId microphone) {
  TOLVEX_ASSERT_ON(*queue_);
  auto notice = [weak = weak_from_this(), subject] {
    if (auto self = weak.lock()) self->changed(subject);
  };
  MicrophoneClients::WatchStatus status = 0;
  switch (subject) {
    case Subject::clients: status = clients_.watchClients(queue_, notice); break;
    case Subject::microphones: status = clients_.watchMicrophones(queue_, notice); break;
    case Subject::running: status = clients_.watchRunning(microphone, queue_, notice); break;
  }
  if (status != 0) {
    output_.log("could not listen for '" + std::to_string(static_cast<std::uint32_t>(subject)) + "' (" +
                std::to_string(status) + "); the 30 s rescan covers it");
  }
}

void Watcher::changed(Subject subject) {
  TOLVEX_ASSERT_ON(*queue_);
  // New microphones must join watchedDevices_ before the scan, because microphoneInUse() asks only
  // those.
  if (subject == Subject::microphones) watchDevices();
  queueScan();
}

void Watcher::queueScan() {
  TOLVEX_ASSERT_ON(*queue_);
  if (scanQueued_) return;  // the pending scan begins after this change, so it sees it
  scanQueued_ = true;
  // Later changes do not extend the delay: changes at 0, 50 and 100 ms share one scan at about 150
  // ms.
  queue_->postAfter(coalescedScanDelay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->scanQueued_ = false;
    self->scan();
  });
}

void Watcher::watchDevices() {
  TOLVEX_ASSERT_ON(*queue_);
  for (const MicrophoneId microphone : clients_.microphones()) {
    if (watchedDevices_.insert(microphone).second) listen(Subject::running, microphone);
  }
}

}  // namespace tolvex::callwatch
