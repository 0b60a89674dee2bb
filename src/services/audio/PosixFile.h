// SPDX-License-Identifier: MIT
#pragma once
// A file descriptor owned by one object, with whole-buffer reads and writes
// that report failures as ServiceError carrying the path and strerror text.
// No user-space buffering: every write reaches the kernel before it returns,
// so a process killed afterwards loses nothing already written.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tolvex {

class PosixFile {
 public:
  PosixFile() = default;
  PosixFile(PosixFile&& other) noexcept;
  PosixFile& operator=(PosixFile&& other) noexcept;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile();

  // Creates the file, truncating one already there.
  static PosixFile createForWriting(const std::filesystem::path& path);
  static PosixFile openForReading(const std::filesystem::path& path);

  bool isOpen() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  // Writes all of bytes at offset; retries short writes. Throws ServiceError.
  void writeAt(std::int64_t offset, const void* bytes, std::size_t size);
  // Reads up to size bytes at offset, stopping early only at end of file.
  // Returns the number read. Throws ServiceError.
  std::size_t readAt(std::int64_t offset, void* bytes, std::size_t size);
  std::int64_t size() const;
  void truncate(std::int64_t size);
  // Closes the descriptor; a failing close (e.g. a delayed write error) throws.
  void close();

  // "<path>: <reason>"
  std::string describeFailure(const std::string& reason) const;
  [[noreturn]] void throwErrno(const char* action, int error) const;

 private:
  PosixFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace tolvex
