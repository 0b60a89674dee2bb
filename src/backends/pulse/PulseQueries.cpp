// SPDX-License-Identifier: MIT
#include "backends/pulse/PulseQueries.h"

#include <pulse/pulseaudio.h>
#include <algorithm>

namespace tolvex::pulse {

// Null is tested before the first character is read, and both null and a leading '@' give an empty
// string. So "@DEFAULT_SOURCE@" becomes "", which defaultMicrophone takes as no default, while any
// other name comes back unchanged.
std::string defaultDeviceName(const char* reported) {
  if (!reported || reported[0] == '@') return {};
  return reported;
}

// Copies the strings, since libpulse's info is valid only during the callback. A null string
// becomes empty, because std::string must not be built from null.
DeviceFacts factsOf(const pa_source_info& info) {
  DeviceFacts facts;
  facts.index = info.index;
  facts.name = info.name ? info.name : "";
  facts.description = info.description ? info.description : "";
  facts.rate = info.sample_spec.rate;
  facts.channels = info.sample_spec.channels;
  // For a monitor, monitor_of_sink holds the index of its sink; any other source has
  // PA_INVALID_INDEX there.
  facts.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
  return facts;
}

DeviceFacts factsOf(const pa_sink_info& info) {
  DeviceFacts facts;
  facts.index = info.index;
  facts.name = info.name ? info.name : "";
  facts.description = info.description ? info.description : "";
  facts.rate = info.sample_spec.rate;
  facts.channels = info.sample_spec.channels;
  // Empty when the sink reports no monitor; PulseScreenAccess::preflight tests for that before
  // recording.
  facts.monitorSourceName = info.monitor_source_name ? info.monitor_source_name : "";
  return facts;
}

namespace {

// One device by name, through whichever introspection call get is (source or
// sink); a name the server doesn't know finds nothing.
template <typename Info, typename Get>
std::optional<DeviceFacts> deviceByName(PulseConnection& connection, const std::string& name, Get get,
                                        const std::string& failure) {
  // The callback writes into this local through userdata, so it must stay in scope until the
  // operation is over.
  struct Query {
    PulseConnection* connection;
    std::optional<DeviceFacts> facts;
  } query{&connection, std::nullopt};
  // Captures nothing, so that it converts to the plain function pointer libpulse takes. A name
  // that is found brings two calls: one with eol 0 that stores the facts, then one with eol 1 that
  // wakes the waiter.
  auto onInfo = [](pa_context*, const Info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (info && eol == 0) q->facts = factsOf(*info);
    // eol < 0: no device by that name; the query simply finds nothing.
    if (eol != 0) q->connection->signal();
  };
  connection.wait(get(connection.context(), name.c_str(), onInfo, &query), failure);
  return query.facts;
}

}  // namespace

std::optional<DeviceFacts> sourceByName(PulseConnection& connection, const std::string& name) {
  return deviceByName<pa_source_info>(connection, name, pa_context_get_source_info_by_name,
                                      "Couldn't read the sound server's input device " + name);
}

std::optional<DeviceFacts> sinkByName(PulseConnection& connection, const std::string& name) {
  return deviceByName<pa_sink_info>(connection, name, pa_context_get_sink_info_by_name,
                                    "Couldn't read the sound server's output device " + name);
}

std::vector<DeviceFacts> sinksDefaultFirst(PulseConnection& connection) {
  // Asked before the list, so if the default changes in between, the older name decides the order.
  const auto defaults = connection.serverDefaults();
  struct Query {
    PulseConnection* connection;
    std::vector<DeviceFacts> sinks;
  } query{&connection, {}};
  auto onInfo = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (info && eol == 0) q->sinks.push_back(factsOf(*info));
    // Signals only at the end of the list or on an error, not once per sink.
    if (eol != 0) q->connection->signal();
  };
  connection.wait(pa_context_get_sink_info_list(connection.context(), onInfo, &query),
                  "Couldn't list the sound server's output devices");
  // Stable, so the other sinks keep the server's order: A, B, C with default B becomes B, A, C.
  // When no sink has the default's name, nothing moves and the front is merely the first one
  // listed.
  std::stable_partition(query.sinks.begin(), query.sinks.end(),
                        [&](const DeviceFacts& sink) { return sink.name == defaults.sinkName; });
  return query.sinks;
}

std::optional<DeviceFacts> defaultMicrophone(PulseConnection& connection) {
  const auto defaults = connection.serverDefaults();
  if (defaults.sourceName.empty()) return std::nullopt;
  auto source = sourceByName(connection, defaults.sourceName);
  // The missing source is ruled out first, as the other tests read through it. A zero rate or
  // channel count gives no format to record in.
  if (!source || source->isMonitor || source->rate == 0 || source->channels == 0) return std::nullopt;
  return source;
}

}  // namespace tolvex::pulse
