// SPDX-License-Identifier: MIT
#include "services/audio/PosixFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "services/ServiceError.h"

namespace tolvex {

// Does positional I/O on one descriptor. The value of fd_ drives ownership: -1 means there is
// nothing to close, so a move hands the number over and leaves -1 behind. The two factories return
// an open object or throw. Reads and writes carry their own offsets, so they share no file
// position and may come in any order. System call failures reach throwErrno, which builds the
// ServiceError. Call close() to learn of a failing close, as the destructor ignores its result.
PosixFile::PosixFile(PosixFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PosixFile& PosixFile::operator=(PosixFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

PosixFile PosixFile::createForWriting(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved at once, because building the temporary below may itself change errno. That temporary
    // holds -1, so it only lends its path to the message and closes nothing.
    const int error = errno;
    PosixFile(-1, path).throwErrno("can't create the file", error);
  }
  return PosixFile(fd, path);
}

PosixFile PosixFile::openForReading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    PosixFile(-1, path).throwErrno("can't open the file", error);
  }
  struct stat info {};
  // open() with O_RDONLY succeeds on a directory, so without this test the failure would only show
  // at the first read.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    PosixFile(-1, path).throwErrno("can't open the file", EISDIR);
  }
  // The readers go strictly forward through large files.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return PosixFile(fd, path);
}

void PosixFile::writeAt(std::int64_t offset, const void* bytes, std::size_t size) {
  const auto* cursor = static_cast<const std::byte*>(bytes);
  while (size > 0) {
    const ssize_t written = ::pwrite(fd_, cursor, size, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno("write failed", errno);
    }
    // A zero return makes no progress and would loop forever, so it counts as an I/O error.
    if (written == 0) throwErrno("write failed", EIO);
    cursor += written;
    offset += written;
    size -= static_cast<std::size_t>(written);
  }
}

std::size_t PosixFile::readAt(std::int64_t offset, void* bytes, std::size_t size) {
  auto* cursor = static_cast<std::byte*>(bytes);
  std::size_t total = 0;
  while (total < size) {
    const ssize_t got =
        ::pread(fd_, cursor + total, size - total, static_cast<off_t>(offset) + static_cast<off_t>(total));
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno("read failed", errno);
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

std::int64_t PosixFile::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) throwErrno("can't get the file size", errno);
  return static_cast<std::int64_t>(info.st_size);
}

void PosixFile::truncate(std::int64_t size) {
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) throwErrno("can't set the file size", errno);
  }
}

void PosixFile::close() {
  if (fd_ < 0) return;
  // Cleared before the call, so that even when this throws the destructor can't close a number the
  // system may have given to another file.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) throwErrno("close failed", errno);
}

std::string PosixFile::describeFailure(const std::string& reason) const { return path_.string() + ": " + reason; }

void PosixFile::throwErrno(const char* action, int error) const {
  throw ServiceError(describeFailure(std::string(action) + ": " + std::strerror(error)));
}

}  // namespace tolvex
