// SPDX-License-Identifier: MIT
#pragma once
// One connection to the sound server: a libpulse threaded main loop with its
// context, connected to the default server (libpulse honours PULSE_SERVER).
//
// Threading contract:
// - libpulse runs every callback on the main loop's own thread, with the loop
//   lock held. Callbacks must never block and must never wait on the loop.
// - Any other thread that touches the context, a stream or an operation holds
//   the lock (PulseConnection::Lock) for the whole use.
// - A blocking call is lock -> start operation -> wait(): the wait sleeps on the
//   loop's condition and re-checks the context's (and an optional stream's)
//   health each time it wakes, so a server that goes away ends the wait with a
//   ServiceError instead of hanging. Every wait also has a deadline.
// - The state and subscription handlers run on the loop thread with the lock
//   held: they may read pulse state and post work elsewhere, nothing more.
//
// Errors are ServiceError whose text carries pa_strerror's description.
//
// libpulse's types are only named here, never defined: its headers stay in
// this folder's .cpp files. States, masks and event types travel as their
// integer values.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

namespace tolvex::pulse {

class PulseConnection {
 public:
  // Connects and waits until the context is ready or fails (ServiceError).
  // appName becomes application.name, appId application.id. An empty server
  // means the default one (PULSE_SERVER, else the user's own server).
  PulseConnection(std::string appName, const std::string& appId,
                  std::chrono::milliseconds connectTimeout = std::chrono::seconds(5), const std::string& server = {});
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Holds the main-loop lock for its lifetime. On the loop thread itself (inside
  // a callback) the lock is already held and this does nothing.
  class Lock {
   public:
    explicit Lock(PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
    bool locked_;
  };

  pa_threaded_mainloop* mainloop() const { return loop_; }
  pa_context* context() const { return context_; }
  const std::string& appName() const { return appName_; }
  const std::string& appId() const { return appId_; }

  // Lock held. True while the context is connected and ready.
  bool isReady() const;
  // Lock held. pa_strerror of the context's last error; once the connection
  // has failed, of the error it failed with (later calls on a dead context
  // would only say "Bad state").
  std::string lastErrorText() const;
  // Lock held. ServiceError(what + ": " + lastErrorText()).
  [[noreturn]] void raise(const std::string& what) const;

  // Lock held, not on the loop thread. Sleeps until done() is true. Throws
  // ServiceError (what + ": " + reason) when the context fails, when stream is
  // given and fails, or when the deadline passes first.
  void waitUntil(const std::function<bool()>& done, const std::string& what, pa_stream* stream = nullptr,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Lock held, not on the loop thread. Waits for op to finish (see waitUntil),
  // then releases it. A null op means starting it failed: raises at once.
  void wait(pa_operation* op, const std::string& what, pa_stream* stream = nullptr,
            std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Wakes every waiter. For callbacks of operations started by a waiter.
  void signal();
  // Ready-made pa_*_cb_t style callbacks whose userdata is a PulseConnection*.
  static void signalCallback(pa_context*, int, void* self);
  static void streamSignalCallback(pa_stream*, int, void* self);
  static void streamNotifyCallback(pa_stream*, void* self);

  // Lock held. Called on the loop thread after every context state change
  // (after waiters are woken) with the new pa_context_state_t. Replaces any
  // earlier handler; empty to clear.
  void setStateHandler(std::function<void(int state)> handler);

  // Lock held. Subscribes to mask (pa_subscription_mask_t bits) and delivers
  // each event (pa_subscription_event_type_t bits: facility | type) on the
  // loop thread. Replaces any earlier handler; the mask replaces the earlier
  // mask. Waits for the server's answer (ServiceError on failure).
  void subscribe(std::uint32_t mask, std::function<void(std::uint32_t event, std::uint32_t index)> handler);

  // Lock held, not on the loop thread. The server's current default sink and
  // source names (empty when none).
  struct Defaults {
    std::string sinkName;
    std::string sourceName;
    bool pipeWire = false;  // PipeWire's pulse server, not PulseAudio
  };
  Defaults serverDefaults();

 private:
  static void onContextState(pa_context* context, void* self);
  void onEvent(std::uint32_t event, std::uint32_t index);

  std::string appName_;
  std::string appId_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  int failure_ = 0;  // the context's error when it failed
  std::function<void(int)> stateHandler_;
  std::function<void(std::uint32_t, std::uint32_t)> subscriptionHandler_;
};

}  // namespace tolvex::pulse
