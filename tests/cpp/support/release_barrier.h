// Waiting for the background file releaser (core/late_release.h) in tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/late_release.h"

namespace halvane::test {

// The releaser works in order: once a file queued after the others is
// shrunk, every file queued before it was dealt with.
inline void wait_until_releaser_is_past(const std::filesystem::path& dir) {
  const std::filesystem::path marker = dir / "releaser-marker";
  const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{2} << 20), 0);
  const int watch = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  release_later(fd, true);
  struct stat st {};
  for (int i = 0; i < 500 && ::fstat(watch, &st) == 0 && st.st_size != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(st.st_size, 0);
  ::close(watch);
}

// The size of the file behind `fd` (-1 when fstat fails).
inline off_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : off_t{-1};
}

}  // namespace halvane::test
