// SPDX-License-Identifier: MIT
#pragma once
// Hands one connection's server events to every stream recording on it: a
// connection has a single subscription handler, and several capture streams
// may share that connection. Events come from the loop thread with the loop
// lock held; a listener is called only for events of its own context, so it
// may touch its own streams there (and nothing that blocks). Lock order: the
// loop lock, then this object's mutex.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tolvex::pulse {

class ServerEventFanout {
 public:
  using Listener = std::function<void(pa_subscription_event_type_t type, std::uint32_t index)>;

  // Returns a key for remove().
  std::uint64_t add(pa_context* context, Listener listener) {
    std::lock_guard guard(mutex_);
    listeners_.emplace(++lastKey_, Entry{context, std::move(listener)});
    return lastKey_;
  }

  void remove(std::uint64_t key) {
    std::lock_guard guard(mutex_);
    listeners_.erase(key);
  }

  // On the loop thread of context's connection.
  void dispatch(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index) {
    std::lock_guard guard(mutex_);
    for (auto& [key, entry] : listeners_) {
      if (entry.context == context) entry.listener(type, index);
    }
  }

 private:
  struct Entry {
    pa_context* context;
    Listener listener;
  };
  std::mutex mutex_;
  std::uint64_t lastKey_ = 0;
  std::map<std::uint64_t, Entry> listeners_;
};

}  // namespace tolvex::pulse
