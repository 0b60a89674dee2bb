// SPDX-License-Identifier: MIT
#pragma once
// The microphone on the sound server: the server's default source (never a
// sink's monitor), recorded as 32-bit float at the source's own rate and
// channel count, handed to the tap non-interleaved.
//
// Threads (beyond the InputEngine contract):
// - Control calls hold connectionMutex_ for their whole run, then the
//   connection's loop lock while they touch pulse objects.
// - Tap blocks, stream and server events run on the connection's loop thread
//   with its lock held; they never take connectionMutex_, so a control call
//   waiting on the loop can never deadlock with them.
// - stateMutex_ guards what both sides share (the input last reported, the
//   observers); it is a leaf: nothing is called while holding it but posts.
// - A small maintenance queue reconnects after the server went away, with
//   backoff, while someone observes configuration changes; when a usable
//   input is back it announces a configuration change.
//
// A configuration change is announced once per change: when the default
// source differs from the one inputFormat() last reported (another device,
// other rate or channels, gone, or a monitor), when our stream is moved or
// killed, or when the connection is lost. The next inputFormat() re-arms it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/pulse/FrameCarry.h"
#include "backends/pulse/PulseConnection.h"
#include "platform/InputEngine.h"
#include "services/runloop/AsioQueue.h"

namespace tolvex::pulse {

class PulseInputEngine final : public InputEngine {
 public:
  struct Options {
    std::string appName = "tolvex-capture";
    std::string appId = "dev.tolvex.capture";
    std::string server;  // empty: the default server
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(3);
    std::chrono::milliseconds firstRetry = std::chrono::milliseconds(250);
    std::chrono::milliseconds longestRetry = std::chrono::seconds(4);
  };

  PulseInputEngine();
  explicit PulseInputEngine(Options options);
  ~PulseInputEngine() override;
  PulseInputEngine(const PulseInputEngine&) = delete;
  PulseInputEngine& operator=(const PulseInputEngine&) = delete;

  AudioFormat inputFormat() override;
  void installTap(std::uint32_t bufferSizeFrames, const AudioFormat& format, TapBlock block) override;
  void removeTap() override;
  void prepare() override;
  void start() override;
  void stop() override;
  void reset() override;
  std::unique_ptr<Registration> observeConfigurationChange(TaskQueue& queue, std::function<void()> onChange) override;

  // The source the stream records from while running (empty when stopped).
  std::string recordingSourceName();

 private:
  struct Observer;
  class ObserverRegistration;

  // The default input as last seen.
  struct InputState {
    std::string sourceName;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    bool usable = false;
    bool operator==(const InputState&) const = default;
  };

  // connectionMutex_ held.
  bool ensureConnectedLocked();
  void connectLocked();
  void dropConnectionLocked();
  void freeStreamLocked();  // and the loop lock
  InputState readInputLocked();

  // Loop thread.
  static void onStreamState(pa_stream* stream, void* self);
  static void onStreamMoved(pa_stream* stream, void* self);
  static void onStreamRead(pa_stream* stream, std::size_t bytes, void* self);
  void deliver(const std::uint8_t* bytes, std::size_t count);
  void onServerEvent(pa_context* context, pa_subscription_event_type_t type);
  void startCheck(pa_context* context);
  static void onCheckServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onCheckSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* self);
  void finishCheck(pa_context* context);
  void onConnectionLost();

  // Any thread.
  void announceChange();
  bool anyObserver();
  void scheduleReconnect(std::chrono::milliseconds delay);
  void reconnectAttempt(std::chrono::milliseconds delay);

  const Options options_;

  std::mutex connectionMutex_;
  std::unique_ptr<PulseConnection> connection_;
  std::string lastConnectError_;
  std::string sourceName_;  // the device inputFormat() found

  // Loop lock (and connectionMutex_ to write).
  pa_stream* stream_ = nullptr;
  pa_threaded_mainloop* streamLoop_ = nullptr;  // the loop stream_ lives on
  bool streamLive_ = false;  // connected and not being stopped by us
  std::string streamSource_;
  AudioFormat tapFormat_{};
  TapBlock block_;
  std::unique_ptr<AudioBuffer> scratch_;  // frames gathered for the next block
  std::vector<float*> planes_;            // where the next frames go in scratch_
  FrameCarry carry_;

  // Loop thread only (reset when a connection is made).
  bool checkInFlight_ = false;
  bool checkAgain_ = false;
  InputState checking_;

  std::mutex stateMutex_;
  InputState reported_;
  bool armed_ = false;
  bool reconnecting_ = false;
  bool closing_ = false;
  std::vector<std::shared_ptr<Observer>> observers_;

  std::unique_ptr<SerialQueue> maintenance_;
};

}  // namespace tolvex::pulse
