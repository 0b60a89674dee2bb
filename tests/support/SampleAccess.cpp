// SPDX-License-Identifier: MIT
#include "support/SampleAccess.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tolvex::test {

namespace {

// Converts between an AudioBuffer's raw bytes and plain doubles, one sample at a time. Reading and
// writing share one address calculation, then switch on the sample type, with the same
// power-of-two scale for integers in both directions. Buffer filling rests on the single-sample
// store, and the block writer on buffer filling. Frame and channel indices are not checked here,
// so callers must stay inside the buffer.
std::byte* samplePointer(AudioBuffer& buffer, std::uint32_t frame, std::uint32_t channel) {
  const AudioFormat& f = buffer.format();
  const std::size_t width = f.bytesPerSample();
  // In interleaved 16-bit stereo, frame 3 of channel 1 starts at byte (3 * 2 + 1) * 2 = 14 of
  // plane 0; in planar form it starts at byte 6 of plane 1.
  if (f.interleaved) return buffer.plane(0) + (static_cast<std::size_t>(frame) * f.channels + channel) * width;
  return buffer.plane(channel) + static_cast<std::size_t>(frame) * width;
}

}  // namespace

double sampleAt(const AudioBuffer& buffer, std::uint32_t frame, std::uint32_t channel) {
  const std::byte* p = samplePointer(const_cast<AudioBuffer&>(buffer), frame, channel);
  switch (buffer.format().sampleType) {
    case SampleType::Int16: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return v / 32768.0;
    }
    case SampleType::Int24: {
      std::int32_t v =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                    static_cast<std::uint32_t>(p[2]) << 16);
      // Bit 23 is the sign, but the three bytes fill only the low part of v, so negatives need
      // 2^24 taken off: bytes ff ff ff give 16777215, which becomes -1.
      if (v & 0x800000) v -= 0x1000000;
      return v / 8388608.0;
    }
    case SampleType::Int32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v / 2147483648.0;
    }
    case SampleType::Float32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case SampleType::Float64: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
  return 0;
}

void setSample(AudioBuffer& buffer, std::uint32_t frame, std::uint32_t channel, double value) {
  std::byte* p = samplePointer(buffer, frame, channel);
  switch (buffer.format().sampleType) {
    case SampleType::Int16: {
      // 1.0 scales to 32768, one above the int16 maximum; the highest step a caller can store is
      // 32767 / 32768.
      const auto v = static_cast<std::int16_t>(std::lround(value * 32768.0));
      std::memcpy(p, &v, 2);
      return;
    }
    case SampleType::Int24: {
      const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(value * 8388608.0)));
      p[0] = static_cast<std::byte>(v & 0xff);
      p[1] = static_cast<std::byte>((v >> 8) & 0xff);
      p[2] = static_cast<std::byte>((v >> 16) & 0xff);
      return;
    }
    case SampleType::Int32: {
      const auto v = static_cast<std::int32_t>(std::llround(value * 2147483648.0));
      std::memcpy(p, &v, 4);
      return;
    }
    case SampleType::Float32: {
      const auto v = static_cast<float>(value);
      std::memcpy(p, &v, 4);
      return;
    }
    case SampleType::Float64: std::memcpy(p, &value, 8); return;
  }
}

void fillBuffer(AudioBuffer& buffer, std::uint32_t frames, std::int64_t firstFrame, const SampleFn& sample) {
  for (std::uint32_t i = 0; i < frames; ++i)
    for (std::uint32_t c = 0; c < buffer.format().channels; ++c) setSample(buffer, i, c, sample(firstFrame + i, c));
  buffer.setFrameLength(frames);
}

std::unique_ptr<AudioFileWriter> writeBlocks(const std::filesystem::path& path, const AudioFormat& stored,
                                             const AudioFormat& processing, std::int64_t frames, const SampleFn& sample,
                                             std::uint32_t blockFrames) {
  auto writer = AudioFileWriter::create(path, stored, processing);
  auto block = AudioBuffer::make(processing, blockFrames);
  for (std::int64_t done = 0; done < frames;) {
    // The last block is cut short: 1000 frames in blocks of 480 go out as 480, 480 and 40.
    // blockFrames must be above zero, or done would never advance.
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(blockFrames, frames - done));
    fillBuffer(*block, n, done, sample);
    writer->write(*block);
    done += n;
  }
  return writer;
}

}  // namespace tolvex::test
