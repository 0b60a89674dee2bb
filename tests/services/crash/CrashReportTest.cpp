// SPDX-License-Identifier: MIT
#include "services/crash/CrashReport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tolvex {
namespace {

// Runs writeHex with fd 2 pointed at a pipe and returns exactly what it wrote.
std::string hexOf(std::uint64_t value) {
  // The text goes through a real descriptor because writeHex takes no buffer and returns nothing.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  // Keeps the real stderr open under a spare descriptor, so that the test's own messages go there
  // again after the call.
  const int savedErr = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  // Nobody reads the pipe yet, so the output must fit its buffer; sixteen digits do.
  writeHex(value);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(fds[1]);
  std::string out;
  char buf[64];
  // The loop ends at end of file, which arrives only because both write ends, fd 2 and fds[1], are
  // gone by now.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(CrashReport, WriteHexIsAlwaysSixteenLowercaseDigits) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0x1f, "000000000000001f"},
      {0, "0000000000000000"},
      {11, "000000000000000b"},
      {0xdeadbeefULL, "00000000deadbeef"},
      {0x0123456789abcdefULL, "0123456789abcdef"},
      {0xffffffffffffffffULL, "ffffffffffffffff"},
      {0x8000000000000000ULL, "8000000000000000"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(hexOf(value), text) << value;
}

}  // namespace
}  // namespace tolvex
