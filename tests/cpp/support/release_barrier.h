// Waiting for the background file releaser (core/late_release.h) in tests.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/late_release.h"

namespace halvane::test {

// The releaser works in order: once a descriptor handed over after the
// others is closed, every one handed over before it was closed too.
inline void wait_until_releaser_is_past(const std::filesystem::path& dir) {
  const std::filesystem::path marker = dir / "releaser-marker";
  const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat mine {};
  ASSERT_EQ(::fstat(fd, &mine), 0);
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  release_later(fd);
  // Closed once its number no longer leads to the marker (it may lead to a
  // file opened since).
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  auto still_open = [&] {
    struct stat now {};
    return ::stat(link.c_str(), &now) == 0 && now.st_dev == mine.st_dev &&
           now.st_ino == mine.st_ino;
  };
  for (int i = 0; i < 500 && still_open(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(still_open());
}

// The size of the file behind `fd` (-1 when fstat fails).
inline off_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : off_t{-1};
}

// Checks that `fd` still reads `content` whole, through read calls and
// through a mapping (mapped only once the size is right: a mapping of a file
// cut short kills the test with SIGBUS).
inline void expect_reads_whole(int fd, std::string_view content) {
  ASSERT_EQ(size_of(fd), static_cast<off_t>(content.size()));
  std::string back(content.size(), '\0');
  ASSERT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(back == content);
  void* mapped = ::mmap(nullptr, content.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  EXPECT_TRUE(std::string_view(static_cast<const char*>(mapped), content.size()) == content);
  ::munmap(mapped, content.size());
}

// A file a test holds open as another process would (a backup copying the
// directory), with the content it had when opened.
struct HeldFile {
  std::filesystem::path path;
  int fd = -1;
  std::string content;
};

inline HeldFile hold_file(const std::filesystem::path& path) {
  HeldFile h{path, ::open(path.c_str(), O_RDONLY | O_CLOEXEC), {}};
  EXPECT_GE(h.fd, 0) << path;
  std::string buf(1 << 16, '\0');
  for (ssize_t n; (n = ::pread(h.fd, buf.data(), buf.size(), static_cast<off_t>(h.content.size()))) > 0;) {
    h.content.append(buf.data(), static_cast<size_t>(n));
  }
  return h;
}

// Checks that every held file still reads whole, closes them, and returns
// how many of them no longer have their name.
inline size_t expect_held_files_whole(const std::vector<HeldFile>& held) {
  size_t removed = 0;
  for (const HeldFile& h : held) {
    SCOPED_TRACE(h.path.string());
    removed += std::filesystem::exists(h.path) ? 0 : 1;
    expect_reads_whole(h.fd, h.content);
    ::close(h.fd);
  }
  return removed;
}

}  // namespace halvane::test
