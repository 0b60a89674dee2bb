// SPDX-License-Identifier: MIT
#pragma once
// A system-audio source the test controls: what it lists, which of its calls
// fail and with what text, when a start returns, what each capture delivers
// and when it dies. Blocks and deaths are posted to the capture's queue, and
// only while it captures, like the real source.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SystemAudioSource.h"

namespace tolvex::test {

// What one capture was started with and what it is doing.
class FakeCapture {
 public:
  std::optional<std::string> outputId() const;
  AudioFormat format() const;
  bool capturing() const;
  bool handleAlive() const;  // the tap still owns the capture
  int stopCalls() const;

  // Posts a block of frames in format to the capture's queue if it captures;
  // false when dropped. sample(frame, channel) gives its values.
  bool deliver(const AudioFormat& format, std::uint32_t frames,
               const std::function<float(std::uint32_t, std::uint32_t)>& sample,
               std::optional<std::int64_t> captureTimeNs = std::nullopt, std::int64_t missingFramesBefore = 0,
               StreamBreak breakBefore = StreamBreak::None);
  // The capture ends by itself with reason, posted to its queue.
  void die(const std::string& reason);

 private:
  friend class FakeSystemAudioSource;
  class Handle;

  mutable std::mutex mutex_;
  std::optional<std::string> outputId_;
  AudioFormat format_{};
  TaskQueue* queue_ = nullptr;
  BlockHandler onBlock_;
  SystemAudioSource::DeathHandler onDeath_;
  bool capturing_ = false;
  bool handleAlive_ = true;
  int stopCalls_ = 0;
};

class FakeSystemAudioSource final : public SystemAudioSource {
 public:
  FakeSystemAudioSource() = default;
  ~FakeSystemAudioSource() override;

  // --- scripting ---
  void setOutputs(std::vector<AudioOutput> outputs);
  void failOutputs(std::optional<std::string> message);
  void failStart(std::optional<std::string> message);
  // While held, start() waits until releaseStarts().
  void holdStarts();
  void releaseStarts();

  // --- inspection ---
  int outputQueries() const;
  int startsWaiting() const;
  std::vector<std::shared_ptr<FakeCapture>> captures() const;
  std::shared_ptr<FakeCapture> lastCapture() const;

  // --- SystemAudioSource ---
  std::vector<AudioOutput> outputs() override;
  std::unique_ptr<SystemAudioCapture> start(const std::optional<std::string>& outputId, const AudioFormat& format,
                                            TaskQueue& queue, BlockHandler onBlock, DeathHandler onDeath) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<AudioOutput> outputs_{{"speakers", "Speakers"}};
  std::optional<std::string> outputsError_;
  std::optional<std::string> startError_;
  bool holding_ = false;
  int waiting_ = 0;
  int outputQueries_ = 0;
  std::vector<std::shared_ptr<FakeCapture>> captures_;
};

}  // namespace tolvex::test
