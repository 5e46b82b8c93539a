#include "sstable/writer.h"

#include <cstdlib>
#include <cstring>
#include <lz4.h>
#include <memory>
#include <vector>

#include "core/fs.h"
#include "sstable/atomic_write.h"
#include "sstable/frame.h"
#include "sstable/pax.h"
#include "sstable/scratch.h"
#include "sstable/side_job.h"

namespace halvane {

namespace {

const CausalRecord& record_at(std::span<const CausalRecord> records, size_t i) {
  return records[i];
}
const CausalRecord& record_at(RecordRefs records, size_t i) { return *records[i]; }

// The file image of either kind of record list.
template <class Records>
SstResult<std::string> encode_body(Records records, const SstSummary& summary) {
  std::string text;
  if (!records.empty()) {
    // Room for all records at the size of the first (and some), so the text
    // is rarely copied while it grows; what is reserved but not written is
    // never touched. Past the cap it grows as usual.
    constexpr size_t kMaxReserve = size_t{256} << 20;
    record_at(records, 0).serialize(text);
    const size_t per_record = text.size() + text.size() / 8 + 16;
    const size_t guess = per_record > kMaxReserve / records.size()
                             ? kMaxReserve
                             : per_record * records.size() + 2;
    text.clear();
    text.reserve(guess);
  }
  text.push_back('[');
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) text.push_back(',');
    record_at(records, i).serialize(text);
  }
  text.push_back(']');

  // liblz4 takes int sizes; a text beyond its limit cannot be one block.
  if (text.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return unexpected(SstError::compress("input of " + std::to_string(text.size()) +
                                         " bytes exceeds the block limit"));
  }
  const int src_len = static_cast<int>(text.size());
  const int capacity = LZ4_compressBound(src_len);
  std::unique_ptr<char[]> block(new char[static_cast<size_t>(capacity)]);
  const int c = LZ4_compress_default(text.data(), block.get(), src_len, capacity);
  if (c <= 0) return unexpected(SstError::compress("compressor returned " + std::to_string(c)));

  sst_frame::FrameHeader h{sst_frame::kRowVersion, summary.record_count,
                           summary.min_ts.to_packed(), summary.max_ts.to_packed(), text.size()};
  return sst_frame::assemble(h, std::string_view(block.get(), static_cast<size_t>(c)));
}

// A row-layout file image in one buffer: header, block, trailer.
struct RowImage {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return std::string_view(data.get(), size); }
};

// The row-layout frame header of `records` whose text is `text_len` bytes:
// the same count and time span their summary has.
sst_frame::FrameHeader frame_header_of(RecordRefs records, uint64_t text_len) {
  HybridTimestamp lo = SstSummary{}.min_ts, hi = SstSummary{}.max_ts;
  for (const CausalRecord* r : records) {
    if (r->write_ts < lo) lo = r->write_ts;
    if (r->write_ts > hi) hi = r->write_ts;
  }
  return sst_frame::FrameHeader{sst_frame::kRowVersion, static_cast<uint32_t>(records.size()),
                                lo.to_packed(), hi.to_packed(), text_len};
}

// The image encode_body gives, built from the records' text waiting whole in
// a scratch file (page cache, not this process's memory): the compressor
// reads it through a mapping whose pages are handed back as it goes, and the
// block is compressed straight into the image between the header and the
// trailer. What stays resident is the compressed image.
SstResult<RowImage> compress_spilled(ScratchFile& text, const sst_frame::FrameHeader& header) {
  HV_TRY(text.flush());
  const uint64_t text_len = text.size();
  if (text_len > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE)) {
    return unexpected(SstError::compress("input of " + std::to_string(text_len) +
                                         " bytes exceeds the block limit"));
  }
  const int src_len = static_cast<int>(text_len);
  const int capacity = LZ4_compressBound(src_len);
  constexpr size_t kHead = sst_frame::kRowHeader;
  // Not initialised: only the bytes the compressor writes become resident.
  RowImage image{std::unique_ptr<char[]>(
                     new char[kHead + static_cast<size_t>(capacity) + sst_frame::kTrailer]),
                 0};
  int c;
  {
    FileMapping src;
    HV_TRY(src.map(text.fd(), static_cast<size_t>(text_len), /*writable=*/false));
    PageReleaser releaser(src, nullptr);
    c = LZ4_compress_default(src.data(), image.data.get() + kHead, src_len, capacity);
  }
  if (c <= 0) return unexpected(SstError::compress("compressor returned " + std::to_string(c)));
  const std::string_view block(image.data.get() + kHead, static_cast<size_t>(c));
  std::string head, tail;
  sst_frame::append_header(head, header, block.size());
  sst_frame::append_trailer(tail, sst_frame::crc32_ieee(block.data(), block.size()));
  std::memcpy(image.data.get(), head.data(), kHead);
  std::memcpy(image.data.get() + kHead + block.size(), tail.data(), tail.size());
  image.size = kHead + block.size() + tail.size();
  return image;
}

}  // namespace

SstResult<std::string> SstWriter::encode(std::span<const CausalRecord> records,
                                         const SstSummary& summary) {
  return encode_body(records, summary);
}

SstResult<std::string> SstWriter::encode_refs(RecordRefs records, const SstSummary& summary) {
  return encode_body(records, summary);
}

SstResult<SstSummary> SstWriter::write(const std::filesystem::path& path,
                                       std::span<const CausalRecord> records) {
  SstSummary summary = SstSummary::from_records(records);
  HV_TRY_ASSIGN(std::string file, encode(records, summary));
  HV_TRY(atomic_write(path, file));
  return summary;
}

SstResult<SstSummary> SstWriter::write_refs(const std::filesystem::path& path,
                                            RecordRefs records, const RowTextOptions& options) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  HV_TRY_ASSIGN(ScratchFile text, ScratchFile::create(dir));
  HV_TRY(spill_row_text(records, text, options));
  // The frame needs only the count and the time span; the rest of the
  // summary (id set, filter) is built while the block is compressed.
  const bool helpers = options.helper_threads > 0 && records.size() > kRowTextFirstPiece;
  SstSummary summary;
  SideJob summarize(helpers, [&] { summary = sst_summary_of_refs(records); });
  HV_TRY_ASSIGN(RowImage file, compress_spilled(text, frame_header_of(records, text.size())));
  // Closing the scratch file frees its pages in the page cache, which for a
  // large text takes a good part of the table's write and sync: the two run
  // side by side.
  // (Held by a shared pointer only because the job must be copyable; the
  // job holds the one reference.)
  SideJob close_text(helpers, [owned = std::make_shared<ScratchFile>(std::move(text))]() mutable {
    owned.reset();
  });
  if (auto written = atomic_write(path, file.view()); !written) {
    // A failed rename leaves the complete temporary file behind: no table
    // is left under either name.
    (void)file_system().remove(atomic_write_temp_path(path));
    return unexpected(std::move(written).error());
  }
  summarize.join();
  return summary;
}

SstSummary sst_summary_of_refs(RecordRefs records) {
  SstSummaryBuilder b(records.size());
  for (const CausalRecord* r : records) b.add(r->tenant_id, r->write_ts, r->event_id);
  return std::move(b).finish();
}

SstLayout sst_layout_from_value(std::optional<std::string_view> value) {
  if (!value || value->size() != 3) return SstLayout::Row;
  auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch; };
  const std::string_view v = *value;
  return (lower(v[0]) == 'p' && lower(v[1]) == 'a' && lower(v[2]) == 'x') ? SstLayout::Pax
                                                                           : SstLayout::Row;
}

SstLayout sst_layout_from_env() {
  const char* v = std::getenv("ORVI_SSTABLE_FORMAT");
  return v ? sst_layout_from_value(std::string_view(v)) : SstLayout::Row;
}

SstResult<SstSummary> write_table(const std::filesystem::path& path,
                                  std::span<const CausalRecord> records, SstLayout layout) {
  return layout == SstLayout::Pax ? PaxWriter::write(path, records)
                                  : SstWriter::write(path, records);
}

SstResult<SstSummary> write_table_refs(const std::filesystem::path& path, RecordRefs records,
                                       SstLayout layout) {
  if (layout == SstLayout::Row) return SstWriter::write_refs(path, records);
  // The columnar writer takes the records themselves.
  std::vector<CausalRecord> copies;
  copies.reserve(records.size());
  for (const CausalRecord* r : records) copies.push_back(*r);
  return PaxWriter::write(path, copies);
}

std::string sst_file_name(uint32_t level, uint64_t seq) {
  std::string digits = std::to_string(seq);
  if (digits.size() < 12) digits.insert(0, 12 - digits.size(), '0');
  return "L" + std::to_string(level) + "-" + digits + ".sst";
}

bool is_sst_file_name(std::string_view name) {
  // "L0-" / "L1-", 12..20 digits, ".sst"
  if (name.size() < 3 + 12 + 4 || name.size() > 3 + 20 + 4) return false;
  if (name[0] != 'L' || (name[1] != '0' && name[1] != '1') || name[2] != '-') return false;
  if (name.substr(name.size() - 4) != ".sst") return false;
  const std::string_view digits = name.substr(3, name.size() - 7);
  for (char ch : digits)
    if (ch < '0' || ch > '9') return false;
  if (digits.size() > 12 && digits[0] == '0') return false;
  if (digits.size() == 20 && digits > "18446744073709551615") return false;
  return true;
}

}  // namespace halvane
