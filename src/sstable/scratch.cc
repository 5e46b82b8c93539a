/*
 * Gathers appended bytes in a one-megabyte buffer in front of an unnamed file, and manages memory
 * mappings whose pages can be dropped while in use. Bytes reach the file in append order, and the
 * logical size is what was written plus what is still buffered. A reader that wants a mapping
 * reserves the file's length first, maps its descriptor, then keeps a PageReleaser alive during
 * the long call over it.
 */
#include "sstable/scratch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "sstable/atomic_write.h"

namespace halvane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBufferBytes = size_t{1} << 20;

}  // namespace

// ---------------------------------------------------------------------------
// ScratchFile

SstResult<ScratchFile> ScratchFile::create(const fs::path& dir) {
  auto file = file_system().open_scratch(dir);
  if (!file) return unexpected(sst_io_error(file.error()));
  ScratchFile f(std::move(*file));
  f.buffer_.reserve(kBufferBytes);
  return f;
}

ScratchFile::ScratchFile(ScratchFile&& o) noexcept = default;
ScratchFile& ScratchFile::operator=(ScratchFile&& o) noexcept = default;
ScratchFile::~ScratchFile() = default;

SstResult<void> ScratchFile::append(std::string_view bytes) {
  // Flushing first keeps the order when a large piece bypasses the buffer below. With 600 KiB
  // buffered, a 500 KiB append flushes the 600 and then buffers the 500.
  if (buffer_.size() + bytes.size() > kBufferBytes) HV_TRY(flush());
  if (bytes.size() >= kBufferBytes) {
    if (auto w = file_->write(bytes); !w) return unexpected(sst_io_error(w.error()));
    written_ += bytes.size();
    return {};
  }
  buffer_.append(bytes);
  return {};
}

SstResult<void> ScratchFile::flush() {
  if (buffer_.empty()) return {};
  if (auto w = file_->write(buffer_); !w) return unexpected(sst_io_error(w.error()));
  written_ += buffer_.size();
  buffer_.clear();
  return {};
}

SstResult<void> ScratchFile::reserve(uint64_t len) {
  HV_TRY(flush());
  if (auto r = file_->reserve(len); !r) return unexpected(sst_io_error(r.error()));
  // The larger value wins, so reserving less than was already written never shrinks size().
  written_ = std::max(written_, len);
  return {};
}

SstResult<void> ScratchFile::read(uint64_t offset, size_t len, std::string& out) {
  out.resize(len);
  // Only a range reaching past the written bytes can touch the buffer.
  if (offset + len > written_) HV_TRY(flush());
  if (auto r = file_->read_at(offset, out.data(), len); !r) {
    return unexpected(sst_io_error(r.error()));
  }
  return {};
}

// ---------------------------------------------------------------------------
// FileMapping and PageReleaser

SstResult<void> FileMapping::map(int fd, size_t len, bool writable) {
  reset();
  // mmap rejects a zero length, so an empty mapping takes one byte, and len_ records that for
  // munmap.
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
  // madvise needs a page-aligned start: with 4096-byte pages, offset 5000 becomes 4096.
  const size_t start = offset / page * page;
  const size_t end = std::min(len_, offset + len);
  if (end > start) (void)::madvise(data_ + start, end - start, MADV_DONTNEED);
}

void FileMapping::reset() {
  if (data_ != nullptr) ::munmap(data_, len_);
  data_ = nullptr;
  len_ = 0;
}

// Both mappings must stay mapped and in place until the destructor has joined the thread. A wait
// that times out runs one round; stop_ ends the loop.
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
    // Setting stop_ under the lock keeps the thread from missing the wake-up between its check and
    // its sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace halvane
