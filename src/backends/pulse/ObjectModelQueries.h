#pragma once
// Blocking reads of the sound server's clients, record streams and devices for
// the audio object model. Each is lock -> operation -> wait on a
// PulseConnection: call with its lock held, never on its loop thread. Errors
// are ServiceError with pa_strerror's text.
#include <cstdint>
#include <optional>
#include <vector>

#include "backends/pulse/ClientIdentity.h"
#include "backends/pulse/PulseConnection.h"

namespace tolvex::pulse {

// A record stream, as far as "is this client capturing input" needs it.
struct RecordStream {
  std::uint32_t client = PA_INVALID_INDEX;
  std::uint32_t source = PA_INVALID_INDEX;
  bool corked = false;
  // A level meter (a PA_STREAM_PEAK_DETECT stream, as mixers and settings
  // panels open). Other clients cannot see that flag itself; what they see:
  // PulseAudio reports "peaks" as the stream's resample method whenever the
  // meter's rate differs from the source's, and meters ask for a low rate
  // (pavucontrol 144 Hz); a meter at the source's own rate shows "copy" and
  // looks like any recorder. PipeWire's pulse server sets "stream.monitor" =
  // "true" on such streams.
  bool peakDetect = false;
};

struct DeviceState {
  std::uint32_t index = PA_INVALID_INDEX;
  bool isMonitor = false;  // sources only: a sink's monitor
  bool running = false;
};

std::vector<std::uint32_t> clientIndices(PulseConnection& connection);
// The client's properties, or nothing when there is no such client.
std::optional<Properties> clientProperties(PulseConnection& connection, std::uint32_t client);
std::vector<RecordStream> recordStreams(PulseConnection& connection);
std::vector<DeviceState> sources(PulseConnection& connection);
std::vector<DeviceState> sinks(PulseConnection& connection);
// One device, or nothing when there is no such device.
std::optional<DeviceState> source(PulseConnection& connection, std::uint32_t index);
std::optional<DeviceState> sink(PulseConnection& connection, std::uint32_t index);

DeviceState stateOf(const pa_source_info& info);
DeviceState stateOf(const pa_sink_info& info);

}  // namespace tolvex::pulse
