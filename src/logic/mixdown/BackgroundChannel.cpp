// SPDX-License-Identifier: MIT
#include "logic/mixdown/BackgroundChannel.h"

#include <pthread.h>

#include <string>

#include "logic/RecorderError.h"
#include "logic/mixdown/AudioMerger.h"
#include "logic/mixdown/MonoResampler.h"

namespace tolvex {

// A worker thread opens the file, measures its peak, waits for a placement and then fills the
// slots in turn, while the calling thread collects each result through a blocking getter. Both
// sides share the flags, results and slot indices under lock_ and signal every change through
// changed_. A caller that wants its own placement must call place() before waitUntilStreaming() or
// next(), which otherwise settle on the default.
BackgroundChannel::BackgroundChannel(std::filesystem::path path, double targetRate, std::uint32_t blockFrames)
    : path_(std::move(path)), targetRate_(targetRate), blockFrames_(blockFrames) {
  for (auto& slot : slots_) {
    slot.block = AudioBuffer::make(AudioFormat::float32(targetRate_, 1), blockFrames_);
    if (!slot.block) throw RecorderError("Couldn't allocate a conversion buffer.");
  }
  worker_ = std::thread([this] {
    // Named after the file's tail ("…-system.caf"), for profilers and ps.
    const std::string name = path_.filename().string();
    // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones:
    // "meeting-system.caf" has 18, so the first 3 are dropped, leaving "ting-system.caf".
    pthread_setname_np(pthread_self(), name.substr(name.size() > 15 ? name.size() - 15 : 0).c_str());
    run();
  });
}

BackgroundChannel::~BackgroundChannel() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The worker looks at stopping_ only while waiting for a placement or a slot, so this can last
  // as long as a peak measurement or one block.
  worker_.join();
}

void BackgroundChannel::fail(std::exception_ptr error) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    error_ = std::move(error);
    failed_ = true;
  }
  changed_.notify_all();
}

BackgroundChannel::Slot* BackgroundChannel::freeSlot() {
  std::unique_lock<std::mutex> guard(lock_);
  // Stopping wins even when a slot is free. The slot can be used after the lock is released
  // because only the worker moves produce_.
  changed_.wait(guard, [this] { return stopping_ || !slots_[produce_].full; });
  return stopping_ ? nullptr : &slots_[produce_];
}

void BackgroundChannel::run() {
  try {
    std::unique_ptr<AudioFileReader> file = AudioFileReader::open(path_);
    {
      std::lock_guard<std::mutex> guard(lock_);
      clock_ = ChannelClock{file->processingFormat().sampleRate, file->timing()};
      opened_ = true;
    }
    changed_.notify_all();

    const float loudest = AudioMerger::peak(path_);
    {
      std::lock_guard<std::mutex> guard(lock_);
      peak_ = loudest;
      measured_ = true;
    }
    changed_.notify_all();

    ChannelPlacement placement;
    {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [this] { return stopping_ || placement_.has_value(); });
      if (stopping_) return;
      // Copied once: a place() call after this point no longer affects the stream.
      placement = *placement_;
    }
    MonoResampler resampler(std::move(file), path_.filename().string(), targetRate_, placement);
    {
      std::lock_guard<std::mutex> guard(lock_);
      streaming_ = true;
    }
    changed_.notify_all();

    for (;;) {
      Slot* slot = freeSlot();
      if (!slot) return;
      // The slot is the worker's alone until it is marked full.
      if (!resampler.nextInto(*slot->block)) break;
      {
        std::lock_guard<std::mutex> guard(lock_);
        slot->full = true;
        produce_ = (produce_ + 1) % kSlots;
      }
      changed_.notify_all();
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The slot obtained for this last attempt stays unmarked, so next() never delivers it.
      ended_ = true;
    }
    changed_.notify_all();
  } catch (...) {
    fail(std::current_exception());
  }
}

std::optional<ChannelClock> BackgroundChannel::clock() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return opened_ || failed_; });
  return clock_;
}

void BackgroundChannel::place(const ChannelPlacement& placement) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    placement_ = placement;
  }
  changed_.notify_all();
}

float BackgroundChannel::peak() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return measured_ || failed_; });
  // Tests measured_ rather than failed_, so a later streaming failure doesn't hide a peak already
  // known.
  if (!measured_) std::rethrow_exception(error_);
  return peak_;
}

void BackgroundChannel::waitUntilStreaming() {
  std::unique_lock<std::mutex> guard(lock_);
  // Must come before the wait: without a placement the worker and this thread would wait for each
  // other forever.
  placeByDefault();
  changed_.wait(guard, [this] { return streaming_ || failed_; });
  if (!streaming_) std::rethrow_exception(error_);
}

void BackgroundChannel::placeByDefault() {
  if (placement_) return;
  placement_ = ChannelPlacement{};
  changed_.notify_all();
}

const AudioBuffer* BackgroundChannel::next() {
  std::unique_lock<std::mutex> guard(lock_);
  placeByDefault();
  if (held_) {
    // Only now may the worker overwrite the block handed out last time: with slot 0 held, this
    // frees 0 and moves on to slot 1.
    held_->full = false;
    held_ = nullptr;
    consume_ = (consume_ + 1) % kSlots;
    changed_.notify_all();
  }
  // Blocks made before an end or a failure are delivered first.
  changed_.wait(guard, [this] { return slots_[consume_].full || ended_ || failed_; });
  if (slots_[consume_].full) {
    held_ = &slots_[consume_];
    return held_->block.get();
  }
  if (failed_) std::rethrow_exception(error_);
  // Further calls end here again, since ended_ stays set and no slot fills.
  return nullptr;
}

}  // namespace tolvex
