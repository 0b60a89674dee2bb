// SPDX-License-Identifier: MIT
#pragma once
// What the file fuzz targets share: a check that aborts (libFuzzer reports
// the input) and writing the input bytes to a file for the code under test.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace tolvex::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

inline void writeFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    require(n > 0);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace tolvex::fuzz
