// SPDX-License-Identifier: MIT
#include "backends/pulse/PulseScreenAccess.h"

#include <pulse/pulseaudio.h>
#include <memory>

#include "backends/pulse/PulseConnection.h"
#include "backends/pulse/PulseQueries.h"
#include "services/ServiceError.h"

namespace tolvex::pulse {

PulseScreenAccess::PulseScreenAccess() : PulseScreenAccess(Options{}) {}

PulseScreenAccess::PulseScreenAccess(Options options) : options_(std::move(options)) {}

bool PulseScreenAccess::preflight() {
  try {
    PulseConnection connection(options_.appName, options_.appId, options_.timeout, options_.server);
    // The stream is declared after the lock, and the lock after the connection, so on every return
    // the stream is released while the lock is held and the connection still exists.
    PulseConnection::Lock lock(connection);
    const auto sinks = sinksDefaultFirst(connection);
    if (sinks.empty() || sinks.front().monitorSourceName.empty()) return false;

    // Open a record stream on the monitor and see it become ready.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    std::unique_ptr<pa_stream, decltype(&pa_stream_unref)> stream(
        pa_stream_new(connection.context(), "System audio access check", &spec, nullptr), &pa_stream_unref);
    if (!stream) return false;
    pa_stream_set_state_callback(stream.get(), &PulseConnection::streamNotifyCallback, &connection);
    // Corked, the stream can become ready without audio flowing. DONT_MOVE keeps the server from
    // moving it to another source, so the result speaks for this monitor.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream.get(), sinks.front().monitorSourceName.c_str(), nullptr, flags) < 0) {
      pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
      return false;
    }
    bool ready = true;
    // Caught here rather than by the outer handler, so that a failed or timed-out wait still
    // reaches the cleanup below.
    try {
      connection.waitUntil([&] { return pa_stream_get_state(stream.get()) == PA_STREAM_READY; },
                           "Couldn't record the system audio", stream.get(), options_.timeout);
    } catch (const ServiceError&) {
      ready = false;
    }
    // Cleared before disconnecting, so the state change that follows no longer calls back with a
    // pointer to this local connection.
    pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
    pa_stream_disconnect(stream.get());
    return ready;
  } catch (const ServiceError&) {
    return false;
  }
}

bool PulseScreenAccess::request() { return preflight(); }

}  // namespace tolvex::pulse
