// SPDX-License-Identifier: MIT
#pragma once
// An audio input that behaves like a device the test controls: it reports the
// format the test sets, refuses to start when told to, delivers blocks of any
// size on its own tap thread only while a tap is installed and the engine runs,
// and announces configuration changes on the queue the observer chose. Like a
// real engine, removeTap() and stop() return only when no block is in flight.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/InputEngine.h"

namespace tolvex::test {

class FakeInputEngine final : public InputEngine {
 public:
  FakeInputEngine();
  ~FakeInputEngine() override;
  FakeInputEngine(const FakeInputEngine&) = delete;
  FakeInputEngine& operator=(const FakeInputEngine&) = delete;

  // --- scripting (any thread) ---
  void setInputFormat(const AudioFormat& format);
  // The next start() calls throw ServiceError(message) until cleared.
  void failStarts(std::optional<std::string> message);
  // Queues a block of frames in the installed tap's format for the tap thread;
  // sample(frame, channel) gives its values. Dropped (like a device with
  // nobody listening) unless a tap is installed and the engine runs when the
  // tap thread gets to it.
  void deliver(std::uint32_t frames, const std::function<float(std::uint32_t, std::uint32_t)>& sample);
  // Waits until the tap thread has handled everything queued so far.
  void drain();
  // Announces a configuration change to every live observer, on its queue.
  void announceConfigurationChange();

  // --- inspection ---
  bool running() const;
  bool tapInstalled() const;
  std::optional<AudioFormat> tapFormat() const;
  std::uint32_t requestedBufferSize() const;
  std::size_t liveObservers() const;
  // Every control call in order: "install", "remove", "prepare", "start",
  // "start-failed", "stop", "reset".
  std::vector<std::string> calls() const;
  // Blocks handed to the tap (not dropped) and the thread they ran on.
  std::size_t blocksDelivered() const;
  std::thread::id tapThreadId() const { return tapThread_.get_id(); }

  // --- InputEngine ---
  AudioFormat inputFormat() override;
  void installTap(std::uint32_t bufferSizeFrames, const AudioFormat& format, TapBlock block) override;
  void removeTap() override;
  void prepare() override;
  void start() override;
  void stop() override;
  void reset() override;
  std::unique_ptr<Registration> observeConfigurationChange(TaskQueue& queue, std::function<void()> onChange) override;

 private:
  struct Observer {
    TaskQueue* queue = nullptr;
    std::function<void()> onChange;
    std::atomic<bool> alive{true};
  };
  class ObserverRegistration;

  void tapLoop();
  void waitIdle(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  AudioFormat inputFormat_ = AudioFormat::float32(48000.0, 1);
  std::optional<std::string> startFailure_;
  bool running_ = false;
  std::optional<AudioFormat> tapFormat_;
  std::uint32_t requestedBufferSize_ = 0;
  TapBlock tap_;
  std::vector<std::string> calls_;
  std::deque<std::function<void()>> pending_;  // work for the tap thread
  bool busy_ = false;                          // the tap thread is handling an item
  bool quitting_ = false;
  std::size_t delivered_ = 0;
  std::vector<std::shared_ptr<Observer>> observers_;
  std::thread tapThread_;
};

}  // namespace tolvex::test
