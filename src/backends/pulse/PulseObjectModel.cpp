/*
 * Presents the sound server's clients, sources and sinks as numbered audio objects whose
 * properties can be read and listened to. A read decodes the object id, checks selector and scope,
 * then asks the server afresh through guarded(), which reconnects first when needed. Server events
 * take the other way: onServerEvent() turns them into object ids, onDeviceState() drops reports
 * that change nothing, and notify() posts the listeners' callbacks to their own queues. The
 * calling side and the server thread share the listeners and last known device states under
 * mutex_, which is only taken after the connection's lock, never before it.
 */
#include "backends/pulse/PulseObjectModel.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "backends/pulse/ClientIdentity.h"
#include "backends/pulse/ObjectModelQueries.h"
#include "backends/pulse/PulseConnection.h"
#include "services/ServiceError.h"

namespace tolvex::pulse {

namespace {

using namespace std::chrono_literals;

// Only kProcessList, kDevices and kRunningSomewhere can be listened to; kRunningInput and
// kBundleId can just be read.
constexpr AudioPropertySelector kProcessList = fourCharCode("prs#");
constexpr AudioPropertySelector kDevices = fourCharCode("dev#");
constexpr AudioPropertySelector kRunningInput = fourCharCode("piri");
constexpr AudioPropertySelector kBundleId = fourCharCode("pbid");
// Answers a size but no data: the size alone tells whether a device has a stream in the asked
// scope.
constexpr AudioPropertySelector kStreams = fourCharCode("stm#");
constexpr AudioPropertySelector kRunningSomewhere = fourCharCode("gone");
constexpr AudioPropertyScope kGlobal = fourCharCode("glob");
constexpr AudioPropertyScope kInput = fourCharCode("inpt");
constexpr AudioPropertyScope kOutput = fourCharCode("outp");

constexpr auto kConnectTimeout = 2s;
// Counted from the start of an attempt, so one that runs into the 2 s timeout has already used the
// interval up.
constexpr auto kReconnectInterval = 1s;

enum class Kind { system, client, source, sink, unknown };

// index is the server's own index within the kind; it stays 0 for the system object and for ids
// that fit no range.
struct ObjectRef {
  Kind kind = Kind::unknown;
  std::uint32_t index = 0;
};

// The quotient picks the range and the remainder is the server index, so kSourceObjectBase + 3
// gives {source, 3}. This works only while each base is a multiple of kObjectRangeSize. The system
// object is tested first because its id stands outside this scheme.
ObjectRef decode(AudioObjectID object) {
  if (object == kSystemObject) return {Kind::system, 0};
  const std::uint32_t offset = object % kObjectRangeSize;
  switch (object / kObjectRangeSize) {
    case kClientObjectBase / kObjectRangeSize: return {Kind::client, offset};
    case kSourceObjectBase / kObjectRangeSize: return {Kind::source, offset};
    case kSinkObjectBase / kObjectRangeSize: return {Kind::sink, offset};
    default: return {};
  }
}

// The inverse of decode(). An index as large as the range would run into a neighbouring kind's
// ids, so it gets no id, and the callers leave such an object out.
std::optional<AudioObjectID> encode(AudioObjectID base, std::uint32_t index) {
  if (index >= kObjectRangeSize) return std::nullopt;
  return base + index;
}

std::vector<AudioObjectID> clientObjects(PulseConnection& connection) {
  std::vector<AudioObjectID> ids;
  for (const auto index : clientIndices(connection)) {
    if (auto id = encode(kClientObjectBase, index)) ids.push_back(*id);
  }
  return ids;
}

// Sources come before sinks, monitors included. Source 2 and sink 2 stay distinct because each
// index is added to its own base.
std::vector<AudioObjectID> deviceObjects(PulseConnection& connection) {
  std::vector<AudioObjectID> ids;
  for (const auto& device : sources(connection)) {
    if (auto id = encode(kSourceObjectBase, device.index)) ids.push_back(*id);
  }
  for (const auto& device : sinks(connection)) {
    if (auto id = encode(kSinkObjectBase, device.index)) ids.push_back(*id);
  }
  return ids;
}

// size holds the buffer's bytes on entry and the bytes written on return. The list may have grown
// since the caller asked for its size, so what doesn't fit is dropped without an error: with
// 4-byte ids, three ids and a size of 10 give two ids and a size of 8.
Status writeList(const std::vector<AudioObjectID>& ids, std::uint32_t& size, void* data) {
  const std::size_t count = std::min<std::size_t>(ids.size(), size / sizeof(AudioObjectID));
  if (count > 0) std::memcpy(data, ids.data(), count * sizeof(AudioObjectID));
  size = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
  return audio_status::ok;
}

// Unlike a list, a flag can't be cut short: a buffer under four bytes is refused and left
// untouched, and a larger one has size reduced to four.
Status writeFlag(bool flag, std::uint32_t& size, void* data) {
  if (size < sizeof(std::uint32_t)) return audio_status::badPropertySize;
  const std::uint32_t value = flag ? 1 : 0;
  std::memcpy(data, &value, sizeof value);
  size = sizeof value;
  return audio_status::ok;
}

// One and the same stream must meet all the conditions: a client with a corked stream on a
// microphone and an uncorked one on a monitor does not capture.
bool capturesInput(PulseConnection& connection, std::uint32_t client) {
  const auto streams = recordStreams(connection);
  const bool candidate = std::any_of(streams.begin(), streams.end(), [client](const RecordStream& stream) {
    return stream.client == client && !stream.corked && !stream.peakDetect;
  });
  if (!candidate) return false;  // spares the source list in the common case
  const auto devices = sources(connection);
  auto isMicrophone = [&devices](std::uint32_t source) {
    return std::any_of(devices.begin(), devices.end(),
                       [source](const DeviceState& device) { return device.index == source && !device.isMonitor; });
  };
  return std::any_of(streams.begin(), streams.end(), [&](const RecordStream& stream) {
    return stream.client == client && !stream.corked && !stream.peakDetect && isMicrophone(stream.source);
  });
}

// For device references only: whatever is not a source is looked up as a sink. Empty when the
// server has no such device.
std::optional<DeviceState> device(PulseConnection& connection, const ObjectRef& ref) {
  return ref.kind == Kind::source ? source(connection, ref.index) : sink(connection, ref.index);
}

// Byte size of a device's stream list in scope: one stream, or none.
std::optional<std::uint32_t> streamBytes(const ObjectRef& ref, const DeviceState& state, AudioPropertyScope scope) {
  // A monitor is a source that carries a sink's output, so it has no stream in the input scope.
  const bool input = ref.kind == Kind::source && !state.isMonitor;
  const bool output = ref.kind == Kind::sink;
  if (scope == kInput) return input ? 4u : 0u;
  if (scope == kOutput) return output ? 4u : 0u;
  // The global scope doesn't tell directions apart, so a monitor has 4 bytes here and 0 under
  // kInput.
  if (scope == kGlobal) return 4u;
  return std::nullopt;
}

}  // namespace

// An unreachable server doesn't make construction fail: connect() keeps the error text, and later
// calls try again.
PulseObjectModel::PulseObjectModel(std::string appName, std::string appId)
    : appName_(std::move(appName)), appId_(std::move(appId)) {
  connect();
}

PulseObjectModel::~PulseObjectModel() {
  // Stops the server thread first: nothing calls back into a half-destroyed model.
  connection_.reset();
}

// Empty after a successful connect. Returned as a copy, since the text can be replaced once mutex_
// is released.
std::string PulseObjectModel::connectionError() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return connectionError_;
}

// Reports failure by leaving connection_ empty and the reason in connectionError_. The old
// connection is destroyed before the new one is made, so events from two connections never mix.
void PulseObjectModel::connect() {
  lastAttempt_ = std::chrono::steady_clock::now();
  connection_.reset();
  try {
    auto connection = std::make_unique<PulseConnection>(appName_, appId_, kConnectTimeout);
    {
      PulseConnection::Lock lock(*connection);
      // Events may arrive before connection_ is set below, so the callback carries the pointer
      // itself and onServerEvent() never reads connection_.
      PulseConnection* raw = connection.get();
      connection->subscribe(
          static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                              PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK),
          [this, raw](pa_subscription_event_type_t type, std::uint32_t index) {
            onServerEvent(raw, static_cast<unsigned>(type), index);
          });
    }
    connection_ = std::move(connection);
    std::lock_guard<std::mutex> guard(mutex_);
    connectionError_.clear();
    // What was known belongs to the old connection. -1 equals neither 0 nor 1, so the first report
    // for each watched device counts as a change.
    for (auto& [device, state] : deviceStates_) state = -1;
  } catch (const ServiceError& error) {
    connection_.reset();
    std::lock_guard<std::mutex> guard(mutex_);
    connectionError_ = error.what();
  }
}

// True when a ready connection exists on return. A lost one is noticed here, on the next call, and
// replaced unless the last attempt is under a second old.
bool PulseObjectModel::ensureConnected() {
  if (connection_) {
    // This lock must end with the block: connect() below destroys the connection it belongs to.
    PulseConnection::Lock lock(*connection_);
    if (connection_->isReady()) return true;
    std::lock_guard<std::mutex> guard(mutex_);
    connectionError_ = "The sound server went away: " + connection_->lastErrorText();
  }
  if (std::chrono::steady_clock::now() - lastAttempt_ < kReconnectInterval) return false;
  connect();
  if (!connection_) return false;
  // Everything may differ on the new connection: let every listener look.
  notify(0, 0);
  return true;
}

// Each server query made for a caller goes through here. A missing connection and a ServiceError
// thrown halfway both become notRunning, so read should write its results only once its queries
// have succeeded.
template <typename Read>
Status PulseObjectModel::guarded(Read read) {
  if (!ensureConnected()) return audio_status::notRunning;
  try {
    PulseConnection::Lock lock(*connection_);
    return read(*connection_);
  } catch (const ServiceError&) {
    return audio_status::notRunning;
  }
}

// size is set only on success. The answer is a snapshot: a list can change before propertyData()
// is called for it.
Status PulseObjectModel::propertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                          std::uint32_t& size) {
  const ObjectRef ref = decode(object);
  const auto selector = address.selector;
  switch (ref.kind) {
    case Kind::system:
      if (address.scope != kGlobal) return audio_status::unknownProperty;
      if (selector == kProcessList) {
        return guarded([&](PulseConnection& c) {
          size = static_cast<std::uint32_t>(clientObjects(c).size() * sizeof(AudioObjectID));
          return audio_status::ok;
        });
      }
      if (selector == kDevices) {
        return guarded([&](PulseConnection& c) {
          size = static_cast<std::uint32_t>(deviceObjects(c).size() * sizeof(AudioObjectID));
          return audio_status::ok;
        });
      }
      return audio_status::unknownProperty;
    case Kind::client:
      if (address.scope != kGlobal) return audio_status::unknownProperty;
      // Fixed sizes are answered without asking the server, so they succeed even while it is away
      // or when the client has already left.
      if (selector == kRunningInput) return size = sizeof(std::uint32_t), audio_status::ok;
      if (selector == kBundleId) return size = sizeof(PropertyString), audio_status::ok;
      return audio_status::unknownProperty;
    case Kind::source:
    case Kind::sink:
      if (selector == kRunningSomewhere && address.scope == kGlobal) {
        return size = sizeof(std::uint32_t), audio_status::ok;
      }
      if (selector == kStreams) {
        return guarded([&](PulseConnection& c) {
          // The device is looked up before the scope is judged, so a device that has gone gives
          // badObject whatever the scope.
          const auto state = device(c, ref);
          if (!state) return audio_status::badObject;
          const auto bytes = streamBytes(ref, *state, address.scope);
          if (!bytes) return audio_status::unknownProperty;
          size = *bytes;
          return audio_status::ok;
        });
      }
      return audio_status::unknownProperty;
    case Kind::unknown:
      break;
  }
  return audio_status::badObject;
}

// On failure size and data stay as they were; sizes too small for a single value are refused
// before the server is asked.
Status PulseObjectModel::propertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                      std::uint32_t& size, void* data) {
  const ObjectRef ref = decode(object);
  const auto selector = address.selector;
  switch (ref.kind) {
    case Kind::system:
      if (address.scope != kGlobal) return audio_status::unknownProperty;
      if (selector == kProcessList) {
        return guarded([&](PulseConnection& c) { return writeList(clientObjects(c), size, data); });
      }
      if (selector == kDevices) {
        return guarded([&](PulseConnection& c) { return writeList(deviceObjects(c), size, data); });
      }
      return audio_status::unknownProperty;
    case Kind::client:
      if (address.scope != kGlobal) return audio_status::unknownProperty;
      if (selector == kRunningInput) {
        if (size < sizeof(std::uint32_t)) return audio_status::badPropertySize;
        // A client that has left has no streams, so this gives 0 with ok, where kBundleId gives
        // badObject.
        return guarded([&](PulseConnection& c) { return writeFlag(capturesInput(c, ref.index), size, data); });
      }
      if (selector == kBundleId) {
        // data must point to a live PropertyString, because the result is assigned to it rather
        // than copied in as bytes. A client without an identifier gives null with ok.
        if (size < sizeof(PropertyString)) return audio_status::badPropertySize;
        std::optional<Properties> properties;
        const Status status = guarded([&](PulseConnection& c) {
          properties = clientProperties(c, ref.index);
          return properties ? audio_status::ok : audio_status::badObject;
        });
        if (status != audio_status::ok) return status;
        // Off the server's lock: this may read /proc.
        auto id = clientIdentity(*properties);
        *static_cast<PropertyString*>(data) = id ? std::make_unique<const std::string>(std::move(*id)) : nullptr;
        size = sizeof(PropertyString);
        return audio_status::ok;
      }
      return audio_status::unknownProperty;
    case Kind::source:
    case Kind::sink:
      if (selector == kRunningSomewhere && address.scope == kGlobal) {
        if (size < sizeof(std::uint32_t)) return audio_status::badPropertySize;
        return guarded([&](PulseConnection& c) {
          const auto state = device(c, ref);
          if (!state) return audio_status::badObject;
          return writeFlag(state->running, size, data);
        });
      }
      // The stream list's size is all anyone reads of it.
      if (selector == kStreams) return audio_status::illegalOperation;
      return audio_status::unknownProperty;
    case Kind::unknown:
      break;
  }
  return audio_status::badObject;
}

// A listener is stored only if the server could be reached, and for a device only if it exists;
// otherwise the status is returned and nothing is registered.
Status PulseObjectModel::addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                             std::shared_ptr<TaskQueue> queue, PropertyListener listener) {
  const ObjectRef ref = decode(object);
  if (ref.kind == Kind::unknown) return audio_status::badObject;
  if (address.scope != kGlobal) return audio_status::unknownProperty;
  const bool systemList =
      ref.kind == Kind::system && (address.selector == kProcessList || address.selector == kDevices);
  const bool deviceFlag =
      (ref.kind == Kind::source || ref.kind == Kind::sink) && address.selector == kRunningSomewhere;
  if (!systemList && !deviceFlag) return audio_status::unknownProperty;

  // Stays -1 for the system lists, which keep no state to compare with.
  int initial = -1;
  const Status status = guarded([&](PulseConnection& c) {
    if (!deviceFlag) return audio_status::ok;
    const auto state = device(c, ref);
    if (!state) return audio_status::badObject;
    initial = state->running ? 1 : 0;
    return audio_status::ok;
  });
  if (status != audio_status::ok) return status;

  std::lock_guard<std::mutex> guard(mutex_);
  // emplace leaves an existing entry alone, so a second listener on a device doesn't overwrite the
  // state its events are compared with.
  if (deviceFlag) deviceStates_.emplace(object, initial);
  listeners_.push_back({object, address, std::move(queue), std::move(listener)});
  return audio_status::ok;
}

void PulseObjectModel::onServerEvent(PulseConnection* connection, unsigned facilityAndType, std::uint32_t index) {
  const unsigned facility = facilityAndType & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const unsigned type = facilityAndType & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  const bool comesOrGoes = type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE;

  // Any record-stream event can change a client's kRunningInput, which has no listener of its own,
  // so it is told as a change of the process list. A client's own changes matter only when it
  // comes or goes.
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT || (facility == PA_SUBSCRIPTION_EVENT_CLIENT && comesOrGoes)) {
    notify(kSystemObject, kProcessList);
    return;
  }
  const bool isSource = facility == PA_SUBSCRIPTION_EVENT_SOURCE;
  if (!isSource && facility != PA_SUBSCRIPTION_EVENT_SINK) return;
  if (comesOrGoes) notify(kSystemObject, kDevices);

  const auto object = encode(isSource ? kSourceObjectBase : kSinkObjectBase, index);
  if (!object) return;
  {
    // Devices without a listener stop here, which spares a query for each of their volume changes.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!deviceStates_.count(*object)) return;
  }
  // A removed device can't be queried any more, so it counts as stopped: listeners hear of it if
  // it was running or unknown, not if it was already idle.
  if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
    onDeviceState(*object, false);
    return;
  }
  // On the server thread: ask without waiting; the answer comes back here.
  pa_operation* op = nullptr;
  if (isSource) {
    op = pa_context_get_source_info_by_index(
        connection->context(), index,
        [](pa_context*, const pa_source_info* info, int eol, void* self) {
          // The callback also runs with eol set and no info, at the end of the answer or on an
          // error; the known state is then kept.
          if (eol == 0 && info) {
            static_cast<PulseObjectModel*>(self)->onDeviceState(kSourceObjectBase + info->index,
                                                                info->state == PA_SOURCE_RUNNING);
          }
        },
        this);
  } else {
    op = pa_context_get_sink_info_by_index(
        connection->context(), index,
        [](pa_context*, const pa_sink_info* info, int eol, void* self) {
          if (eol == 0 && info) {
            static_cast<PulseObjectModel*>(self)->onDeviceState(kSinkObjectBase + info->index,
                                                                info->state == PA_SINK_RUNNING);
          }
        },
        this);
  }
  // Gives up only this reference; the query goes on and its callback still runs.
  if (op) pa_operation_unref(op);
}

// Passes on real changes only: with 0 stored, the reports running, running, idle give two notices,
// for the first and the last.
void PulseObjectModel::onDeviceState(AudioObjectID device, bool running) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = deviceStates_.find(device);
    if (it == deviceStates_.end()) return;
    const int now = running ? 1 : 0;
    if (it->second == now) return;  // a volume or port change, not a state change
    it->second = now;
  }
  // Outside the block above because notify() locks mutex_ itself, and a std::mutex can't be locked
  // twice by one thread.
  notify(device, kRunningSomewhere);
}

// Object 0 stands for every listener, whatever its selector; otherwise both object and selector
// must match.
void PulseObjectModel::notify(AudioObjectID object, AudioPropertySelector selector) {
  std::vector<std::pair<std::shared_ptr<TaskQueue>, std::function<void()>>> due;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& listener : listeners_) {
      if (object != 0 && (listener.object != object || listener.address.selector != selector)) continue;
      // The task owns copies of the callback and address, as it may run after listeners_ has
      // changed. The span points into the task, so a listener must not keep it after returning.
      due.emplace_back(listener.queue, [callback = listener.callback, address = listener.address] {
        callback(std::span<const AudioPropertyAddress>(&address, 1));
      });
    }
  }
  // Posted with mutex_ released, so no queue's code runs under it.
  for (auto& [queue, task] : due) queue->post(std::move(task));
}

}  // namespace tolvex::pulse
