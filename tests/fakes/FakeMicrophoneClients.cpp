// SPDX-License-Identifier: MIT
#include "fakes/FakeMicrophoneClients.h"

#include <algorithm>

namespace tolvex::test {

// Answers questions about capturing clients and running microphones with values the test sets, and
// counts the reads. The three watch methods go through add(), which either returns the status
// stored here for that kind and microphone or records the watch; notify() later posts the notice
// of each matching watch to its queue. Nothing is locked, so calls must not overlap across
// threads.
void FakeMicrophoneClients::failWatch(Kind kind, MicrophoneId microphone, WatchStatus status) {
  failures_[{kind, microphone}] = status;
}

void FakeMicrophoneClients::notify(Kind kind, MicrophoneId microphone) {
  for (const auto& watch : watches_) {
    if (watch.kind == kind && watch.microphone == microphone) watch.queue->post(watch.notice);
  }
}

int FakeMicrophoneClients::watchCount(Kind kind, MicrophoneId microphone) const {
  return static_cast<int>(std::count_if(watches_.begin(), watches_.end(), [&](const Watch& watch) {
    return watch.kind == kind && watch.microphone == microphone;
  }));
}

int FakeMicrophoneClients::runningReads(MicrophoneId microphone) const {
  auto it = runningReads_.find(microphone);
  return it == runningReads_.end() ? 0 : it->second;
}

std::optional<std::vector<std::string>> FakeMicrophoneClients::capturingClientIds() {
  ++idReads_;
  // Runs before ids is returned, so the hook can change what this very read reports.
  if (onIdsRead) {
    auto hook = onIdsRead;  // the hook may replace itself
    hook();
  }
  return ids;
}

bool FakeMicrophoneClients::isRunning(MicrophoneId microphone) {
  ++runningReads_[microphone];
  return running.count(microphone) > 0;
}

MicrophoneClients::WatchStatus FakeMicrophoneClients::watchClients(std::shared_ptr<TaskQueue> queue, Notice notice) {
  // Watches without a microphone are filed under 0, so failWatch(), notify() and watchCount() must
  // name 0 to match them.
  return add(Kind::clients, 0, std::move(queue), std::move(notice));
}

MicrophoneClients::WatchStatus FakeMicrophoneClients::watchMicrophones(std::shared_ptr<TaskQueue> queue,
                                                                       Notice notice) {
  return add(Kind::microphones, 0, std::move(queue), std::move(notice));
}

MicrophoneClients::WatchStatus FakeMicrophoneClients::watchRunning(MicrophoneId microphone,
                                                                   std::shared_ptr<TaskQueue> queue, Notice notice) {
  return add(Kind::running, microphone, std::move(queue), std::move(notice));
}

MicrophoneClients::WatchStatus FakeMicrophoneClients::add(Kind kind, MicrophoneId microphone,
                                                          std::shared_ptr<TaskQueue> queue, Notice notice) {
  // A refused watch is not recorded, so notify() has nothing to post for it. The failure stays in
  // force for later attempts.
  if (auto failure = failures_.find({kind, microphone}); failure != failures_.end()) return failure->second;
  watches_.push_back({kind, microphone, std::move(queue), std::move(notice)});
  return 0;
}

}  // namespace tolvex::test
