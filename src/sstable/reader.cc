/*
 * Turns a table file into records in three ways: all at once, streamed value by value to a
 * callback, or one at a time from a compact in-memory index. Each path reads the whole file and
 * runs check_frame before touching the body, then branches on the version: row bodies are one LZ4
 * block of JSON array text, and other bodies go to PaxReader. The record count is compared with
 * the header's after decoding, except for row text handed out for splitting, where the caller
 * holds both numbers. The point reader decodes the text once, indexes it by id and tenant, repacks
 * it in short runs and drops the original; lookups then decode one run and build only the records
 * they need.
 */
#include "sstable/reader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <lz4.h>
#include <memory>
#include <new>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "sstable/atomic_write.h"
#include "sstable/frame.h"
#include "sstable/pax.h"

namespace halvane {

namespace {

using namespace sst_frame;

SstResult<std::string> read_whole_file(const std::filesystem::path& path) {
  auto data = file_system().read_file(path);
  if (!data) return unexpected(sst_io_error(data.error()));
  return std::move(*data);
}

// The largest output any LZ4 block of `c` bytes can decode to: a match length
// grows by at most 255 per input byte.
uint64_t lz4_max_output(uint64_t c) {
  // The test comes before the multiplication so that a huge `c` saturates at UINT64_MAX instead of
  // wrapping to a small bound. For example, 1000 input bytes give a bound of 256064.
  return c > (UINT64_MAX - 64) / 256 ? UINT64_MAX : c * 256 + 64;
}

// A decoded block: the text is the first `size` bytes of `data`.
struct DecodedText {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return std::string_view(data.get(), size); }
};

// Decodes one raw block into at most `capacity` bytes; returns the text.
SstResult<DecodedText> lz4_decode(std::string_view block, uint64_t announced) {
  // The decoder takes its sizes as int, so a larger block has to be refused before the casts
  // below.
  if (block.size() > static_cast<size_t>(INT_MAX)) {
    return unexpected(SstError::decompress("block of " + std::to_string(block.size()) +
                                           " bytes exceeds the decoder's limit"));
  }
  // The announced length is not covered by the CRC. The decoder never needs
  // more room than the block can expand to, so a damaged length cannot force
  // a huge allocation; trying a modest buffer first keeps even that bound
  // from being allocated for ordinary files. Decoding into a smaller buffer
  // never changes the result: a block that fits is decoded fully.
  const uint64_t limit =
      std::min<uint64_t>({announced, lz4_max_output(block.size()), static_cast<uint64_t>(INT_MAX)});
  // Sixteen times the input plus 1 MiB. A 1 MiB block announced as 100 MiB first gets 17 MiB, and
  // only if that fails is it decoded again with the full 100 MiB. A 1000-byte block has a limit of
  // at most 256064 bytes, below the first guess, so it gets a single attempt.
  const uint64_t first = std::min<uint64_t>(limit, block.size() * 16 + (1u << 20));
  uint64_t capacity = first;
  for (;;) {
    std::unique_ptr<char[]> out;
    try {
      // A capacity of 0 still allocates one byte, while the decoder is told the true capacity of
      // 0.
      out.reset(new char[capacity == 0 ? 1 : capacity]);
    } catch (const std::bad_alloc&) {
      return unexpected(SstError::decompress("cannot allocate " + std::to_string(capacity) +
                                             " bytes for the decoded block"));
    }
    const int n = LZ4_decompress_safe(block.data(), out.get(), static_cast<int>(block.size()),
                                      static_cast<int>(capacity));
    // The length kept is the one the decoder produced, not the announced one, which serves only as
    // an upper limit.
    if (n >= 0) return DecodedText{std::move(out), static_cast<size_t>(n)};
    // A failure does not tell a short buffer from a malformed block, so a failure below the limit
    // earns one retry at the limit. The second round has capacity equal to limit, so the loop runs
    // at most twice.
    if (capacity < limit) {
      capacity = limit;
      continue;
    }
    // LZ4 reports a failure as minus the input position, minus one; -1 therefore reads as byte 0
    // and -18 as byte 17.
    return unexpected(SstError::decompress(
        "malformed block, or it decodes to more than " + std::to_string(announced) +
        " bytes (decoder error at input byte " + std::to_string(-static_cast<int64_t>(n) - 1) +
        ")"));
  }
}

}  // namespace

SstResult<SstReader> SstReader::open(const std::filesystem::path& path) {
  HV_TRY_ASSIGN(std::string file, read_whole_file(path));
  return decode(file);
}

namespace {

// Shared by the full, streaming and point readers so that a wrong count reads the same whichever
// of them finds it.
SstError count_mismatch(uint64_t header_count, uint64_t payload) {
  return SstError::json("record count mismatch: header=" + std::to_string(header_count) +
                        " payload=" + std::to_string(payload));
}

}  // namespace

SstResult<SstReader> SstReader::decode(std::string_view file) {
  HV_TRY_ASSIGN(CheckedFrame frame, check_frame(file));
  std::vector<CausalRecord> records;
  if (frame.version == kRowVersion) {
    // A row file with a count of 0 skips the decoder altogether; `records` stays empty and the
    // count comparison below then holds.
    if (frame.record_count != 0) {
      HV_TRY_ASSIGN(DecodedText text, lz4_decode(frame.body, frame.uncompressed_len));
      auto parsed = parse_record_array(text.view(), frame.record_count);
      if (!parsed) return unexpected(SstError::json(parsed.error().to_string()));
      records = std::move(parsed).value();
    }
  } else {
    HV_TRY_ASSIGN(records, PaxReader::decode(frame.body, frame.record_count));
  }

  // Computed while `records` still holds the data, since the return statement moves it into the
  // reader.
  SstSummary summary = SstSummary::from_records(records);
  if (records.size() != frame.record_count) {
    return unexpected(count_mismatch(frame.record_count, records.size()));
  }
  return SstReader(std::move(records), std::move(summary), frame.version);
}

// The count can be compared only after the last record, so `visit` may already have seen records
// when an error comes back. A caller that collects results must discard them on failure.
SstResult<uint64_t> SstReader::for_each_record(
    const std::filesystem::path& path, const std::function<JsonResult<void>(JsonReader&)>& visit) {
  HV_TRY_ASSIGN(std::string file, read_whole_file(path));
  HV_TRY_ASSIGN(CheckedFrame frame, check_frame(file));
  uint64_t count = 0;
  if (frame.version == kRowVersion) {
    if (frame.record_count != 0) {
      // Declared outside the inner block because the JsonReader below reads from it. Once the
      // file's bytes are released, only the frame's count may still be used, not its body.
      DecodedText text;
      {
        HV_TRY_ASSIGN(text, lz4_decode(frame.body, frame.uncompressed_len));
        // The compressed image is not needed any more.
        std::string().swap(file);
      }
      // The steps of parse_record_array, with the same errors.
      JsonReader r(text.view());
      auto read_all = [&]() -> JsonResult<void> {
        if (r.peek_nonws() < 0) return unexpected(r.peek_error("EOF while parsing a value"));
        HV_TRY(r.read_array("a sequence", [&](JsonReader& rr) -> JsonResult<void> {
          ++count;
          return visit(rr);
        }));
        return r.finish();
      };
      if (auto done = read_all(); !done) return unexpected(SstError::json(done.error().to_string()));
    }
  } else {
    // PaxReader calls this once per row with that row's JSON. Each text gets a reader of its own
    // and must hold exactly one value, whereas the row layout runs a single reader over the whole
    // array.
    auto one = [&](std::string_view text) -> SstResult<void> {
      // The steps of CausalRecord::deserialize(text), with the same errors.
      JsonReader r(text);
      auto read = [&]() -> JsonResult<void> {
        HV_TRY(visit(r));
        return r.finish();
      };
      if (auto done = read(); !done) return unexpected(SstError::json(done.error().to_string()));
      return {};
    };
    HV_TRY_ASSIGN(count, PaxReader::for_each_json(frame.body, one));
  }
  // Reached by both layouts, including the row file with a count of 0, where `count` was never
  // raised.
  if (count != frame.record_count) return unexpected(count_mismatch(frame.record_count, count));
  return count;
}

SstResult<std::optional<SstReader::RowText>> SstReader::open_row_text(
    const std::filesystem::path& path) {
  HV_TRY_ASSIGN(std::string file, read_whole_file(path));
  HV_TRY_ASSIGN(CheckedFrame frame, check_frame(file));
  // An empty optional is not an error: it tells the caller that there is no row text to split, and
  // that the file must be read another way if it has records.
  if (frame.version != kRowVersion || frame.record_count == 0) return std::optional<RowText>();
  HV_TRY_ASSIGN(DecodedText text, lz4_decode(frame.body, frame.uncompressed_len));
  // The buffer changes owner without being copied. The header's count is passed on uncompared
  // because no record has been read yet; the sum of the read_row_range counts is what to hold
  // against it.
  return std::optional<RowText>(RowText{std::move(text.data), text.size, frame.record_count});
}

// An empty result means the text does not start with `[` and end with `]`, so not even blanks
// around the array are accepted. Otherwise there is at least one range, and the ranges leave out
// the outer brackets and the comma at each cut.
std::vector<std::pair<size_t, size_t>> SstReader::split_row_text(std::string_view text,
                                                                 size_t parts) {
  std::vector<std::pair<size_t, size_t>> out;
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return out;
  // Every record object this system writes opens with its event id; a
  // quote right after a brace cannot be inside a string.
  constexpr std::string_view kCut = ",{\"event_id\":";
  const size_t last = text.size() - 1;
  size_t begin = 1;
  // With `parts` of 0 or 1 the body never runs, so the division below cannot be by zero, and the
  // whole inside of the array becomes one range.
  for (size_t k = 1; k < parts; ++k) {
    // For 1000 bytes and 4 parts the targets are 250, 500 and 750, each cut falling on the first
    // match at or after its target. If one record reaches past the next target, begin + 1 takes
    // over, so the search moves forward and no range before the last is empty.
    const size_t target = std::max(begin + 1, text.size() / parts * k);
    if (target >= last) break;
    const size_t cut = text.find(kCut, target);
    if (cut == std::string_view::npos || cut >= last) break;
    out.emplace_back(begin, cut);
    // Skips the comma, so the next range opens on the record's brace.
    begin = cut + 1;
  }
  out.emplace_back(begin, last);
  return out;
}

// Expects begin <= end <= text.size(), as split_row_text produces. At least one record is
// expected: `visit` is called before the end is tested, so an empty range is left for `visit` to
// refuse.
JsonResult<uint64_t> SstReader::read_row_range(
    std::string_view text, size_t begin, size_t end,
    const std::function<JsonResult<void>(JsonReader&)>& visit) {
  JsonReader r(text.substr(begin, end - begin));
  // The enclosing array's level, as when the whole text is read.
  HV_TRY(r.enter());
  uint64_t count = 0;
  for (;;) {
    HV_TRY(visit(r));
    ++count;
    const int c = r.peek_nonws();
    // The end of the range right after a complete record is the only successful exit. A cut inside
    // a record instead shows up as a failed visit or as a character other than a comma here.
    if (c < 0) break;
    if (c != ',') return unexpected(r.peek_error("expected `,` or `]`"));
    r.advance();
  }
  return count;
}

SstReader::SstReader(std::vector<CausalRecord> records, SstSummary summary, uint32_t version)
    : records_(std::move(records)), summary_(std::move(summary)), version_(version) {
  // try_emplace leaves an existing entry alone, so the earliest copy wins: ids A, B, A give A at 0
  // and B at 1. The positions index records_, which must keep its order from here on.
  first_.reserve(records_.size());
  for (size_t i = 0; i < records_.size(); ++i) first_.try_emplace(records_[i].event_id, i);
}

// The pointer refers to an element of records_, so it must not be used after the records are
// released or the reader is destroyed.
const CausalRecord* SstReader::find(const EventId& id) const {
  auto it = first_.find(id);
  return it == first_.end() ? nullptr : &records_[it->second];
}

// ---------------------------------------------------------------------------
// SstPointReader

namespace {

// The id a record value's text opens with ({"event_id":"<36 characters>"),
// or nothing when it opens otherwise.
std::optional<EventId> leading_event_id(std::string_view t) {
  // The head is 13 characters, so the id takes bytes 13 to 48 and its closing quote must be byte
  // 49. Any other spacing, key order or array form yields nothing, and the caller then parses the
  // record in full.
  constexpr std::string_view kHead = "{\"event_id\":\"";
  constexpr size_t kIdChars = 36;
  if (t.size() < kHead.size() + kIdChars + 1 || !t.starts_with(kHead) ||
      t[kHead.size() + kIdChars] != '"') {
    return std::nullopt;
  }
  auto id = EventId::parse(t.substr(kHead.size(), kIdChars));
  if (!id) return std::nullopt;
  return *id;
}

// The tenant a record's text names right after its id
// ({"event_id":"<id>","tenant_id":"<tenant>"), when it does so without an
// escape.
std::optional<std::string_view> leading_tenant(std::string_view t) {
  // Starts with the id's closing quote at byte 49 and is 15 characters long, so the tenant's name
  // starts at byte 64.
  constexpr std::string_view kTenantKey = "\",\"tenant_id\":\"";
  constexpr size_t kAt = 13 + 36;  // after {"event_id":"<id>
  if (t.size() <= kAt + kTenantKey.size() || t.substr(kAt, kTenantKey.size()) != kTenantKey) {
    return std::nullopt;
  }
  const size_t from = kAt + kTenantKey.size();
  const size_t end = t.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view named = t.substr(from, end - from);
  // An escaped name differs from the decoded tenant it stands for, so comparing raw bytes would
  // miss it. Such a record goes to the unnamed group, where the built record decides.
  if (named.find('\\') != std::string_view::npos) return std::nullopt;
  return named;
}

// The packing of a point reader's runs trades a little size for speed: it
// runs once per opened file, on the read that opens it.
constexpr int kPackAcceleration = 1;

// Returns t.size() when only blanks remain, so callers must test the index before reading t[i].
size_t skip_blanks(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) ++i;
  return i;
}

}  // namespace

SstResult<SstPointReader> SstPointReader::open(const std::filesystem::path& path) {
  HV_TRY_ASSIGN(std::string file, read_whole_file(path));
  HV_TRY_ASSIGN(CheckedFrame frame, check_frame(file));
  SstPointReader out;
  if (frame.version != kRowVersion) {
    // Decodes from the full image, so the frame is checked a second time; this keeps
    // SstReader::decode the single path for columnar files.
    HV_TRY_ASSIGN(SstReader whole, SstReader::decode(file));
    out.count_ = whole.records().size();
    out.whole_ = std::make_shared<const SstReader>(std::move(whole));
    return out;
  }
  if (frame.record_count == 0) return out;  // not decoded, as in SstReader::decode
  HV_TRY_ASSIGN(DecodedText decoded, lz4_decode(frame.body, frame.uncompressed_len));
  std::string().swap(file);
  const std::string_view text = decoded.view();
  // Each record's text [begin, end) in the decoded text, while it is read.
  struct Span {
    uint64_t begin;
    uint32_t length;
  };
  std::vector<Span> spans;
  // The header's count lies outside the body's CRC, so the reservation is also bounded by how many
  // records the text could hold.
  spans.reserve(std::min<size_t>(frame.record_count, text.size() / kMinRecordTextBytes));
  out.ids_.reserve(spans.capacity());
  // The array's structure only; each record is read in full when it is
  // built (a record that does not build is reported then).
  auto malformed = [](size_t at) {
    return unexpected(SstError::json("malformed record array at byte " + std::to_string(at)));
  };
  size_t i = skip_blanks(text, 0);
  if (i >= text.size() || text[i] != '[') return malformed(i);
  i = skip_blanks(text, i + 1);
  if (i < text.size() && text[i] == ']') {
    i = skip_blanks(text, i + 1);
  } else {
    for (;;) {
      // A comma leads back here, so a trailing comma as in `[{...},]` is refused: the bracket that
      // follows opens no record.
      if (i >= text.size() || (text[i] != '{' && text[i] != '[')) return malformed(i);
      const size_t begin = i;
      const size_t end = json_composite_end(text, begin);
      // Lengths are stored in 32 bits, so a longer record has to be refused before the casts.
      if (end == std::string_view::npos || end - begin > UINT32_MAX) return malformed(begin);
      const std::string_view value = text.substr(begin, end - begin);
      std::optional<EventId> id = leading_event_id(value);
      // The slow path for a record that does not open with its id. It is parsed only to learn the
      // id and then dropped, so one that does not parse fails the whole open instead of a later
      // lookup.
      if (!id) {
        auto record = CausalRecord::deserialize(value);
        if (!record) return unexpected(SstError::json(record.error().to_string()));
        id = record->event_id;
      }
      // Pushed before its span, so spans.size() is this record's own place, counted from 0.
      out.ids_.push_back(IdPlace{*id, static_cast<uint32_t>(spans.size())});
      spans.push_back(Span{begin, static_cast<uint32_t>(end - begin)});
      i = skip_blanks(text, end);
      if (i < text.size() && text[i] == ',') {
        i = skip_blanks(text, i + 1);
        continue;
      }
      if (i < text.size() && text[i] == ']') {
        i = skip_blanks(text, i + 1);
        break;
      }
      return malformed(i);
    }
  }
  // Only blanks may follow the closing bracket.
  if (i != text.size()) return malformed(i);
  if (spans.size() != frame.record_count) {
    return unexpected(count_mismatch(frame.record_count, spans.size()));
  }
  out.count_ = spans.size();
  // The first place of each id: sorted by id, then place, one per id.
  std::sort(out.ids_.begin(), out.ids_.end(), [](const IdPlace& a, const IdPlace& b) {
    return a.id != b.id ? a.id < b.id : a.place < b.place;
  });
  out.ids_.erase(std::unique(out.ids_.begin(), out.ids_.end(),
                             [](const IdPlace& a, const IdPlace& b) { return a.id == b.id; }),
                 out.ids_.end());
  out.ids_.shrink_to_fit();
  // Group the places by tenant.
  std::vector<std::pair<std::string_view, uint32_t>> named;
  // The names are views into the decoded text, which therefore has to outlive this list.
  named.reserve(spans.size());
  for (uint32_t k = 0; k < spans.size(); ++k) {
    if (auto t = leading_tenant(text.substr(spans[k].begin, spans[k].length))) {
      named.emplace_back(*t, k);
    } else {
      out.unnamed_.push_back(k);
    }
  }
  // Entries were added in place order and a stable sort keeps that order within a tenant. The
  // merge in tenant_records relies on ascending places.
  std::stable_sort(named.begin(), named.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.by_tenant_.reserve(named.size());
  // A first pass over the sorted list counts the distinct tenants and their name bytes, so the
  // arrays below are reserved once at their final size.
  size_t tenants = 0, name_bytes = 0;
  for (size_t i = 0; i < named.size(); ++i) {
    if (i == 0 || named[i].first != named[i - 1].first) {
      ++tenants;
      name_bytes += named[i].first.size();
    }
  }
  if (name_bytes > UINT32_MAX) return unexpected(SstError::json("tenant names too long"));
  out.tenant_ranges_.reserve(tenants);
  out.tenant_names_.reserve(name_bytes);
  // Each turn consumes one tenant's group. Tenants a, b, a at places 0, 1, 2 give by_tenant_ = 0,
  // 2, 1 and tenant_names_ = "ab"; a gets name offset 0, begin 0, count 2, and b gets name offset
  // 1, begin 2, count 1.
  for (size_t i = 0; i < named.size();) {
    size_t j = i;
    while (j < named.size() && named[j].first == named[i].first) {
      out.by_tenant_.push_back(named[j].second);
      ++j;
    }
    out.tenant_ranges_.push_back(TenantRange{static_cast<uint32_t>(out.tenant_names_.size()),
                                             static_cast<uint32_t>(named[i].first.size()),
                                             static_cast<uint32_t>(i),
                                             static_cast<uint32_t>(j - i)});
    out.tenant_names_.append(named[i].first);
    i = j;
  }
  // Releases the list before packing starts, so that both are not held at once.
  std::vector<std::pair<std::string_view, uint32_t>>().swap(named);
  out.unnamed_.shrink_to_fit();
  // Pack the text again in runs of records that decode on their own; each
  // place counts from the start of its run. The packed runs are gathered,
  // then kept at their exact size.
  const size_t runs = (spans.size() + kChunkRecords - 1) / kChunkRecords;
  out.chunks_.reserve(runs);
  out.places_.reserve(spans.size());
  std::string packed;
  std::string packed_run;
  for (size_t first = 0; first < spans.size(); first += kChunkRecords) {
    // Inclusive: the run ends where this record ends. The commas and blanks between its records
    // are packed too, which keeps each offset a plain difference of positions.
    const size_t last = std::min(spans.size(), first + kChunkRecords) - 1;
    const uint64_t begin = spans[first].begin;
    const uint64_t end = spans[last].begin + spans[last].length;
    const std::string_view run = text.substr(begin, end - begin);
    if (run.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
      return unexpected(SstError::decompress("a run of " + std::to_string(run.size()) +
                                             " bytes exceeds the encoder's limit"));
    }
    for (size_t k = first; k <= last; ++k) {
      // With records at bytes 1 and 102 of the text, the offsets are 0 and 101. The size check
      // above keeps every offset within 32 bits.
      out.places_.push_back(Place{static_cast<uint32_t>(spans[k].begin - begin), spans[k].length});
    }
    // Sized to LZ4's worst case, so input that does not compress still fits.
    packed_run.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(run.size()))));
    const int n = LZ4_compress_fast(run.data(), packed_run.data(), static_cast<int>(run.size()),
                                    static_cast<int>(packed_run.size()), kPackAcceleration);
    if (n <= 0) return unexpected(SstError::decompress("cannot pack a run of records"));
    // Takes packed.size() as the run's offset, so this must come before the append.
    out.chunks_.push_back(Chunk{packed.size(), static_cast<uint32_t>(n),
                                static_cast<uint32_t>(run.size())});
    packed.append(packed_run.data(), static_cast<size_t>(n));
  }
  out.packed_.assign(packed);
  return out;
}

// The view points into `buf` and lasts only until `buf` is next written or resized. The buffer
// grows but never shrinks, so it may hold leftovers of a longer run past text_len, and the view is
// cut to that length.
SstResult<std::string_view> SstPointReader::chunk_text(uint32_t k, std::string& buf) const {
  const Chunk& c = chunks_[k / kChunkRecords];
  if (buf.size() < c.text_len) buf.resize(c.text_len);
  const int n = LZ4_decompress_safe(packed_.data() + c.packed_offset, buf.data(),
                                    static_cast<int>(c.packed_len), static_cast<int>(c.text_len));
  if (n < 0 || static_cast<uint32_t>(n) != c.text_len) {
    return unexpected(SstError::decompress("a packed run of records does not decode"));
  }
  return std::string_view(buf.data(), c.text_len);
}

// `run` must be the text of the run that holds place k, since the stored offset counts from the
// start of that run.
SstResult<CausalRecord> SstPointReader::build(uint32_t k, std::string_view run) const {
  const Place& p = places_[k];
  auto record = CausalRecord::deserialize(run.substr(p.offset, p.length));
  if (!record) return unexpected(SstError::json(record.error().to_string()));
  return std::move(*record);
}

SstResult<std::optional<CausalRecord>> SstPointReader::find(const EventId& id) const {
  if (whole_) {
    // Returns a copy, so the result does not depend on the shared reader staying alive.
    const CausalRecord* r = whole_->find(id);
    return r ? std::optional<CausalRecord>(*r) : std::nullopt;
  }
  const std::optional<uint32_t> k = first_place(id);
  if (!k) return std::optional<CausalRecord>();
  thread_local std::string buf;  // reused: a run is tens of KiB
  HV_TRY_ASSIGN(std::string_view run, chunk_text(*k, buf));
  HV_TRY_ASSIGN(CausalRecord record, build(*k, run));
  return std::optional<CausalRecord>(std::move(record));
}

SstResult<std::vector<CausalRecord>> SstPointReader::tenant_records(std::string_view tenant) const {
  std::vector<CausalRecord> out;
  if (whole_) {
    for (const CausalRecord& r : whole_->records())
      if (r.tenant_id.view() == tenant) out.push_back(r);
    return out;
  }
  // The tenant's places and the unnamed ones, merged into file order; only
  // those records are built.
  const std::span<const uint32_t> mine = places_of(tenant);
  out.reserve(mine.size());
  // Each run is decoded once for all the records taken from it.
  thread_local std::string buf;
  std::string_view run;
  // Matches no run number, so the first record taken always decodes its run.
  size_t run_number = SIZE_MAX;
  auto take = [&](uint32_t k) -> SstResult<void> {
    // Places arrive in ascending order, so a run that has been left never comes back and comparing
    // with the last run number is enough.
    if (k / kChunkRecords != run_number) {
      HV_TRY_ASSIGN(run, chunk_text(k, buf));
      run_number = k / kChunkRecords;
    }
    HV_TRY_ASSIGN(CausalRecord record, build(k, run));
    // Decides for the unnamed records, whose text did not give a tenant. Because they are built
    // for every tenant, one that does not build fails the call whichever tenant was asked for.
    if (record.tenant_id.view() == tenant) out.push_back(std::move(record));
    return {};
  };
  size_t a = 0, b = 0;
  // A merge of two ascending lists: places 0, 5, 40 of the tenant and unnamed 3, 41 are taken as
  // 0, 3, 5, 40, 41, which decodes run 0 and run 1 once each. The size test on `b` comes first, so
  // unnamed_ is not indexed past its end.
  while (a < mine.size() || b < unnamed_.size()) {
    if (b == unnamed_.size() || (a < mine.size() && mine[a] < unnamed_[b])) {
      HV_TRY(take(mine[a++]));
    } else {
      HV_TRY(take(unnamed_[b++]));
    }
  }
  return out;
}

std::optional<uint32_t> SstPointReader::first_place(const EventId& id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id,
                             [](const IdPlace& e, const EventId& v) { return e.id < v; });
  // lower_bound stops at the first id not less than the one sought, so equality must still be
  // tested.
  if (it == ids_.end() || it->id != id) return std::nullopt;
  return it->place;
}

std::span<const uint32_t> SstPointReader::places_of(std::string_view tenant) const {
  auto name = [this](const TenantRange& r) {
    return std::string_view(tenant_names_).substr(r.name_offset, r.name_length);
  };
  // Uses the same string_view order as the sort in open; the two must change together, or names
  // that are present would not be found.
  auto it = std::lower_bound(tenant_ranges_.begin(), tenant_ranges_.end(), tenant,
                             [&](const TenantRange& r, std::string_view v) { return name(r) < v; });
  if (it == tenant_ranges_.end() || name(*it) != tenant) return {};
  return std::span<const uint32_t>(by_tenant_).subspan(it->begin, it->count);
}

uint64_t SstPointReader::memory_bytes() const {
  // Counts capacities rather than sizes, since the reserved space is what is held.
  uint64_t bytes = packed_.capacity() + chunks_.capacity() * sizeof(Chunk) +
                   places_.capacity() * sizeof(Place) + ids_.capacity() * sizeof(IdPlace) +
                   (by_tenant_.capacity() + unnamed_.capacity()) * sizeof(uint32_t) +
                   tenant_ranges_.capacity() * sizeof(TenantRange) + tenant_names_.capacity();
  if (whole_) {
    for (const CausalRecord& r : whole_->records()) {
      // An estimate, not a measurement: each record of a columnar file counts its own size plus a
      // flat 256 bytes, and only the embedding is added by its actual length.
      bytes += sizeof(CausalRecord) + 256;
      if (r.embedding) bytes += r.embedding->size() * sizeof(float);
    }
  }
  return bytes;
}

}  // namespace halvane
