#include "sstable/stream_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <lz4.h>
#include <unistd.h>

#include "core/fs.h"
#include "sstable/atomic_write.h"
#include "sstable/frame.h"

namespace halvane {

namespace fs = std::filesystem;

namespace {

// ---- I/O helpers (each one call of the operating system's file API) ----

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

}  // namespace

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
    FileMapping src, dst;
    HV_TRY(src.map(s.text.fd(), text_len, /*writable=*/false));
    HV_TRY(dst.map(out, header + static_cast<uint64_t>(capacity), /*writable=*/true));
    int c;
    {
      PageReleaser releaser(src, &dst);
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
    return {};
  }();
  ::close(out);
  HV_TRY(body);
  // The bytes were written through a mapping; making them durable, the
  // rename and the directory sync go through the engine's file system like
  // every other table write. A failed sync is not retried: the table is
  // not renamed and the compaction fails.
  FileSystem& files = file_system();
  auto io_failed = [](const OrviError& e) { return unexpected(sst_io_error(e)); };
  {
    auto written = files.open(tmp, OpenOptions{OpenMode::ReadWrite});
    if (!written) return io_failed(written.error());
    if (auto synced = (*written)->sync(); !synced) return io_failed(synced.error());
  }
  if (auto renamed = files.rename(tmp, s.path); !renamed) return io_failed(renamed.error());
  fs::path dir = s.path.parent_path();
  if (auto synced = files.sync_dir(dir.empty() ? fs::path(".") : dir); !synced) {
    return io_failed(synced.error());
  }
  return summary;
}

}  // namespace halvane
