// SPDX-License-Identifier: MIT
#pragma once
// How the taps create their channel files. The program uses the real writer;
// tests can hand in one that fails the way a full disk does.
#include <filesystem>
#include <functional>
#include <memory>

#include "services/audio/AudioFile.h"

namespace tolvex {

// Creates a file for writing; throws on failure, like AudioFileWriter::create.
using ChannelFileMaker = std::function<std::unique_ptr<AudioFileWriter>(
    const std::filesystem::path& path, const AudioFormat& storedFormat, const AudioFormat& processingFormat)>;

inline ChannelFileMaker realChannelFiles() { return &AudioFileWriter::create; }

}  // namespace tolvex
