#pragma once
// One system-audio capture stream: a record stream on a sink's monitor.
// See PulseSystemAudioCapture.h for the threads involved.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/pulse/FrameCarry.h"
#include "backends/pulse/PulseConnection.h"
#include "platform/SystemAudioCapture.h"
#include "services/runloop/AsioQueue.h"

namespace tolvex::pulse {

class PulseCaptureStream final : public CaptureStream {
 public:
  // Gives the live connection to record on; throws ServiceError.
  using ConnectionSource = std::function<std::shared_ptr<PulseConnection>()>;

  PulseCaptureStream(ConnectionSource connectionSource, std::string sinkName, const StreamConfiguration& configuration,
                     std::weak_ptr<StreamDelegate> delegate, std::shared_ptr<SerialQueue> notices);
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

  static void onState(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  void deliver(const std::uint8_t* bytes, std::size_t count);

  const ConnectionSource connectionSource_;
  const std::string sinkName_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<StreamDelegate> delegate_;
  const std::shared_ptr<SerialQueue> notices_;

  std::mutex control_;  // one control call at a time
  std::shared_ptr<PulseConnection> connection_;

  // Loop lock (and control_ to write).
  pa_stream* stream_ = nullptr;
  pa_threaded_mainloop* streamLoop_ = nullptr;
  bool live_ = false;  // capturing and not being stopped by us
  std::weak_ptr<StreamOutput> output_;
  TaskQueue* outputQueue_ = nullptr;
  AudioFormat format_{};
  FrameCarry carry_;
};

}  // namespace tolvex::pulse
