/*
 * Answers audio property queries from a scripted table in memory, so a test can play an audio
 * system without any devices. The scripting calls fill a map keyed by object, selector and scope,
 * and the size query and the read look entries up there and turn them into a status, a byte count
 * and bytes. The two answers are scripted separately, so they can be made to disagree. Listener
 * registrations sit in their own list, which notify() walks to post callbacks; changing a property
 * fires nothing by itself.
 */
#include "fakes/FakeObjectModel.h"

#include <algorithm>
#include <cstring>

namespace tolvex::test {

namespace {

constexpr AudioPropertyScope kGlobal = fourCharCode("glob");
constexpr AudioPropertyScope kInput = fourCharCode("inpt");

// The size a size query reports when none is announced: three identifiers give 3 *
// sizeof(AudioObjectID). A string counts as one PropertyString slot whatever its length, even when
// it is nullopt, because a read hands over an object and not characters.
std::uint32_t trueSize(const FakeObjectModel::Value& value) {
  struct Visitor {
    std::uint32_t operator()(const std::vector<AudioObjectID>& ids) const {
      return static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
    }
    std::uint32_t operator()(std::uint32_t) const { return sizeof(std::uint32_t); }
    std::uint32_t operator()(const std::optional<std::string>&) const { return sizeof(PropertyString); }
    std::uint32_t operator()(const FakeObjectModel::SizeOnly& size) const { return size.bytes; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

FakeObjectModel::Property& FakeObjectModel::set(AudioObjectID object, AudioPropertySelector selector,
                                                AudioPropertyScope scope, Value value) {
  Property& property = properties_[{object, selector, scope}];
  // Starting from a fresh Property drops the failure statuses, size overrides and read hook of an
  // earlier script. The read count lives in reads_ and carries on.
  property = Property{};
  property.value = std::move(value);
  // Map entries do not move when others are added, so the reference holds until this property is
  // removed.
  return property;
}

FakeObjectModel::Property* FakeObjectModel::find(AudioObjectID object, AudioPropertySelector selector,
                                                 AudioPropertyScope scope) {
  auto it = properties_.find({object, selector, scope});
  return it == properties_.end() ? nullptr : &it->second;
}

void FakeObjectModel::remove(AudioObjectID object, AudioPropertySelector selector, AudioPropertyScope scope) {
  properties_.erase({object, selector, scope});
}

void FakeObjectModel::setProcessList(AudioObjectID system, std::vector<AudioObjectID> processes) {
  set(system, fourCharCode("prs#"), kGlobal, std::move(processes));
}

void FakeObjectModel::setProcess(AudioObjectID process, std::uint32_t runningInput,
                                 std::optional<std::string> bundleId) {
  set(process, fourCharCode("piri"), kGlobal, runningInput);
  set(process, fourCharCode("pbid"), kGlobal, std::move(bundleId));
}

void FakeObjectModel::setDeviceList(AudioObjectID system, std::vector<AudioObjectID> devices) {
  set(system, fourCharCode("dev#"), kGlobal, std::move(devices));
}

// The stream list is stored as a bare size, so its size query works while a read of it ends in
// illegalOperation.
void FakeObjectModel::setDevice(AudioObjectID device, std::uint32_t inputStreamBytes,
                                std::uint32_t runningSomewhere) {
  set(device, fourCharCode("stm#"), kInput, SizeOnly{inputStreamBytes});
  set(device, fourCharCode("gone"), kGlobal, runningSomewhere);
}

// The key has no scope, so the failure covers registrations in every scope. Listeners recorded
// earlier stay registered and still fire.
void FakeObjectModel::failListener(AudioObjectID object, AudioPropertySelector selector, Status status) {
  listenerFailures_[{object, selector}] = status;
}

void FakeObjectModel::notify(AudioObjectID object, AudioPropertySelector selector) {
  for (const auto& registration : registrations_) {
    if (registration.object != object || registration.address.selector != selector) continue;
    // The task carries its own copies because registrations_ may have grown and moved by the time
    // it runs. The span points into the task, so a listener must not keep it after returning.
    registration.queue->post([listener = registration.listener, address = registration.address] {
      listener(std::span<const AudioPropertyAddress>(&address, 1));
    });
  }
}

int FakeObjectModel::listenerCount(AudioObjectID object, AudioPropertySelector selector) const {
  return static_cast<int>(std::count_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
    return r.object == object && r.address.selector == selector;
  }));
}

int FakeObjectModel::readCount(AudioObjectID object, AudioPropertySelector selector, AudioPropertyScope scope) const {
  auto it = reads_.find({object, selector, scope});
  return it == reads_.end() ? 0 : it->second;
}

Status FakeObjectModel::propertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                         std::uint32_t& size) {
  const Property* property = find(object, address.selector, address.scope);
  if (!property) return audio_status::unknownProperty;
  // A failing size query leaves the caller's size untouched.
  if (property->sizeStatus != audio_status::ok) return property->sizeStatus;
  size = property->announcedSize.value_or(trueSize(property->value));
  return audio_status::ok;
}

Status FakeObjectModel::propertyData(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& size,
                                     void* data) {
  // Counted before the lookup, so failed reads and reads of a missing property count too.
  ++reads_[{object, address.selector, address.scope}];
  const Property* property = find(object, address.selector, address.scope);
  if (!property) return audio_status::unknownProperty;
  if (property->onRead) {
    auto hook = property->onRead;  // the hook may rescript this very property
    hook();
    // Looked up again because the hook may have removed the property, which would leave the old
    // pointer dangling. Statuses and limits are read after this, so the hook can change the
    // outcome of the read in progress.
    property = find(object, address.selector, address.scope);
    if (!property) return audio_status::unknownProperty;
  }
  if (property->readStatus != audio_status::ok) return property->readStatus;
  const std::uint32_t limit = std::min(size, property->writtenLimit.value_or(size));

  if (const auto* ids = std::get_if<std::vector<AudioObjectID>>(&property->value)) {
    // Only whole identifiers are written: with three in the list and room for two and a half, two
    // are copied and size becomes 2 * sizeof(AudioObjectID).
    const std::size_t count = std::min<std::size_t>(ids->size(), limit / sizeof(AudioObjectID));
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (count > 0) std::memcpy(data, ids->data(), count * sizeof(AudioObjectID));
    size = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
    return audio_status::ok;
  }
  if (const auto* flag = std::get_if<std::uint32_t>(&property->value)) {
    // Unlike a list, a flag or a string is never cut short: too little room fails the read and
    // writes nothing.
    if (limit < sizeof(std::uint32_t)) return audio_status::badPropertySize;
    std::memcpy(data, flag, sizeof(std::uint32_t));
    size = sizeof(std::uint32_t);
    return audio_status::ok;
  }
  if (const auto* text = std::get_if<std::optional<std::string>>(&property->value)) {
    if (limit < sizeof(PropertyString)) return audio_status::badPropertySize;
    auto& slot = *static_cast<PropertyString*>(data);
    // This assigns and does not construct, so data must already point to a live PropertyString.
    // The caller's slot then owns its own copy of the text.
    slot = *text ? std::make_unique<const std::string>(**text) : nullptr;
    size = sizeof(PropertyString);
    return audio_status::ok;
  }
  return audio_status::illegalOperation;
}

Status FakeObjectModel::addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                            std::shared_ptr<TaskQueue> queue, PropertyListener listener) {
  // A scripted failure returns before anything is recorded, so notify() will not reach this
  // listener.
  if (auto failure = listenerFailures_.find({object, address.selector}); failure != listenerFailures_.end()) {
    return failure->second;
  }
  registrations_.push_back({object, address, std::move(queue), std::move(listener)});
  return audio_status::ok;
}

}  // namespace tolvex::test
