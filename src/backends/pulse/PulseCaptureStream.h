// SPDX-License-Identifier: MIT
#pragma once
// One system-audio capture stream: a record stream on a sink's monitor.
// See PulseSystemAudioCapture.h for the threads involved. Started on the
// default sink, it follows the default: the switch to a new record stream
// happens on the loop thread, driven by the server's events.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backends/pulse/FrameCarry.h"
#include "backends/pulse/PulseConnection.h"
#include "backends/pulse/ServerEventFanout.h"
#include "platform/SystemAudioCapture.h"
#include "services/runloop/AsioQueue.h"

namespace tolvex::pulse {

class PulseCaptureStream final : public CaptureStream {
 public:
  // Gives the live connection to record on; throws ServiceError.
  using ConnectionSource = std::function<std::shared_ptr<PulseConnection>()>;

  PulseCaptureStream(ConnectionSource connectionSource, std::string sinkName, const StreamConfiguration& configuration,
                     std::weak_ptr<StreamDelegate> delegate, std::shared_ptr<SerialQueue> notices,
                     std::shared_ptr<ServerEventFanout> events);
  ~PulseCaptureStream() override;
  PulseCaptureStream(const PulseCaptureStream&) = delete;
  PulseCaptureStream& operator=(const PulseCaptureStream&) = delete;

  void addStreamOutput(std::weak_ptr<StreamOutput> output, SampleBufferType type, TaskQueue& queue) override;
  void startCapture(CaptureCompletion completion) override;
  void stopCapture(CaptureCompletion completion) override;

  // The source the stream records from while capturing (empty otherwise).
  std::string recordingSourceName();

 private:
  void startLocked();
  void freeStreamLocked();  // and the loop lock

  // Following the default sink; loop thread (or loop lock held).
  void checkDefaultSink();
  void onDefaultSink(const std::string& name);
  void onNextSink(const pa_sink_info* info);
  void switchToPending();
  void dropPending();
  void cancelQueries();
  void reportDeath(std::string text);

  static void onState(pa_stream* stream, void* self);
  static void onPendingState(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  void deliver(const std::uint8_t* bytes, std::size_t count);

  const ConnectionSource connectionSource_;
  const std::string sinkName_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<StreamDelegate> delegate_;
  const std::shared_ptr<SerialQueue> notices_;
  const std::shared_ptr<ServerEventFanout> events_;

  std::mutex control_;  // one control call at a time
  std::shared_ptr<PulseConnection> connection_;

  // Loop lock (and control_ to write, but for the switch to another sink,
  // which the loop thread makes under the loop lock alone).
  pa_stream* stream_ = nullptr;
  pa_threaded_mainloop* streamLoop_ = nullptr;
  bool live_ = false;  // capturing and not being stopped by us
  std::weak_ptr<StreamOutput> output_;
  TaskQueue* outputQueue_ = nullptr;
  AudioFormat format_{};
  FrameCarry carry_;

  // Following the default sink (loop lock).
  bool followsDefault_ = false;  // started on the default sink
  std::uint64_t listenerKey_ = 0;
  pa_sample_spec spec_{};
  pa_channel_map map_{};
  pa_buffer_attr attr_{};
  std::string sinkNow_;             // the sink stream_ records
  pa_stream* pending_ = nullptr;    // the next sink's stream, until ready
  std::string pendingSink_;
  std::string pendingDescription_;
  pa_operation* serverQuery_ = nullptr;
  pa_operation* sinkQuery_ = nullptr;
  std::optional<std::string> deathText_;  // stream_ died; set while a successor is sought
};

}  // namespace tolvex::pulse
