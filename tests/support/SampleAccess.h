// SPDX-License-Identifier: MIT
#pragma once
// Reads and writes single samples of an AudioBuffer of any format, written
// independently of the production codec so tests can check it.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "services/audio/AudioBuffer.h"
#include "services/audio/AudioFile.h"
#include "support/TestAudio.h"

namespace tolvex::test {

// The sample as a float in [-1, 1] (integers scaled by full scale).
double sampleAt(const AudioBuffer& buffer, std::uint32_t frame, std::uint32_t channel);
// Stores value, rounded to nearest for integer types; value must lie within
// the type's range.
void setSample(AudioBuffer& buffer, std::uint32_t frame, std::uint32_t channel, double value);
// Sets frames [0, frames) to sample(firstFrame + i, channel) and the frame length to frames.
void fillBuffer(AudioBuffer& buffer, std::uint32_t frames, std::int64_t firstFrame, const SampleFn& sample);

// Creates path with our writer and writes frames frames of sample() in
// blocks of blockFrames; the writer is handed back open (a recorder that has
// not stopped yet), for the caller to close.
std::unique_ptr<AudioFileWriter> writeBlocks(const std::filesystem::path& path, const AudioFormat& stored,
                                             const AudioFormat& processing, std::int64_t frames, const SampleFn& sample,
                                             std::uint32_t blockFrames);

}  // namespace tolvex::test
