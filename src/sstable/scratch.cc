#include "sstable/scratch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace halvane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBufferBytes = size_t{1} << 20;

// ---- I/O helpers (each one call of the operating system's file API) ----

// An unnamed file in `dir`; where the file system cannot make one, a named
// file removed again at once.
int open_scratch(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = (dir / "scratch-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

SstResult<void> write_all(int fd, const char* p, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(SstError::io(errno));
    }
    if (n == 0) return unexpected(SstError::io("failed to write whole buffer"));
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

SstResult<void> pread_all(int fd, uint64_t offset, char* p, size_t len) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(SstError::io(errno));
    }
    if (n == 0) return unexpected(SstError::io("unexpected end of scratch file"));
    p += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return {};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// ScratchFile

SstResult<ScratchFile> ScratchFile::create(const fs::path& dir) {
  const int fd = open_scratch(dir);
  if (fd < 0) return unexpected(SstError::io(errno));
  ScratchFile f(fd);
  f.buffer_.reserve(kBufferBytes);
  return f;
}

ScratchFile::ScratchFile(ScratchFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), written_(o.written_), buffer_(std::move(o.buffer_)) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
    written_ = o.written_;
    buffer_ = std::move(o.buffer_);
  }
  return *this;
}

ScratchFile::~ScratchFile() { close_fd(fd_); }

SstResult<void> ScratchFile::append(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBufferBytes) HV_TRY(flush());
  if (bytes.size() >= kBufferBytes) {
    HV_TRY(write_all(fd_, bytes.data(), bytes.size()));
    written_ += bytes.size();
    return {};
  }
  buffer_.append(bytes);
  return {};
}

SstResult<void> ScratchFile::flush() {
  if (buffer_.empty()) return {};
  HV_TRY(write_all(fd_, buffer_.data(), buffer_.size()));
  written_ += buffer_.size();
  buffer_.clear();
  return {};
}

SstResult<void> ScratchFile::resize(uint64_t len) {
  HV_TRY(flush());
  if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) return unexpected(SstError::io(errno));
  written_ = len;
  return {};
}

SstResult<void> ScratchFile::read(uint64_t offset, size_t len, std::string& out) {
  out.resize(len);
  if (offset + len > written_) HV_TRY(flush());
  return pread_all(fd_, offset, out.data(), len);
}

// ---------------------------------------------------------------------------
// FileMapping and PageReleaser

SstResult<void> FileMapping::map(int fd, size_t len, bool writable) {
  reset();
  void* p = ::mmap(nullptr, len == 0 ? 1 : len, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                   writable ? MAP_SHARED : MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return unexpected(SstError::io(errno));
  data_ = static_cast<char*>(p);
  len_ = len == 0 ? 1 : len;
  return {};
}

void FileMapping::release(size_t offset, size_t len) const {
  if (data_ == nullptr || offset >= len_) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t start = offset / page * page;
  const size_t end = std::min(len_, offset + len);
  if (end > start) (void)::madvise(data_ + start, end - start, MADV_DONTNEED);
}

void FileMapping::reset() {
  if (data_ != nullptr) ::munmap(data_, len_);
  data_ = nullptr;
  len_ = 0;
}

PageReleaser::PageReleaser(const FileMapping& a, const FileMapping* b)
    : thread_([this, &a, b] {
        std::unique_lock lock(mu_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; })) {
          a.release_all();
          if (b) b->release_all();
        }
      }) {}

PageReleaser::~PageReleaser() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace halvane
