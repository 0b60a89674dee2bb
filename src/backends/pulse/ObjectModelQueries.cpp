/*
 * Asks the sound server about its clients, record streams, sources and sinks, and turns libpulse's
 * answers into plain values. Each query puts a Collect on its stack, starts the libpulse operation
 * with it as userdata and blocks in PulseConnection::wait(). The callback converts entries through
 * collectItem() and signals the connection at the end of the list. Because the callback writes
 * into the caller's stack, a query must not return while its operation can still call back. Lists
 * come back as vectors, single lookups as an optional that is empty when no entry came.
 */
#include "backends/pulse/ObjectModelQueries.h"

#include <cstring>

namespace tolvex::pulse {

namespace {

// Collects what a list callback hands over until end of list, then wakes the waiter.
template <typename Item>
struct Collect {
  // Carried in userdata because a lambda passed as a C callback can't capture anything;
  // collectItem() signals through it.
  PulseConnection* connection;
  std::vector<Item> items;
};

// state has to start out null: that makes pa_proplist_iterate begin at the first key, and it
// returns null after the last.
Properties propertiesOf(const pa_proplist* list) {
  Properties properties;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    // Binary values have no text form; no identifier is stored that way.
    if (const char* value = pa_proplist_gets(list, key)) properties.emplace(key, value);
  }
  return properties;
}

// Recognises level meters, which read peaks rather than record sound. Either sign is enough: the
// "peaks" resampler, or a stream.monitor property of exactly "true". The method name and the
// property list may both be missing.
bool isPeakDetect(const pa_source_output_info& info) {
  if (info.resample_method && std::strcmp(info.resample_method, "peaks") == 0) return true;
  const char* monitor = info.proplist ? pa_proplist_gets(info.proplist, "stream.monitor") : nullptr;
  return monitor && std::strcmp(monitor, "true") == 0;
}

// libpulse calls back with eol 0 for each entry, then once with a positive eol at the end or a
// negative one on failure. Both nonzero cases must signal, or the waiter would sleep on after a
// failed query. The entry is converted right here because info is valid only during the callback.
template <typename Item, typename Info, typename Convert>
void collectItem(const Info* info, int eol, void* userdata, Convert convert) {
  auto* collect = static_cast<Collect<Item>*>(userdata);
  if (eol == 0 && info) collect->items.push_back(convert(*info));
  if (eol != 0) collect->connection->signal();
}

}  // namespace

// A source that isn't a sink's monitor has PA_INVALID_INDEX in monitor_of_sink. Only RUNNING
// counts as running; idle and suspended sources don't. The values fill DeviceState by position, so
// their order must match its members.
DeviceState stateOf(const pa_source_info& info) {
  return {info.index, info.monitor_of_sink != PA_INVALID_INDEX, info.state == PA_SOURCE_RUNNING};
}

// A sink is never a monitor itself, hence the fixed false.
DeviceState stateOf(const pa_sink_info& info) { return {info.index, false, info.state == PA_SINK_RUNNING}; }

std::vector<std::uint32_t> clientIndices(PulseConnection& connection) {
  Collect<std::uint32_t> collect{&connection, {}};
  connection.wait(pa_context_get_client_info_list(
                      connection.context(),
                      [](pa_context*, const pa_client_info* info, int eol, void* userdata) {
                        collectItem<std::uint32_t>(info, eol, userdata,
                                                   [](const pa_client_info& i) { return i.index; });
                      },
                      &collect),
                  "Couldn't list the sound server's clients");
  return collect.items;
}

// Client indices can go stale: a client listed by clientIndices() may have left before it is read
// here, so callers must handle an empty result.
std::optional<Properties> clientProperties(PulseConnection& connection, std::uint32_t client) {
  Collect<Properties> collect{&connection, {}};
  connection.wait(pa_context_get_client_info(
                      connection.context(), client,
                      [](pa_context*, const pa_client_info* info, int eol, void* userdata) {
                        collectItem<Properties>(info, eol, userdata,
                                                [](const pa_client_info& i) { return propertiesOf(i.proplist); });
                      },
                      &collect),
                  "Couldn't read a sound-server client");
  // A failed lookup delivers no entry, only a negative eol, so an empty list stands for no such
  // client.
  if (collect.items.empty()) return std::nullopt;
  return std::move(collect.items.front());
}

// Peak meters are kept in the list and marked, not dropped, so the caller decides whether they
// count. Corked streams are included too.
std::vector<RecordStream> recordStreams(PulseConnection& connection) {
  Collect<RecordStream> collect{&connection, {}};
  connection.wait(pa_context_get_source_output_info_list(
                      connection.context(),
                      [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
                        collectItem<RecordStream>(info, eol, userdata, [](const pa_source_output_info& i) {
                          return RecordStream{i.client, i.source, i.corked != 0, isPeakDetect(i)};
                        });
                      },
                      &collect),
                  "Couldn't list the sound server's record streams");
  return collect.items;
}

// Sink monitors are listed among the sources; their DeviceState marks them as such.
std::vector<DeviceState> sources(PulseConnection& connection) {
  Collect<DeviceState> collect{&connection, {}};
  connection.wait(pa_context_get_source_info_list(
                      connection.context(),
                      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                        collectItem<DeviceState>(info, eol, userdata,
                                                 [](const pa_source_info& i) { return stateOf(i); });
                      },
                      &collect),
                  "Couldn't list the sound server's sources");
  return collect.items;
}

std::vector<DeviceState> sinks(PulseConnection& connection) {
  Collect<DeviceState> collect{&connection, {}};
  connection.wait(pa_context_get_sink_info_list(
                      connection.context(),
                      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                        collectItem<DeviceState>(info, eol, userdata, [](const pa_sink_info& i) { return stateOf(i); });
                      },
                      &collect),
                  "Couldn't list the sound server's sinks");
  return collect.items;
}

// Reads one source without listing them all. The result is a snapshot, so the running state may
// have changed by the time it is used.
std::optional<DeviceState> source(PulseConnection& connection, std::uint32_t index) {
  Collect<DeviceState> collect{&connection, {}};
  connection.wait(pa_context_get_source_info_by_index(
                      connection.context(), index,
                      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                        collectItem<DeviceState>(info, eol, userdata,
                                                 [](const pa_source_info& i) { return stateOf(i); });
                      },
                      &collect),
                  "Couldn't read a sound-server source");
  if (collect.items.empty()) return std::nullopt;
  return collect.items.front();
}

// Sinks and sources are numbered separately, so a source's index must not be passed here: it could
// match an unrelated sink.
std::optional<DeviceState> sink(PulseConnection& connection, std::uint32_t index) {
  Collect<DeviceState> collect{&connection, {}};
  connection.wait(pa_context_get_sink_info_by_index(
                      connection.context(), index,
                      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                        collectItem<DeviceState>(info, eol, userdata, [](const pa_sink_info& i) { return stateOf(i); });
                      },
                      &collect),
                  "Couldn't read a sound-server sink");
  if (collect.items.empty()) return std::nullopt;
  return collect.items.front();
}

}  // namespace tolvex::pulse
