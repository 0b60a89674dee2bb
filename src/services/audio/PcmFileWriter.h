// SPDX-License-Identifier: MIT
#pragma once
// The writer behind AudioFileWriter for both containers: a header, then
// interleaved samples appended with one write(2) per buffer at a tracked
// offset (a failed write is overwritten by the next one, so the file never
// holds a partial frame between whole ones), then the sizes patched on close.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "services/audio/AudioFile.h"
#include "services/audio/CafFormat.h"
#include "services/audio/PosixFile.h"

namespace tolvex {

class PcmFileWriter final : public AudioFileWriter {
 public:
  PcmFileWriter(Container container, const std::filesystem::path& path, const AudioFormat& storedFormat,
                const AudioFormat& processingFormat);
  ~PcmFileWriter() override;

  const AudioFormat& storedFormat() const override { return stored_; }
  const AudioFormat& processingFormat() const override { return processing_; }
  void write(const AudioBuffer& buffer) override;
  std::int64_t framesWritten() const override { return frames_; }
  void writeTiming(const ChannelTiming& timing) override;
  void close() override;

 private:
  void writeSizes();
  // Keeps each channel's largest |sample| and where it first occurs.
  void trackPeaks(const AudioBuffer& buffer, std::int64_t firstFrame);

  Container container_;
  AudioFormat stored_;
  AudioFormat processing_;
  PosixFile file_;
  std::int64_t dataStart_ = 0;
  std::int64_t dataSizeOffset_ = 0;  // CAF only
  std::int64_t timingOffset_ = 0;    // CAF only
  // CAF files stored as float from float keep a record of their peaks, so that
  // a merge need not read them twice.
  bool keepsPeaks_ = false;
  std::vector<caf::ChannelPeak> peaks_;
  std::int64_t dataBytes_ = 0;
  std::int64_t frames_ = 0;
  std::vector<std::byte> scratch_;  // encoded samples, reused between writes
};

}  // namespace tolvex
