// SPDX-License-Identifier: MIT
#include "backends/pulse/PulseConnection.h"

#include <pulse/pulseaudio.h>
#include <stdexcept>
#include <string_view>

#include "services/ServiceError.h"

namespace tolvex::pulse {

namespace {

// A deadline armed on the loop: when it fires it marks itself and wakes the
// waiters, who then give up.
struct Deadline {
  PulseConnection* connection = nullptr;
  // Written on the loop thread and read by the waiter, both with the loop lock held, so a plain
  // bool is enough.
  bool fired = false;
  pa_time_event* event = nullptr;
};

// Runs on the loop thread and can't throw into the waiter, so it leaves a flag and waitUntil
// throws.
void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* deadline = static_cast<Deadline*>(userdata);
  deadline->fired = true;
  deadline->connection->signal();
}

}  // namespace

// locked_ remembers the choice, so the destructor unlocks just what this object locked; a Lock
// made inside a callback leaves the loop's own hold alone.
PulseConnection::Lock::Lock(PulseConnection& connection)
    : loop_(connection.loop_), locked_(!pa_threaded_mainloop_in_thread(connection.loop_)) {
  if (locked_) pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() {
  if (locked_) pa_threaded_mainloop_unlock(loop_);
}

PulseConnection::PulseConnection(std::string appName, const std::string& appId,
                                 std::chrono::milliseconds connectTimeout, const std::string& server)
    : appName_(std::move(appName)), appId_(appId) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) throw ServiceError("Couldn't create the sound-server event loop");
  pa_threaded_mainloop_set_name(loop_, "pulse-loop");

  std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> props(pa_proplist_new(), &pa_proplist_free);
  pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, appName_.c_str());
  pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ID, appId.c_str());
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), appName_.c_str(), props.get());
  if (!context_) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    throw ServiceError("Couldn't create a sound-server context");
  }
  pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);

  // A constructor that throws gets no destructor call, so the catch block has to take down the
  // context and the loop itself.
  try {
    // No autospawn: a missing server is an error to report, not something to start.
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      raise("Couldn't connect to the sound server");
    }
    // Up to here no loop thread exists and the context is used without the lock; from this call on
    // the lock is needed.
    if (pa_threaded_mainloop_start(loop_) < 0) throw ServiceError("Couldn't start the sound-server event loop");
    Lock lock(*this);
    waitUntil([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
              "Couldn't connect to the sound server", nullptr, connectTimeout);
  } catch (...) {
    {
      // Unwinding has already released the Lock of the try block, so it is taken again.
      Lock lock(*this);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    // Done after the lock is released: stopping joins the loop thread, which needs the lock to
    // finish.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    throw;
  }
}

// The last owner must not let go on the loop thread: stopping joins that thread, so from a
// callback it would wait for itself.
PulseConnection::~PulseConnection() {
  if (!loop_) return;
  {
    Lock lock(*this);
    // Clear the handlers first: disconnecting reports a last state change.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    stateHandler_ = nullptr;
    subscriptionHandler_ = nullptr;
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::isReady() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string PulseConnection::lastErrorText() const {
  // failure_ counts only once the context is no longer good; until then the context's own last
  // error is the current one.
  if (failure_ != 0 && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return pa_strerror(failure_);
  return pa_strerror(pa_context_errno(context_));
}

void PulseConnection::raise(const std::string& what) const { throw ServiceError(what + ": " + lastErrorText()); }

void PulseConnection::waitUntil(const std::function<bool()>& done, const std::string& what, pa_stream* stream,
                                std::chrono::milliseconds deadline) {
  // A logic_error and not a ServiceError, so handlers for server failures, such as the one in
  // startCapture, let this misuse through.
  if (pa_threaded_mainloop_in_thread(loop_)) {
    // Waiting here would stop the very loop that has to answer.
    throw std::logic_error("PulseConnection::waitUntil called on the sound-server thread");
  }
  // The timer event points at this stack variable, so the event must be gone before the method
  // returns. disarm frees it on each way out, throws included.
  Deadline timer{this};
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(deadline).count();
  // The event takes an absolute time on libpulse's clock: the default deadline of 10 s is now +
  // 10,000,000 microseconds.
  timer.event = pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(micros), &onDeadline, &timer);
  struct Disarm {
    PulseConnection* self;
    Deadline* timer;
    ~Disarm() {
      if (timer->event) pa_threaded_mainloop_get_api(self->loop_)->time_free(timer->event);
    }
  } disarm{this, &timer};

  // done() is tested first, so an answer that came in just before a failure or the deadline still
  // counts. The wait gives up the lock while asleep, and since one signal wakes every waiter, each
  // goes round and tests its own condition again.
  while (!done()) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) raise(what);
    if (stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) raise(what);
    if (timer.fired) throw ServiceError(what + ": " + pa_strerror(PA_ERR_TIMEOUT));
    pa_threaded_mainloop_wait(loop_);
  }
}

void PulseConnection::wait(pa_operation* op, const std::string& what, pa_stream* stream,
                           std::chrono::milliseconds deadline) {
  if (!op) raise(what);
  // The operation's state is read once more after the wait, so its reference is held to the end of
  // the method.
  std::unique_ptr<pa_operation, decltype(&pa_operation_unref)> owned(op, &pa_operation_unref);
  try {
    waitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, what, stream, deadline);
  } catch (...) {
    // The answer may still come later; it must not reach a callback whose
    // userdata is gone.
    pa_operation_cancel(op);
    throw;
  }
  // A cancelled operation also ends the wait, but without an answer, as happens when the
  // connection drops.
  if (pa_operation_get_state(op) == PA_OPERATION_CANCELLED) raise(what);
}

// The 0 means not waiting for a waiter to acknowledge, which would block the loop thread in its
// callbacks.
void PulseConnection::signal() { pa_threaded_mainloop_signal(loop_, 0); }

void PulseConnection::signalCallback(pa_context*, int, void* self) { static_cast<PulseConnection*>(self)->signal(); }

void PulseConnection::streamSignalCallback(pa_stream*, int, void* self) {
  static_cast<PulseConnection*>(self)->signal();
}

void PulseConnection::streamNotifyCallback(pa_stream*, void* self) { static_cast<PulseConnection*>(self)->signal(); }

void PulseConnection::setStateHandler(std::function<void(int)> handler) { stateHandler_ = std::move(handler); }

void PulseConnection::subscribe(std::uint32_t mask, std::function<void(std::uint32_t, std::uint32_t)> handler) {
  // Stored before the request, because events may arrive while wait() sleeps with the lock
  // released.
  subscriptionHandler_ = std::move(handler);
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* self) {
        static_cast<PulseConnection*>(self)->onEvent(event, index);
      },
      this);
  wait(
      pa_context_subscribe(context_, static_cast<pa_subscription_mask_t>(mask), &PulseConnection::signalCallback, this),
      "Couldn't subscribe to sound-server events");
}

PulseConnection::Defaults PulseConnection::serverDefaults() {
  // Lives on the stack: wait() cancels the operation if it gives up, so onInfo can't write here
  // after the method has returned.
  struct Query {
    PulseConnection* self;
    Defaults defaults;
  } query{this, {}};
  auto onInfo = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (info) {
      if (info->default_sink_name) q->defaults.sinkName = info->default_sink_name;
      if (info->default_source_name) q->defaults.sourceName = info->default_source_name;
      // A substring test, since PipeWire's server gives its name inside a longer text that also
      // mentions PulseAudio.
      q->defaults.pipeWire =
          info->server_name && std::string_view(info->server_name).find("PipeWire") != std::string_view::npos;
    }
    // Woken even when info is null; the names then stay empty.
    q->self->signal();
  };
  wait(pa_context_get_server_info(context_, onInfo, &query), "Couldn't read the sound server's defaults");
  return query.defaults;
}

void PulseConnection::onContextState(pa_context* context, void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  // Stored before the signal, so a waiter woken by it finds the cause through lastErrorText().
  if (pa_context_get_state(context) == PA_CONTEXT_FAILED) connection->failure_ = pa_context_errno(context);
  connection->signal();
  if (connection->stateHandler_) connection->stateHandler_(pa_context_get_state(context));
}

// Events are dropped while no handler is set.
void PulseConnection::onEvent(std::uint32_t event, std::uint32_t index) {
  if (subscriptionHandler_) subscriptionHandler_(event, index);
}

}  // namespace tolvex::pulse
