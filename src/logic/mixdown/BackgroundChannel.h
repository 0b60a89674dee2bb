// SPDX-License-Identifier: MIT
#pragma once
// One channel file's share of the merge on a thread of its own: its clock
// (rate and timing record), its peak, then its resampled blocks placed on the
// recording's timeline, handed to the merging thread through two
// reusable block slots. The merge does the other channel on its own thread at
// the same time; memory stays bounded because the worker waits whenever both
// slots are full.
//
// Errors are raised where the merge asks for the result, so the merge reports
// them in the same order as if it did everything itself.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "logic/mixdown/TimelinePlan.h"
#include "services/audio/AudioBuffer.h"

namespace tolvex {

class BackgroundChannel {
 public:
  // Starts the worker: opens the file, then its peak, then a MonoResampler at
  // targetRate delivering blocks of blockFrames once place() has been called.
  BackgroundChannel(std::filesystem::path path, double targetRate, std::uint32_t blockFrames);
  // Stops the worker wherever it is and waits for it.
  ~BackgroundChannel();
  BackgroundChannel(const BackgroundChannel&) = delete;
  BackgroundChannel& operator=(const BackgroundChannel&) = delete;

  // The file's rate and timing record, once it is open; nothing when opening
  // it failed (peak() then rethrows the failure).
  std::optional<ChannelClock> clock();
  // Where the resampled stream goes on the timeline; the stream waits for it.
  // Without it, the stream starts at frame 0 at the file's own rate once
  // waitUntilStreaming() or next() is called.
  void place(const ChannelPlacement& placement);
  // The file's peak (AudioMerger::peak); rethrows its failure.
  float peak();
  // Waits until the resampler exists; rethrows a failure to create it.
  void waitUntilStreaming();
  // The next resampled block, as MonoResampler::next; nullptr at the end.
  // The block stays valid until the next call. Rethrows a failure.
  const AudioBuffer* next();

 private:
  struct Slot {
    std::unique_ptr<AudioBuffer> block;
    bool full = false;
  };

  void run();
  // Waits for a free slot; nullptr when the worker is told to stop.
  Slot* freeSlot();
  void fail(std::exception_ptr error);
  void placeByDefault();  // with lock_ held

  const std::filesystem::path path_;
  const double targetRate_;
  const std::uint32_t blockFrames_;

  std::mutex lock_;
  std::condition_variable changed_;
  bool opened_ = false;
  std::optional<ChannelClock> clock_;
  std::optional<ChannelPlacement> placement_;
  bool measured_ = false;
  bool streaming_ = false;
  bool ended_ = false;
  bool failed_ = false;
  bool stopping_ = false;
  float peak_ = 0.0f;
  std::exception_ptr error_;
  static constexpr std::size_t kSlots = 2;
  Slot slots_[kSlots];
  std::size_t produce_ = 0;  // the slot the worker fills next
  std::size_t consume_ = 0;  // the slot the merge reads next
  Slot* held_ = nullptr;     // the slot the merge is reading now

  std::thread worker_;  // last: starts after everything above exists
};

}  // namespace tolvex
