// SPDX-License-Identifier: MIT
#pragma once
// Blocking reads of the sound server's devices, shared by the backends. Each
// is lock -> operation -> wait on a PulseConnection: call with its lock held,
// never on its loop thread. Errors are ServiceError with pa_strerror's text.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "backends/pulse/PulseConnection.h"

struct pa_source_info;
struct pa_sink_info;

namespace tolvex::pulse {

// What we need to know of a source or a sink.
struct DeviceFacts {
  std::uint32_t index = std::numeric_limits<std::uint32_t>::max();  // PA_INVALID_INDEX: none
  std::string name;
  std::string description;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  // Sources: whether this is a sink's monitor (never a microphone).
  bool isMonitor = false;
  // Sinks: the name of the sink's monitor source.
  std::string monitorSourceName;

  bool operator==(const DeviceFacts&) const = default;
};

// The source of that name, or nothing when the server has none by that name.
std::optional<DeviceFacts> sourceByName(PulseConnection& connection, const std::string& name);

// The sink of that name, or nothing when the server has none by that name.
std::optional<DeviceFacts> sinkByName(PulseConnection& connection, const std::string& name);

// Every sink, the server's default sink first.
std::vector<DeviceFacts> sinksDefaultFirst(PulseConnection& connection);

// The default source when there is one and it is not a monitor; otherwise nothing.
std::optional<DeviceFacts> defaultMicrophone(PulseConnection& connection);

// A default device's name as the server reports it, or empty when it names
// none. pipewire-pulse names a placeholder ("@DEFAULT_SINK@",
// "@DEFAULT_SOURCE@") while it has no default: no device has that name.
std::string defaultDeviceName(const char* reported);

// Fills facts from libpulse's info structures (also for use in callbacks).
DeviceFacts factsOf(const pa_source_info& info);
DeviceFacts factsOf(const pa_sink_info& info);

}  // namespace tolvex::pulse
