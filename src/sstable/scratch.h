// Scratch files and file mappings for work on data larger than memory
// should hold: an unnamed scratch file to spill to, and mappings whose pages
// can be handed back to the page cache while a long single call (a block
// compressor or decompressor) runs over them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/fs.h"
#include "sstable/error.h"

namespace halvane {

// A scratch file without a name in `dir` (it disappears when closed, and with
// the process), opened through the file-system seam: buffered appends, reads
// back by offset. Not thread-safe.
class ScratchFile {
 public:
  static SstResult<ScratchFile> create(const std::filesystem::path& dir);
  ScratchFile(ScratchFile&& o) noexcept;
  ScratchFile& operator=(ScratchFile&& o) noexcept;
  ~ScratchFile();

  // Offset at which the next append lands.
  uint64_t size() const { return written_ + buffer_.size(); }
  SstResult<void> append(std::string_view bytes);
  // Writes out buffered bytes.
  SstResult<void> flush();
  // Reads `len` bytes at `offset` into `out` (replacing its contents).
  SstResult<void> read(uint64_t offset, size_t len, std::string& out);
  // Makes the file `len` bytes long (buffered bytes are written out first)
  // with every block allocated, so that it can be written through a
  // mapping: ENOSPC here, never SIGBUS there. size() follows.
  SstResult<void> reserve(uint64_t len);
  int fd() const { return file_->native_handle(); }

 private:
  explicit ScratchFile(std::unique_ptr<File> file) : file_(std::move(file)) {}
  std::unique_ptr<File> file_;
  uint64_t written_ = 0;
  std::string buffer_;
};

// A mapping of a whole file, unmapped on destruction. Not thread-safe except
// release(), which may run while other threads read or write the mapping.
class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() { reset(); }

  // Maps the first `len` bytes of `fd`: writable and shared with the file,
  // or read-only and private. The blocks of a writable mapping must have
  // been reserved (ScratchFile::reserve): a store into a page the file
  // system has no room for kills the process with SIGBUS.
  SstResult<void> map(int fd, size_t len, bool writable);
  // Drops the process's hold on the pages of [offset, offset + len): the data
  // stays in the page cache (and in the file) and comes back on the next
  // access. Valid at any time for a file mapping, even while another thread
  // reads or writes it.
  void release(size_t offset, size_t len) const;
  void release_all() const { release(0, len_); }
  void reset();
  char* data() const { return data_; }

 private:
  char* data_ = nullptr;
  size_t len_ = 0;
};

// While alive, hands the pages of the given mappings back every few
// milliseconds, so that a long single call over them never holds more than
// what it touched since the last round. `b` may be null.
class PageReleaser {
 public:
  PageReleaser(const FileMapping& a, const FileMapping* b);
  PageReleaser(const PageReleaser&) = delete;
  PageReleaser& operator=(const PageReleaser&) = delete;
  ~PageReleaser();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace halvane
