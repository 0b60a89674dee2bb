// SPDX-License-Identifier: MIT
#pragma once
// The microphone on the sound server: the server's default source (never a
// sink's monitor), recorded as 32-bit float at the source's own rate and
// channel count in fragments of 40 ms, handed over in blocks of about 20 ms.
//
// Threads (beyond the MicrophoneInput contract):
// - Control calls hold control_ for their whole run, then the link's loop
//   lock while they touch pulse objects.
// - Blocks, stream and server events run on the link's loop thread with its
//   lock held; they never take control_. streamMutex_ (after the loop lock)
//   guards the stream and the link it lives on; the notice state lives in
//   Notices under its own leaf mutex.
// - The connection and its reconnection belong to the SoundServer. While it
//   is lost no change is announced; one is announced when a usable input is
//   back, or when the grace period ends first.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backends/pulse/SoundServer.h"
#include "platform/MicrophoneInput.h"

struct pa_operation;

namespace tolvex::pulse {

class RecordStream;

class PulseMicrophone final : public MicrophoneInput, private SoundServer::Client {
 public:
  explicit PulseMicrophone(std::shared_ptr<SoundServer> server);
  ~PulseMicrophone() override;
  PulseMicrophone(const PulseMicrophone&) = delete;
  PulseMicrophone& operator=(const PulseMicrophone&) = delete;

  AudioFormat currentFormat() override;
  void start(const AudioFormat& format, BlockHandler onBlock) override;
  void stop() override;
  std::unique_ptr<Registration> observeChanges(TaskQueue& queue, std::function<void()> onChange) override;

  // The source the stream records from while running (empty when stopped).
  std::string recordingSourceName();

  // The default input as last seen.
  struct InputState {
    std::string sourceName;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    bool usable = false;
    bool operator==(const InputState&) const = default;
  };

 private:
  struct Notices;
  class ObserverRegistration;

  // SoundServer::Client: loop thread of link (back: maintenance thread), its lock held.
  void serverEvent(PulseConnection& link, std::uint32_t facility, std::uint32_t type, std::uint32_t index) override;
  void lost(PulseConnection& link) override;
  void back(const std::shared_ptr<PulseConnection>& link) override;

  // Loop lock of link held.
  void startCheck(PulseConnection& link);
  void finishCheck(PulseConnection& link);
  void releaseCheckOps();
  void freeStream();  // streamMutex_ held

  const std::shared_ptr<SoundServer> server_;
  const std::shared_ptr<Notices> notices_;

  std::mutex control_;
  std::string sourceName_;  // the device currentFormat() found; control_

  std::mutex streamMutex_;
  std::shared_ptr<PulseConnection> streamLink_;
  std::unique_ptr<RecordStream> stream_;
  BlockHandler onBlock_;

  // The input check after server events; under the checking link's loop lock.
  PulseConnection* checkLink_ = nullptr;
  bool checkInFlight_ = false;
  bool checkAgain_ = false;
  InputState checking_;
  // The queries of the check in flight, kept so that a microphone going away
  // can cancel them: their callbacks refer to this object.
  pa_operation* serverQuery_ = nullptr;
  pa_operation* sourceQuery_ = nullptr;
};

}  // namespace tolvex::pulse
