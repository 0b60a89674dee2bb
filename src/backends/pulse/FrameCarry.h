// SPDX-License-Identifier: MIT
#pragma once
// Cuts a byte stream into whole frames. The server hands over record data in
// chunks that should hold whole frames; should one ever split a frame, the
// partial tail waits here for the rest instead of being lost or misread.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvex::pulse {

class FrameCarry {
 public:
  // Calls emit(frames, frameCount) once with every whole frame available (the
  // tail kept from the last call first), when there is at least one.
  template <typename Emit>
  void feed(const std::uint8_t* bytes, std::size_t count, std::size_t frameBytes, Emit&& emit) {
    if (frameBytes == 0) return;
    if (!carry_.empty()) {
      joined_.assign(carry_.begin(), carry_.end());
      joined_.insert(joined_.end(), bytes, bytes + count);
      bytes = joined_.data();
      count = joined_.size();
    }
    const std::size_t frames = count / frameBytes;
    carry_.assign(bytes + frames * frameBytes, bytes + count);
    if (frames > 0) emit(bytes, frames);
  }

  void clear() { carry_.clear(); }
  std::size_t pendingBytes() const { return carry_.size(); }

 private:
  std::vector<std::uint8_t> carry_;
  std::vector<std::uint8_t> joined_;
};

}  // namespace tolvex::pulse
