// SPDX-License-Identifier: MIT
#include "services/disk/FreeSpace.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "services/ServiceError.h"

namespace tolvex {

// Asks statvfs for the free space, retrying when a signal interrupts the call. Both factors are
// widened before multiplying, so the product is not cut to 32 bits where the fields are narrower.
std::uint64_t freeBytes(const std::filesystem::path& dir) {
  struct statvfs info {};
  int result;
  do {
    result = ::statvfs(dir.c_str(), &info);
  } while (result != 0 && errno == EINTR);
  if (result != 0) throw ServiceError("Couldn't read the free space of " + dir.string() + ": " + std::strerror(errno));
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

}  // namespace tolvex
