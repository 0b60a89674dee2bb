#pragma once
// A scriptable audio object model. Each property (object, selector, scope) holds
// a value of one kind (an identifier list, a 32-bit flag, a string, or a bare
// byte size) and can be told to fail its size query or its read, to announce a
// different size, or to write fewer bytes than asked. Listeners are recorded
// and fired by notify(), which posts them on the queue they were registered
// with, as the real model does. Not thread-safe: drive it from one thread.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/AudioObjectModel.h"

namespace tolvex::test {

class FakeObjectModel final : public AudioObjectModel {
 public:
  struct SizeOnly {
    std::uint32_t bytes = 0;
  };
  using Value = std::variant<std::vector<AudioObjectID>, std::uint32_t, std::optional<std::string>, SizeOnly>;

  struct Property {
    Value value;
    Status sizeStatus = audio_status::ok;
    Status readStatus = audio_status::ok;
    std::optional<std::uint32_t> announcedSize;  // the size query's answer instead of the true size
    std::optional<std::uint32_t> writtenLimit;   // at most this many bytes written by a read
    std::function<void()> onRead;                // runs at the start of each read, e.g. to fire a listener mid-scan
  };

  struct Registration {
    AudioObjectID object;
    AudioPropertyAddress address;
    std::shared_ptr<TaskQueue> queue;
    PropertyListener listener;
  };

  // Sets (or replaces) a property and returns it for further scripting.
  Property& set(AudioObjectID object, AudioPropertySelector selector, AudioPropertyScope scope, Value value);
  // The property, or nullptr when none was set.
  Property* find(AudioObjectID object, AudioPropertySelector selector, AudioPropertyScope scope);
  void remove(AudioObjectID object, AudioPropertySelector selector, AudioPropertyScope scope);

  // Scenario helpers, all in the global scope unless named otherwise.
  void setProcessList(AudioObjectID system, std::vector<AudioObjectID> processes);
  // A process object with its input flag and its identifier (nullopt: the
  // identifier reads as a null string).
  void setProcess(AudioObjectID process, std::uint32_t runningInput, std::optional<std::string> bundleId);
  void setDeviceList(AudioObjectID system, std::vector<AudioObjectID> devices);
  // A device with inputStreamBytes in its input-scope stream list and its running flag.
  void setDevice(AudioObjectID device, std::uint32_t inputStreamBytes, std::uint32_t runningSomewhere);

  // Registrations of (object, selector) answer status instead of succeeding.
  void failListener(AudioObjectID object, AudioPropertySelector selector, Status status);
  // Posts every listener registered for (object, selector) on its queue.
  void notify(AudioObjectID object, AudioPropertySelector selector);

  const std::vector<Registration>& registrations() const { return registrations_; }
  // Successful registrations for (object, selector).
  int listenerCount(AudioObjectID object, AudioPropertySelector selector) const;
  // How many reads (not size queries) this property had.
  int readCount(AudioObjectID object, AudioPropertySelector selector, AudioPropertyScope scope) const;

  Status propertyDataSize(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& size) override;
  Status propertyData(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& size,
                      void* data) override;
  Status addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                             std::shared_ptr<TaskQueue> queue, PropertyListener listener) override;

 private:
  using Key = std::tuple<AudioObjectID, AudioPropertySelector, AudioPropertyScope>;
  std::map<Key, Property> properties_;
  std::map<Key, int> reads_;
  std::map<std::pair<AudioObjectID, AudioPropertySelector>, Status> listenerFailures_;
  std::vector<Registration> registrations_;
};

}  // namespace tolvex::test
