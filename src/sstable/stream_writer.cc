#include "sstable/stream_writer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include <lz4.h>

#include "core/fs.h"
#include "sstable/atomic_write.h"
#include "sstable/frame.h"
#include "sstable/lz4_stream.h"
#include "sstable/side_job.h"

namespace halvane {

namespace fs = std::filesystem;


// ---------------------------------------------------------------------------
// SstStreamWriter

// What the summary needs of one record, as the feed file holds it: the id,
// write_ts (wall ms, logical) and the tenant's number, little-endian.
constexpr size_t kFeedEntry = 16 + 8 + 2 + 4;

struct SstStreamWriter::State {
  fs::path path;
  size_t announced = 0;
  size_t count = 0;
  // The compressed block, in an unnamed file until finish() copies it into
  // the table file: the table file itself appears (as atomic_write's
  // temporary) only once the block is whole.
  ScratchFile block;
  uint32_t crc = 0;
  Lz4BlockEncoder encoder;
  // The summary is built in finish(), from this feed: its id set is as large
  // as the caller's own bookkeeping of the records, which the caller can let
  // go by then (a compaction does), so the two are never held together.
  ScratchFile feed;
  std::vector<TenantId> tenants;
  std::unordered_map<std::string, uint32_t> tenant_numbers;
  // The header's time span, kept as the records come.
  HybridTimestamp min_ts = SstSummary{}.min_ts, max_ts = SstSummary{}.max_ts;
  std::string entry;   // reused feed entry
  std::string record;  // reused serialization buffer

  State(fs::path p, size_t n, ScratchFile b, ScratchFile f)
      : path(std::move(p)),
        announced(n),
        block(std::move(b)),
        // Compressed in the background: `crc` and `block` are the
        // encoder's until its finish().
        encoder(
            [this](std::string_view bytes) -> SstResult<void> {
              crc = sst_frame::crc32_ieee_extend(crc, bytes.data(), bytes.size());
              return block.append(bytes);
            },
            Lz4BlockEncoder::kDefaultChunk, /*background=*/true),
        feed(std::move(f)) {}

  SstResult<void> note(const TenantId& tenant, HybridTimestamp write_ts, const EventId& id) {
    auto [it, fresh] =
        tenant_numbers.try_emplace(tenant.value, static_cast<uint32_t>(tenants.size()));
    if (fresh) tenants.push_back(tenant);
    if (write_ts < min_ts) min_ts = write_ts;
    if (write_ts > max_ts) max_ts = write_ts;
    entry.assign(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
    sst_frame::put_u64(entry, write_ts.wall_ms);
    entry.push_back(static_cast<char>(write_ts.logical));
    entry.push_back(static_cast<char>(write_ts.logical >> 8));
    sst_frame::put_u32(entry, it->second);
    ++count;
    return feed.append(entry);
  }

  // The summary of the records noted, in the order noted.
  SstResult<SstSummary> summary() {
    HV_TRY(feed.flush());
    SstSummaryBuilder b(announced);
    constexpr size_t kPiece = kFeedEntry * 32768;
    const uint64_t total = feed.size();
    std::string piece;
    for (uint64_t at = 0; at < total; at += kPiece) {
      HV_TRY(feed.read(at, static_cast<size_t>(std::min<uint64_t>(kPiece, total - at)), piece));
      for (size_t i = 0; i + kFeedEntry <= piece.size(); i += kFeedEntry) {
        const char* e = piece.data() + i;
        const EventId id = EventId::from_bytes(reinterpret_cast<const uint8_t*>(e));
        const uint64_t wall = sst_frame::get_u64(e + 16);
        const auto logical = static_cast<uint16_t>(static_cast<uint8_t>(e[24]) |
                                                   (static_cast<uint8_t>(e[25]) << 8));
        b.add(tenants[sst_frame::get_u32(e + 26)], HybridTimestamp{wall, logical}, id);
      }
    }
    return std::move(b).finish();
  }
};

SstStreamWriter::SstStreamWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
SstStreamWriter::SstStreamWriter(SstStreamWriter&&) noexcept = default;
SstStreamWriter& SstStreamWriter::operator=(SstStreamWriter&&) noexcept = default;
SstStreamWriter::~SstStreamWriter() = default;

SstResult<SstStreamWriter> SstStreamWriter::create(const fs::path& path, size_t record_count) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  HV_TRY_ASSIGN(ScratchFile block, ScratchFile::create(dir));
  HV_TRY_ASSIGN(ScratchFile feed, ScratchFile::create(dir));
  auto state = std::make_unique<State>(path, record_count, std::move(block), std::move(feed));
  HV_TRY(state->encoder.append("["));
  return SstStreamWriter(std::move(state));
}

SstResult<void> SstStreamWriter::append(const CausalRecord& r) {
  s_->record.clear();
  r.serialize(s_->record);
  return append_json(s_->record, r.tenant_id, r.write_ts, r.event_id);
}

SstResult<void> SstStreamWriter::append_json(std::string_view record_json, const TenantId& tenant,
                                             HybridTimestamp write_ts, const EventId& id) {
  if (s_->count > 0) HV_TRY(s_->encoder.append(","));
  HV_TRY(s_->encoder.append(record_json));
  return s_->note(tenant, write_ts, id);
}

SstResult<SstSummary> SstStreamWriter::finish() && {
  State& s = *s_;
  if (s.count != s.announced) {
    return unexpected(SstError::io("stream writer got " + std::to_string(s.count) +
                                   " records, announced " + std::to_string(s.announced)));
  }
  HV_TRY(s.encoder.append("]"));
  HV_TRY(s.encoder.finish());
  HV_TRY(s.block.flush());
  const uint64_t text_len = s.encoder.text_bytes();
  const uint64_t block_len = s.block.size();
  // Readers decode a block in one call of the decoder, whose sizes are ints:
  // a longer text would make a file no reader can open.
  if (text_len > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE)) {
    return unexpected(SstError::compress("input of " + std::to_string(text_len) +
                                         " bytes exceeds the block limit"));
  }
  // The summary is built from the feed while the block is copied and synced.
  std::optional<SstResult<SstSummary>> summary;
  SideJob summarize(true, [&] { summary.emplace(s.summary()); });

  // Header, block and trailer go to atomic_write's temporary file through
  // the engine's file system (so fault tests see every write), the block
  // copied over from the scratch file a few megabytes at a time; then the
  // sync, the rename and the directory sync, as atomic_write does them.
  std::string head;
  sst_frame::append_header(head,
                           sst_frame::FrameHeader{sst_frame::kRowVersion,
                                                  static_cast<uint32_t>(s.count),
                                                  s.min_ts.to_packed(), s.max_ts.to_packed(),
                                                  text_len},
                           block_len);
  std::string tail;
  sst_frame::append_trailer(tail, s.crc);
  FileSystem& files = file_system();
  auto io_failed = [](const OrviError& e) { return unexpected(sst_io_error(e)); };
  const fs::path tmp = atomic_write_temp_path(s.path);
  {
    auto out = files.open(tmp, OpenOptions{OpenMode::Replace});
    if (!out) return io_failed(out.error());
    auto copied = [&]() -> SstResult<void> {
      if (auto w = (*out)->write(head); !w) return io_failed(w.error());
      constexpr size_t kPiece = size_t{4} << 20;
      std::string piece;
      for (uint64_t at = 0; at < block_len; at += kPiece) {
        HV_TRY(s.block.read(at, static_cast<size_t>(std::min<uint64_t>(kPiece, block_len - at)),
                            piece));
        if (auto w = (*out)->write(piece); !w) return io_failed(w.error());
      }
      if (auto w = (*out)->write(tail); !w) return io_failed(w.error());
      // A failed sync is not retried: the table is not renamed and the
      // compaction fails.
      if (auto synced = (*out)->sync(); !synced) return io_failed(synced.error());
      summarize.join();
      if (!*summary) return unexpected(std::move(*summary).error());
      return {};
    }();
    if (!copied) {
      out->reset();
      (void)files.remove(tmp);
      return unexpected(std::move(copied).error());
    }
  }
  if (auto renamed = files.rename(tmp, s.path); !renamed) {
    // No table is left under either name.
    (void)files.remove(tmp);
    return io_failed(renamed.error());
  }
  fs::path dir = s.path.parent_path();
  if (auto synced = files.sync_dir(dir.empty() ? fs::path(".") : dir); !synced) {
    return io_failed(synced.error());
  }
  return std::move(**summary);
}

}  // namespace halvane
