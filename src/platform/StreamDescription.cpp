// SPDX-License-Identifier: MIT
#include "platform/StreamDescription.h"

namespace tolvex {

// Translates between the capture service's stream description and AudioFormat. formatFrom rejects
// step by step: first the encoding, then rate and counts, then the sample type, and last the byte
// sizes, checked against the format it has just built. describe fills in the fields those checks
// read, so the two must change together.
std::optional<AudioFormat> formatFrom(const StreamDescription& d) {
  if (d.formatId != kFormatLinearPCM) return std::nullopt;
  if ((d.formatFlags & kFormatFlagIsBigEndian) != 0) return std::nullopt;
  // The rate test is a negated comparison so that NaN is refused too.
  if (!(d.sampleRate > 0) || d.channelsPerFrame == 0 || d.framesPerPacket != 1) return std::nullopt;
  const bool isFloat = (d.formatFlags & kFormatFlagIsFloat) != 0;
  AudioFormat format;
  format.sampleRate = d.sampleRate;
  format.channels = d.channelsPerFrame;
  format.interleaved = (d.formatFlags & kFormatFlagIsNonInterleaved) == 0;
  if (isFloat) {
    if (d.bitsPerChannel == 32) {
      format.sampleType = SampleType::Float32;
    } else if (d.bitsPerChannel == 64) {
      format.sampleType = SampleType::Float64;
    } else {
      return std::nullopt;
    }
  } else {
    if ((d.formatFlags & kFormatFlagIsSignedInteger) == 0) return std::nullopt;
    switch (d.bitsPerChannel) {
      case 16: format.sampleType = SampleType::Int16; break;
      case 24: format.sampleType = SampleType::Int24; break;
      case 32: format.sampleType = SampleType::Int32; break;
      default: return std::nullopt;
    }
  }
  // Packed samples only: the frame size must be what the type and layout say.
  const std::uint32_t expectedFrameBytes =
      format.interleaved ? format.bytesPerFrame() : format.bytesPerSample();
  // With two Float32 channels, both sizes must be 8 when interleaved and 4 when not. The packed
  // flag itself is not consulted.
  if (d.bytesPerFrame != expectedFrameBytes || d.bytesPerPacket != expectedFrameBytes) return std::nullopt;
  return format;
}

StreamDescription describe(const AudioFormat& format) {
  StreamDescription d;
  d.sampleRate = format.sampleRate;
  d.formatId = kFormatLinearPCM;
  const bool isFloat = format.sampleType == SampleType::Float32 || format.sampleType == SampleType::Float64;
  d.formatFlags = (isFloat ? kFormatFlagIsFloat : kFormatFlagIsSignedInteger) | kFormatFlagIsPacked |
                  (format.interleaved ? 0U : kFormatFlagIsNonInterleaved);
  d.bytesPerFrame = format.interleaved ? format.bytesPerFrame() : format.bytesPerSample();
  d.bytesPerPacket = d.bytesPerFrame;
  // formatFrom refuses any other value, and one frame per packet is why the packet size above
  // equals the frame size.
  d.framesPerPacket = 1;
  d.channelsPerFrame = format.channels;
  d.bitsPerChannel = format.bytesPerSample() * 8;
  return d;
}

}  // namespace tolvex
