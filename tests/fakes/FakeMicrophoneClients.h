// SPDX-License-Identifier: MIT
#pragma once
// Scriptable microphone clients: the recording clients' identifiers (or a
// failing read), the microphones and which of them run, watches that can be
// told to fail. Watches are recorded and fired by the notify calls, which post
// them on the queue they were set up with, as the real backend does. Not
// thread-safe: drive it from one thread.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/MicrophoneClients.h"

namespace tolvex::test {

class FakeMicrophoneClients final : public MicrophoneClients {
 public:
  enum class Kind { clients, microphones, running };

  struct Watch {
    Kind kind;
    MicrophoneId microphone;  // for Kind::running
    std::shared_ptr<TaskQueue> queue;
    Notice notice;
  };

  // What the reads answer. ids absent: the client list cannot be read.
  std::optional<std::vector<std::string>> ids = std::vector<std::string>{};
  std::vector<MicrophoneId> devices;
  std::set<MicrophoneId> running;
  // Runs at the start of each client-list read, e.g. to fire a notice mid-scan.
  std::function<void()> onIdsRead;

  // Watches of kind (on microphone, for running) answer status instead of taking.
  void failWatch(Kind kind, MicrophoneId microphone, WatchStatus status);
  // Posts every watch of kind (on microphone, for running) on its queue.
  void notify(Kind kind, MicrophoneId microphone = 0);

  const std::vector<Watch>& watches() const { return watches_; }
  int watchCount(Kind kind, MicrophoneId microphone = 0) const;
  int idReads() const { return idReads_; }
  int runningReads(MicrophoneId microphone) const;

  std::optional<std::vector<std::string>> capturingClientIds() override;
  std::vector<MicrophoneId> microphones() override { return devices; }
  bool isRunning(MicrophoneId microphone) override;
  WatchStatus watchClients(std::shared_ptr<TaskQueue> queue, Notice notice) override;
  WatchStatus watchMicrophones(std::shared_ptr<TaskQueue> queue, Notice notice) override;
  WatchStatus watchRunning(MicrophoneId microphone, std::shared_ptr<TaskQueue> queue, Notice notice) override;

 private:
  WatchStatus add(Kind kind, MicrophoneId microphone, std::shared_ptr<TaskQueue> queue, Notice notice);

  std::vector<Watch> watches_;
  std::map<std::pair<Kind, MicrophoneId>, WatchStatus> failures_;
  int idReads_ = 0;
  std::map<MicrophoneId, int> runningReads_;
};

}  // namespace tolvex::test
