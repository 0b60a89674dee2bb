// SPDX-License-Identifier: MIT
#pragma once
// A microphone that behaves like a device the test controls: it reports the
// format the test sets, refuses to start when told to, delivers blocks of any
// size on its own thread only while started, and announces changes on the
// queue the observer chose. Like a real input, stop() returns only when no
// block is in flight.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/MicrophoneInput.h"

namespace tolvex::test {

class FakeMicrophone final : public MicrophoneInput {
 public:
  FakeMicrophone();
  ~FakeMicrophone() override;
  FakeMicrophone(const FakeMicrophone&) = delete;
  FakeMicrophone& operator=(const FakeMicrophone&) = delete;

  // --- scripting (any thread) ---
  void setInputFormat(const AudioFormat& format);
  // The next start() calls throw ServiceError(message) until cleared.
  void failStarts(std::optional<std::string> message);
  // Queues a block of frames in the started format for the input's thread;
  // sample(frame, channel) gives its values. Dropped (like a device with
  // nobody listening) unless the input runs when its thread gets to it.
  void deliver(std::uint32_t frames, const std::function<float(std::uint32_t, std::uint32_t)>& sample,
               std::optional<std::int64_t> captureTimeNs = std::nullopt, std::int64_t missingFramesBefore = 0);
  // Waits until the input's thread has handled everything queued so far.
  void drain();
  // Announces a change to every live observer, on its queue.
  void announceChange();

  // --- inspection ---
  bool running() const;
  // The format of the running flow.
  std::optional<AudioFormat> startedFormat() const;
  std::size_t liveObservers() const;
  // Every start and stop in order: "start", "start-failed", "stop".
  std::vector<std::string> calls() const;
  // Blocks handed over (not dropped) and the thread they ran on.
  std::size_t blocksDelivered() const;
  std::thread::id inputThreadId() const { return thread_.get_id(); }

  // --- MicrophoneInput ---
  AudioFormat currentFormat() override;
  void start(const AudioFormat& format, BlockHandler onBlock) override;
  void stop() override;
  std::unique_ptr<Registration> observeChanges(TaskQueue& queue, std::function<void()> onChange) override;

 private:
  struct Observer {
    TaskQueue* queue = nullptr;
    std::function<void()> onChange;
    std::atomic<bool> alive{true};
  };
  class ObserverRegistration;

  void loop();
  void waitIdle(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  AudioFormat inputFormat_ = AudioFormat::float32(48000.0, 1);
  std::optional<std::string> startFailure_;
  std::optional<AudioFormat> format_;  // set while running
  BlockHandler onBlock_;
  std::vector<std::string> calls_;
  std::deque<std::function<void()>> pending_;  // work for the input's thread
  bool busy_ = false;                          // the thread is handling an item
  bool quitting_ = false;
  std::size_t delivered_ = 0;
  std::vector<std::shared_ptr<Observer>> observers_;
  std::thread thread_;
};

}  // namespace tolvex::test
