#include "sstable/stream_writer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <lz4.h>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "sstable/atomic_write.h"
#include "sstable/frame.h"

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

SstResult<void> pwrite_all(int fd, uint64_t offset, std::string_view data) {
  const char* p = data.data();
  size_t len = data.size();
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(SstError::io(errno));
    }
    p += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return {};
}

SstResult<void> resize_file(int fd, uint64_t len) {
  if (::ftruncate(fd, static_cast<off_t>(len)) != 0) return unexpected(SstError::io(errno));
  return {};
}

SstResult<void> sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return unexpected(SstError::io(errno));
  }
  return {};
}

SstResult<void> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return unexpected(SstError::io(errno));
  return {};
}

// Makes a rename in `dir` durable; a failure does not undo it and is ignored.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A file mapping, unmapped on destruction.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { reset(); }

  SstResult<void> map(int fd, size_t len, bool writable) {
    reset();
    void* p = ::mmap(nullptr, len == 0 ? 1 : len, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                     writable ? MAP_SHARED : MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return unexpected(SstError::io(errno));
    data_ = static_cast<char*>(p);
    len_ = len == 0 ? 1 : len;
    return {};
  }
  // Drops the process's hold on the pages of [offset, offset + len): the data
  // stays in the page cache (and in the file) and comes back on the next
  // access. Valid at any time for a file mapping, even while another thread
  // reads or writes it.
  void release(size_t offset, size_t len) const {
    if (data_ == nullptr || offset >= len_) return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t start = offset / page * page;
    const size_t end = std::min(len_, offset + len);
    if (end > start) (void)::madvise(data_ + start, end - start, MADV_DONTNEED);
  }
  void release_all() const { release(0, len_); }
  void reset() {
    if (data_ != nullptr) ::munmap(data_, len_);
    data_ = nullptr;
    len_ = 0;
  }
  char* data() const { return data_; }

 private:
  char* data_ = nullptr;
  size_t len_ = 0;
};

// While alive, hands the pages of the given mappings back every few
// milliseconds, so a long single call over them (the compressor) never holds
// more than what it touched since the last round.
class PageReleaser {
 public:
  PageReleaser(const Mapping& a, const Mapping& b)
      : thread_([this, &a, &b] {
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; })) {
            a.release_all();
            b.release_all();
          }
        }) {}
  PageReleaser(const PageReleaser&) = delete;
  PageReleaser& operator=(const PageReleaser&) = delete;
  ~PageReleaser() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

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

SstResult<void> ScratchFile::read(uint64_t offset, size_t len, std::string& out) {
  out.resize(len);
  if (offset + len > written_) HV_TRY(flush());
  return pread_all(fd_, offset, out.data(), len);
}

// ---------------------------------------------------------------------------
// SstStreamWriter

struct SstStreamWriter::State {
  fs::path path;
  size_t announced = 0;
  ScratchFile text;
  SstSummaryBuilder summary;
  std::string record;  // reused serialization buffer

  State(fs::path p, size_t n, ScratchFile t)
      : path(std::move(p)), announced(n), text(std::move(t)), summary(n) {}
};

SstStreamWriter::SstStreamWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
SstStreamWriter::SstStreamWriter(SstStreamWriter&&) noexcept = default;
SstStreamWriter& SstStreamWriter::operator=(SstStreamWriter&&) noexcept = default;
SstStreamWriter::~SstStreamWriter() = default;

SstResult<SstStreamWriter> SstStreamWriter::create(const fs::path& path, size_t record_count) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  HV_TRY_ASSIGN(ScratchFile text, ScratchFile::create(dir));
  HV_TRY(text.append("["));
  return SstStreamWriter(std::make_unique<State>(path, record_count, std::move(text)));
}

SstResult<void> SstStreamWriter::append(const CausalRecord& r) {
  s_->record.clear();
  r.serialize(s_->record);
  return append_json(s_->record, r.tenant_id, r.write_ts, r.event_id);
}

SstResult<void> SstStreamWriter::append_json(std::string_view record_json, const TenantId& tenant,
                                             HybridTimestamp write_ts, const EventId& id) {
  if (s_->summary.count() > 0) HV_TRY(s_->text.append(","));
  HV_TRY(s_->text.append(record_json));
  s_->summary.add(tenant, write_ts, id);
  return {};
}

SstResult<SstSummary> SstStreamWriter::finish() && {
  State& s = *s_;
  if (s.summary.count() != s.announced) {
    return unexpected(SstError::io("stream writer got " + std::to_string(s.summary.count()) +
                                   " records, announced " + std::to_string(s.announced)));
  }
  HV_TRY(s.text.append("]"));
  HV_TRY(s.text.flush());
  const uint64_t text_len = s.text.size();
  if (text_len > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE)) {
    return unexpected(SstError::compress("input of " + std::to_string(text_len) +
                                         " bytes exceeds the block limit"));
  }
  SstSummary summary = std::move(s.summary).finish();

  const int src_len = static_cast<int>(text_len);
  const int capacity = LZ4_compressBound(src_len);
  const fs::path tmp = atomic_write_temp_path(s.path);
  int out = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return unexpected(SstError::io(errno));
  auto body = [&]() -> SstResult<void> {
    const uint64_t header = sst_frame::kRowHeader;
    HV_TRY(resize_file(out, header + static_cast<uint64_t>(capacity)));
    Mapping src, dst;
    HV_TRY(src.map(s.text.fd(), text_len, /*writable=*/false));
    HV_TRY(dst.map(out, header + static_cast<uint64_t>(capacity), /*writable=*/true));
    int c;
    {
      PageReleaser releaser(src, dst);
      c = LZ4_compress_default(src.data(), dst.data() + header, src_len, capacity);
    }
    if (c <= 0) return unexpected(SstError::compress("compressor returned " + std::to_string(c)));
    src.reset();
    uint32_t crc = 0;
    constexpr size_t kChunk = size_t{8} << 20;
    for (size_t at = 0; at < static_cast<size_t>(c); at += kChunk) {
      const size_t n = std::min(kChunk, static_cast<size_t>(c) - at);
      crc = sst_frame::crc32_ieee_extend(crc, dst.data() + header + at, n);
      dst.release(header + at, n);
    }
    dst.reset();
    std::string head;
    sst_frame::append_header(head,
                             sst_frame::FrameHeader{sst_frame::kRowVersion, summary.record_count,
                                                    summary.min_ts.to_packed(),
                                                    summary.max_ts.to_packed(), text_len},
                             static_cast<uint64_t>(c));
    std::string tail;
    sst_frame::append_trailer(tail, crc);
    HV_TRY(pwrite_all(out, 0, head));
    HV_TRY(pwrite_all(out, header + static_cast<uint64_t>(c), tail));
    HV_TRY(resize_file(out, header + static_cast<uint64_t>(c) + tail.size()));
    HV_TRY(sync_file(out));
    return {};
  }();
  close_fd(out);
  HV_TRY(body);
  HV_TRY(rename_file(tmp, s.path));
  fs::path dir = s.path.parent_path();
  sync_dir(dir.empty() ? fs::path(".") : dir);
  return summary;
}

}  // namespace halvane
