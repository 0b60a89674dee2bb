// SPDX-License-Identifier: MIT
#include "services/disk/FreeSpace.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "services/ServiceError.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

// Checks freeBytes against a direct statvfs call on a fresh temporary directory, then checks the
// exact text of the ServiceError thrown for a path that doesn't exist. Both tests use the real
// file system, so the first allows a tolerance.
TEST(FreeSpace, IsWhatTheFileSystemOffersAnUnprivilegedWriter) {
  test::TempDir dir;
  struct statvfs info {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &info), 0);
  // f_bavail counts blocks of f_frsize bytes, not of f_bsize, and leaves out blocks reserved for
  // root.
  const std::uint64_t block = info.f_frsize;
  const std::uint64_t read = freeBytes(dir.path());
  // Other writers on this machine move the figure between the two reads.
  const std::uint64_t expected = static_cast<std::uint64_t>(info.f_bavail) * block;
  EXPECT_NEAR(static_cast<double>(read), static_cast<double>(expected), 1e9);
}

TEST(FreeSpace, AMissingDirectoryGivesTheSystemsText) {
  test::TempDir dir;
  try {
    freeBytes(dir.path() / "gone");
    FAIL() << "no error";
  } catch (const ServiceError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Couldn't read the free space of " + (dir.path() / "gone").string() + ": No such file or directory");
  }
}

}  // namespace
}  // namespace tolvex
