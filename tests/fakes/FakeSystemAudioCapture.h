// SPDX-License-Identifier: MIT
#pragma once
// A system-audio capture service the test controls: what it lists, which of
// its calls fail and with what text, when a start completes, what each stream
// delivers and when it dies. Completions and deaths arrive on the service's
// own thread; sample buffers are posted to the queue the output was added
// with, and only while the stream captures, like the real service.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SystemAudioCapture.h"
#include "services/runloop/AsioQueue.h"

namespace tolvex::test {

// A sample buffer holding float samples, one plane per channel, copied into
// the caller's buffer in whatever float32 or int16 layout it asks for. Every
// field can be set to make a broken buffer.
class FakeSampleBuffer final : public SampleBuffer {
 public:
  // A valid buffer in format (its stream description) with frames frames.
  static FakeSampleBuffer make(const AudioFormat& format, std::uint32_t frames,
                               const std::function<float(std::uint32_t, std::uint32_t)>& sample);

  bool valid = true;
  std::optional<StreamDescription> description;
  std::int64_t samples = 0;
  std::optional<int> copyStatus;  // forces this status from the copy
  std::vector<std::vector<float>> planes;

  bool isValid() const override { return valid; }
  std::optional<StreamDescription> streamDescription() const override { return description; }
  std::int64_t numSamples() const override { return samples; }
  int copyPCMDataInto(std::int64_t frameOffset, std::int64_t frames, AudioBuffer& buffer) const override;
};

// What one stream was made with and what it is doing.
class FakeStream {
 public:
  ContentFilter filter() const;
  StreamConfiguration configuration() const;
  bool capturing() const;
  bool outputAdded() const;
  std::optional<SampleBufferType> outputType() const;
  bool handleAlive() const;  // the tap still owns the stream
  int startCalls() const;
  int stopCalls() const;

  // Posts buffer to the output's queue if the stream captures; false when dropped.
  bool deliver(const FakeSampleBuffer& buffer, SampleBufferType type = SampleBufferType::Audio);
  // The stream stops by itself with message, reported on the service thread.
  void die(const std::string& message);

 private:
  friend class FakeSystemAudioCapture;
  class Handle;
  FakeStream(SerialQueue& serviceQueue, ContentFilter filter, StreamConfiguration configuration,
             std::weak_ptr<StreamDelegate> delegate);

  SerialQueue& serviceQueue_;
  mutable std::mutex mutex_;
  ContentFilter filter_;
  StreamConfiguration configuration_;
  std::weak_ptr<StreamDelegate> delegate_;
  std::weak_ptr<StreamOutput> output_;
  std::optional<SampleBufferType> outputType_;
  TaskQueue* outputQueue_ = nullptr;
  bool capturing_ = false;
  bool handleAlive_ = true;
  int startCalls_ = 0;
  int stopCalls_ = 0;
};

class FakeSystemAudioCapture final : public SystemAudioCapture {
 public:
  FakeSystemAudioCapture();
  ~FakeSystemAudioCapture() override;

  // --- scripting ---
  void setDisplays(std::vector<Display> displays);
  void failContentQuery(std::optional<std::string> message);
  void failAddOutput(std::optional<std::string> message);
  void failStart(std::optional<std::string> message);
  void failStop(std::optional<std::string> message);
  // While held, start completions wait until releaseStarts().
  void holdStarts();
  void releaseStarts();
  // Waits until the service thread has done everything asked of it so far.
  void drain();

  // --- inspection ---
  int contentQueries() const;
  int startsWaiting() const;
  std::vector<std::shared_ptr<FakeStream>> streams() const;
  std::shared_ptr<FakeStream> lastStream() const;

  // --- SystemAudioCapture ---
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ContentCompletion completion) override;
  std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            std::weak_ptr<StreamDelegate> delegate) override;

 private:
  friend class FakeStream::Handle;
  void startStream(const std::shared_ptr<FakeStream>& stream, CaptureCompletion completion);

  mutable std::mutex mutex_;
  std::vector<Display> displays_{{"speakers", "Speakers"}};
  std::optional<std::string> contentError_;
  std::optional<std::string> addOutputError_;
  std::optional<std::string> startError_;
  std::optional<std::string> stopError_;
  bool holding_ = false;
  std::vector<std::function<void()>> heldStarts_;
  int contentQueries_ = 0;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  SerialQueue serviceQueue_{"fake.capture-service"};
};

}  // namespace tolvex::test
