// SPDX-License-Identifier: MIT
#pragma once
// Turning a recording's two channel files into the merged WAV file, and the
// two measurements it and the session need. Every call opens its files, reads
// them once strictly forward and closes them; nothing is kept between calls,
// so calls on different files may run at the same time on different threads.
//
// Failures: RecorderError for the mixdown's own, ServiceError of the audio file
// services passed through unchanged. Both derive from std::exception and their
// what() is the text for the parent.
#include <filesystem>
#include <optional>
#include <vector>

namespace tolvex {

struct MergeReport {
  float micGain = 1.0f;
  float systemGain = 1.0f;
  // With echo cancellation asked for and run: how much the far end went
  // down in the microphone channel where only it spoke (none measured: empty).
  bool echoCancelled = false;
  std::optional<double> echoReductionDb{};
};

struct MergeOptions {
  // Cancel the far end's echo in the microphone channel (EchoCanceller).
  bool echoCancel = false;
};

namespace AudioMerger {

inline constexpr float kTargetPeak = 0.7f;
inline constexpr float kMaxGain = 20.0f;
inline constexpr float kSilenceFloor = 0.001f;
inline constexpr double kMergedRate = 16000.0;
inline constexpr unsigned kBlockFrames = 32768;
inline constexpr float kActivityThreshold = 0.01f;

// The loudest absolute sample over every channel, each limited to 1.0; NaN
// samples are ignored. 0 for an empty file.
float peak(const std::filesystem::path& path);

// For each channel, the fraction of one-second windows that are active (RMS at
// least 0.01) and have an active neighbour. Empty when the file has no
// channels or its rate gives no whole-frame window.
std::vector<float> speechDuty(const std::filesystem::path& path);

// The gain that brings a channel's peak to 0.7, at most 20; 1.0 for a peak at
// or below 0.001.
float gain(float peak);

// Microphone left, system audio right, 16 kHz 16-bit stereo WAV at wavPath
// (replacing a file there). Both channel files are measured before the WAV is
// created, so a missing channel file fails before anything is written. A
// failure while writing leaves the WAV with the blocks written so far.
// Echo cancellation that cannot be set up is logged and left out; the merge
// goes on without it.
MergeReport merge(const std::filesystem::path& micPath, const std::filesystem::path& systemPath,
                  const std::filesystem::path& wavPath, const MergeOptions& options = {});

}  // namespace AudioMerger
}  // namespace tolvex
