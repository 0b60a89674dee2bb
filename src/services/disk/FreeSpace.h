// SPDX-License-Identifier: MIT
#pragma once
// Free space of the file system holding a path, as an unprivileged writer
// sees it (statvfs: available blocks times the fragment size).
#include <cstdint>
#include <filesystem>

namespace tolvex {

// Throws ServiceError ("Couldn't read the free space of <dir>: " + errno text).
std::uint64_t freeBytes(const std::filesystem::path& dir);

}  // namespace tolvex
