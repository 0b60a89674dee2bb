#pragma once
// The audio object model on the sound server (PulseAudio, or PipeWire's pulse
// server).
//
// Objects: the system object (1); one process object per server client; one
// device object per source and per sink. Their identifiers live in disjoint
// ranges (client, source and sink indices plus a base each), so a client and
// a device with the same server index never meet; an index too large for its
// range is left out of the lists.
//
// Properties:
//   system 'prs#'  the clients;  'dev#'  the sources, then the sinks
//   process 'piri' 1 while the client has an uncorked record stream on a
//                  source that is not a monitor and is not a volume meter
//                  (see RecordStream::peakDetect); 'pbid' its identifier
//                  (ClientIdentity.h), null when it has none
//   device 'stm#'  size only: 4 for one stream; input scope: sources that are
//                  not monitors; output scope: sinks; global scope: both
//          'gone'  1 while the device's state is RUNNING
// Listeners:
//   system 'prs#'  clients coming and going, and record streams coming, going
//                  or (un)corking: a client's input state has no event of its
//                  own on this server, and its clients often stay connected
//                  between calls
//   system 'dev#'  sources and sinks coming and going
//   device 'gone'  the device's RUNNING state changing, or the device going
// Every read asks the server afresh (a few round trips on a local socket).
//
// The connection: made when the model is made. When it fails, or the server
// goes away later, reads answer notRunning and the next read tries to
// reconnect (at most once a second); after a reconnection every listener is
// told, since anything may have changed, and listeners keep working.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/AudioObjectModel.h"

namespace tolvex::pulse {

class PulseConnection;

inline constexpr AudioObjectID kClientObjectBase = 0x1000'0000;
inline constexpr AudioObjectID kSourceObjectBase = 0x2000'0000;
inline constexpr AudioObjectID kSinkObjectBase = 0x3000'0000;
inline constexpr AudioObjectID kObjectRangeSize = 0x1000'0000;
inline constexpr AudioObjectID kSystemObject = 1;

class PulseObjectModel final : public AudioObjectModel {
 public:
  PulseObjectModel(std::string appName, std::string appId);
  ~PulseObjectModel() override;
  PulseObjectModel(const PulseObjectModel&) = delete;
  PulseObjectModel& operator=(const PulseObjectModel&) = delete;

  Status propertyDataSize(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& size) override;
  Status propertyData(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& size,
                      void* data) override;
  Status addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                             std::shared_ptr<TaskQueue> queue, PropertyListener listener) override;

  // pa_strerror's text for the last failed connection attempt; empty while connected.
  std::string connectionError() const;

 private:
  struct Listener {
    AudioObjectID object;
    AudioPropertyAddress address;
    std::shared_ptr<TaskQueue> queue;
    PropertyListener callback;
  };

  bool ensureConnected();
  void connect();
  // On the server thread, with its lock held.
  void onServerEvent(PulseConnection* connection, unsigned facilityAndType, std::uint32_t index);
  void onDeviceState(AudioObjectID device, bool running);
  // Posts the listeners that match; all of them when object is 0.
  void notify(AudioObjectID object, AudioPropertySelector selector);
  template <typename Read>
  Status guarded(Read read);

  std::string appName_;
  std::string appId_;
  std::unique_ptr<PulseConnection> connection_;
  std::chrono::steady_clock::time_point lastAttempt_{};
  mutable std::mutex mutex_;  // guards what the server thread also touches: below
  std::string connectionError_;
  std::vector<Listener> listeners_;
  std::map<AudioObjectID, int> deviceStates_;  // watched devices: -1 unknown, 0 idle, 1 running
};

}  // namespace tolvex::pulse
