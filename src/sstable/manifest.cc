#include "sstable/manifest.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/fs.h"
#include "sstable/atomic_write.h"
#include "sstable/writer.h"

namespace halvane {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

SstEntry SstEntry::make(uint32_t level, uint64_t seq, SstSummary summary) {
  return SstEntry{sst_file_name(level, seq), level, seq,
                  std::make_shared<const SstSummary>(std::move(summary)), /*hold=*/nullptr};
}

TableFileHold::~TableFileHold() {
  if (retired() && owner_.here()) (void)file_system().remove(path_);
}

bool SstEntry::operator==(const SstEntry& o) const {
  if (filename != o.filename || level != o.level || seq != o.seq) return false;
  if (!summary || !o.summary) return summary == o.summary;
  return *summary == *o.summary;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

namespace {

void write_summary(JsonWriter& w, const SstSummary& s) {
  w.begin_object();
  w.key("record_count").u64(s.record_count);
  w.key("min_ts");
  s.min_ts.serialize(w);
  w.key("max_ts");
  s.max_ts.serialize(w);
  w.key("tenants").begin_array();
  for (const TenantId& t : s.tenants) w.string(t.view());
  w.end_array();
  w.key("event_ids").begin_array();
  std::string id;
  for (const EventId& e : s.event_ids) {
    id.clear();
    e.append_to(id);
    w.string(id);
  }
  w.end_array();
  w.key("bloom");
  if (s.bloom) {
    w.begin_array();
    for (uint8_t b : s.bloom->to_bytes()) w.u64(b);
    w.end_array();
  } else {
    w.null();
  }
  w.end_object();
}

void write_entry(JsonWriter& w, const SstEntry& e) {
  w.begin_object();
  w.key("filename").string(e.filename);
  w.key("level").u64(e.level);
  w.key("seq").u64(e.seq);
  w.key("summary");
  write_summary(w, e.summary ? *e.summary : SstSummary{});
  w.end_object();
}

// The pretty text of the body up to and including the "l0" key, and the text
// around the two entry lists: to_json(body) is
//   head + list(l0) + kBetweenLists + list(l1) + kTail
// where list() is "[" + fragments joined by "," + "\n  ]", or "[]" when empty.
std::string body_head(const ManifestBody& body) {
  std::string out;
  JsonWriter w(out, /*pretty=*/true);
  w.begin_object();
  w.key("version").u64(body.version);
  w.key("next_seq").u64(body.next_seq);
  w.key("flushed_high_water_mark");
  body.flushed_high_water_mark.serialize(w);
  w.key("l0");
  return out;
}
constexpr std::string_view kBetweenLists = ",\n  \"l1\": ";
constexpr std::string_view kListEnd = "\n  ]";
constexpr std::string_view kTail = "\n}";

// An upper bound of entry_fragment's length, so that the text of a large
// entry (a level-1 file of millions of ids) is written into room taken once:
// a string that doubles as it grows would hold up to three times the text
// while it copies. Lines of the lists as the pretty writer makes them: a
// line break, the indentation, the value and a comma.
size_t fragment_bound(const SstEntry& e) {
  constexpr size_t kLine = 1 + 12 + 1;  // deeper than the lists' indentation
  size_t n = 1024 + e.filename.size();
  if (!e.summary) return n;
  const SstSummary& s = *e.summary;
  for (const TenantId& t : s.tenants) n += kLine + 2 + 6 * t.value.size();
  n += s.event_ids.size() * (kLine + 38);
  if (s.bloom) n += (s.bloom->bits().size() + 12) * (kLine + 3);
  return n;
}

// One entry as it stands in either list: a line break, its indentation and
// the pretty entry object.
std::string entry_fragment(const SstEntry& e) {
  std::string out;
  out.reserve(fragment_bound(e));
  JsonWriter w(out, /*pretty=*/true);
  w.begin_object();
  w.key("l0");
  w.begin_array();
  const size_t start = out.size();
  write_entry(w, e);
  // In place: no second copy of a large text.
  out.erase(0, start);
  return out;
}

// The manifest text of `body` as pieces to be written one after another:
// each entry's text given by `fragment` (an entry_fragment, perhaps cached)
// and the glue around them. The pieces are views into `held` and the
// fragments it keeps alive, so the text of a large store is never copied
// into one buffer.
struct ManifestText {
  std::string head;
  std::vector<std::shared_ptr<const std::string>> fragments;
  std::vector<std::string_view> pieces;

  std::string join() const {
    size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    std::string out;
    out.reserve(total);
    for (std::string_view p : pieces) out.append(p);
    return out;
  }
};

template <class Fragment>
void assemble(const ManifestBody& body, Fragment&& fragment, ManifestText& text) {
  text.head = body_head(body);
  text.pieces.push_back(text.head);
  for (int level = 0; level < 2; ++level) {
    if (level == 1) text.pieces.push_back(kBetweenLists);
    const std::vector<SstEntry>& list = level == 0 ? body.l0 : body.l1;
    text.pieces.push_back("[");
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) text.pieces.push_back(",");
      text.fragments.push_back(fragment(list[i]));
      text.pieces.push_back(*text.fragments.back());
    }
    text.pieces.push_back(list.empty() ? std::string_view("]") : kListEnd);
  }
  text.pieces.push_back(kTail);
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

constexpr std::string_view kBodyFields[] = {"version", "next_seq", "flushed_high_water_mark", "l0",
                                            "l1"};
constexpr JsonStructSpec kBodySpec{"struct ManifestBody", "struct ManifestBody with 5 elements",
                                   kBodyFields, 4};
constexpr std::string_view kEntryFields[] = {"filename", "level", "seq", "summary"};
constexpr JsonStructSpec kEntrySpec{"struct SstEntry", "struct SstEntry with 4 elements",
                                    kEntryFields, 4};
constexpr std::string_view kSummaryFields[] = {"record_count", "min_ts",    "max_ts",
                                               "tenants",      "event_ids", "bloom"};
constexpr JsonStructSpec kSummarySpec{"struct SstSummary", "struct SstSummary with 6 elements",
                                      kSummaryFields, 5};

// Reports the first required field that was not given, in declaration order.
JsonResult<void> check_required(JsonReader& r, const JsonStructSpec& spec,
                                const std::vector<bool>& seen, size_t required) {
  for (size_t i = 0; i < required; ++i) {
    if (!seen[i]) return unexpected(r.error(json_msg_missing_field(spec.fields[i])));
  }
  return {};
}

JsonResult<std::optional<BloomFilter>> read_bloom(JsonReader& r) {
  HV_TRY_ASSIGN(bool is_null, r.read_null());
  if (is_null) return std::optional<BloomFilter>();
  std::vector<uint8_t> bytes;
  HV_TRY(r.read_array("a sequence", [&](JsonReader& rr) -> JsonResult<void> {
    HV_TRY_ASSIGN(uint8_t b, rr.read_u8());
    bytes.push_back(b);
    return {};
  }));
  auto bloom = BloomFilter::from_bytes(bytes);
  if (!bloom) return unexpected(r.error(bloom.error()));
  return std::optional<BloomFilter>(std::move(bloom).value());
}

// A summary as read, its event ids still in the file's order: the lists of
// all entries are sorted side by side once the text is read.
struct ReadSummary {
  SstSummary summary;
  std::vector<EventId> event_ids;
};

JsonResult<void> read_summary(JsonReader& r, ReadSummary& out) {
  SstSummary& s = out.summary;
  s.bloom.reset();
  std::vector<bool> seen;
  HV_TRY(json_read_struct(r, kSummarySpec, seen, [&](size_t i, JsonReader& rr) -> JsonResult<void> {
    switch (i) {
      case 0: {
        HV_TRY_ASSIGN(s.record_count, rr.read_u32());
        return {};
      }
      case 1: {
        HV_TRY_ASSIGN(s.min_ts, HybridTimestamp::deserialize(rr));
        return {};
      }
      case 2: {
        HV_TRY_ASSIGN(s.max_ts, HybridTimestamp::deserialize(rr));
        return {};
      }
      case 3:
        return rr.read_array("a sequence", [&](JsonReader& er) -> JsonResult<void> {
          HV_TRY_ASSIGN(TenantId t, TenantId::deserialize(er));
          s.tenants.push_back(std::move(t));
          return {};
        });
      case 4: {
        out.event_ids.clear();
        return read_event_id_list(rr, out.event_ids);
      }
      default: {
        HV_TRY_ASSIGN(s.bloom, read_bloom(rr));
        return {};
      }
    }
  }));
  HV_TRY(check_required(r, kSummarySpec, seen, 5));
  return {};
}

// An entry as read; its summary is set by finish_entries.
struct ReadEntry {
  SstEntry entry;
  ReadSummary summary;
};

JsonResult<void> read_entry(JsonReader& r, ReadEntry& out) {
  SstEntry& e = out.entry;
  std::vector<bool> seen;
  HV_TRY(json_read_struct(r, kEntrySpec, seen, [&](size_t i, JsonReader& rr) -> JsonResult<void> {
    switch (i) {
      case 0: {
        HV_TRY(rr.read_string_field(e.filename));
        // The name is joined to the table directory and the file may later
        // be deleted: accept only the names the system itself gives.
        if (!is_sst_file_name(e.filename)) {
          return unexpected(rr.error(json_msg_invalid_value(
              json_describe(JsonValue(e.filename)),
              "a table file name L0-<12 digits>.sst or L1-<12 digits>.sst")));
        }
        return {};
      }
      case 1: {
        HV_TRY_ASSIGN(e.level, rr.read_u32());
        return {};
      }
      case 2: {
        HV_TRY_ASSIGN(e.seq, rr.read_u64());
        return {};
      }
      default:
        out.summary = ReadSummary{};
        return read_summary(rr, out.summary);
    }
  }));
  HV_TRY(check_required(r, kEntrySpec, seen, 4));
  return {};
}

JsonResult<void> read_entry_list(JsonReader& r, std::vector<ReadEntry>& out) {
  return r.read_array("a sequence", [&](JsonReader& rr) -> JsonResult<void> {
    return read_entry(rr, out.emplace_back());
  });
}

// Builds every entry's event-id set (the bulk of a large manifest's work),
// the entries side by side, and moves the entries into `list`.
void finish_entries(std::vector<ReadEntry>& read, std::vector<SstEntry>& list) {
  auto finish = [&read](std::size_t i) {
    ReadSummary& s = read[i].summary;
    s.summary.event_ids = std::move(s.event_ids);
    s.summary.settle();
    read[i].entry.summary = std::make_shared<const SstSummary>(std::move(s.summary));
  };
  std::vector<std::thread> threads;
  std::size_t i = 1;
  for (; i < read.size() && read[i].summary.event_ids.size() >= 4096; ++i) {
    try {
      threads.emplace_back(finish, i);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the rest here
    }
  }
  for (std::size_t k = i; k < read.size(); ++k) finish(k);
  if (!read.empty()) finish(0);
  for (std::thread& t : threads) t.join();
  list.reserve(read.size());
  for (ReadEntry& e : read) list.push_back(std::move(e.entry));
}

// Drops the page-cache pages of the manifest about to be replaced (synced,
// so clean; read again only by an opening). Freed right before the new text
// needs as many pages, they are the ones it gets: memory the machine has
// had free for a while can cost far more to touch again (a virtual machine
// whose host reclaims its guests' free memory), and a manifest of tens of
// MiB written into such pages took ten times as long. A hint: failures
// change nothing.
void drop_cached_text(const fs::path& file) {
  auto f = file_system().open(file, OpenOptions{OpenMode::Read});
  if (!f) return;
  (*f)->drop_cached(0, 0);
}

}  // namespace

std::string Manifest::to_json(const ManifestBody& body) {
  ManifestText text;
  assemble(
      body, [](const SstEntry& e) { return std::make_shared<const std::string>(entry_fragment(e)); },
      text);
  return text.join();
}

JsonResult<ManifestBody> Manifest::parse(std::string_view text) {
  JsonReader r(text);
  ManifestBody body;
  std::vector<ReadEntry> read[2];
  std::vector<bool> seen;
  if (r.peek_nonws() < 0) return unexpected(r.peek_error("EOF while parsing a value"));
  HV_TRY(json_read_struct(r, kBodySpec, seen, [&](size_t i, JsonReader& rr) -> JsonResult<void> {
    switch (i) {
      case 0: {
        HV_TRY_ASSIGN(body.version, rr.read_u32());
        return {};
      }
      case 1: {
        HV_TRY_ASSIGN(body.next_seq, rr.read_u64());
        return {};
      }
      case 2: {
        HV_TRY_ASSIGN(body.flushed_high_water_mark, HybridTimestamp::deserialize(rr));
        return {};
      }
      case 3:
        read[0].clear();
        return read_entry_list(rr, read[0]);
      default:
        read[1].clear();
        return read_entry_list(rr, read[1]);
    }
  }));
  HV_TRY(check_required(r, kBodySpec, seen, 4));
  HV_TRY(r.finish());
  // Both levels' sets at once.
  std::vector<ReadEntry> all = std::move(read[0]);
  const std::size_t l0_count = all.size();
  for (ReadEntry& e : read[1]) all.push_back(std::move(e));
  std::vector<SstEntry> entries;
  finish_entries(all, entries);
  body.l0.assign(std::make_move_iterator(entries.begin()),
                 std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(l0_count)));
  body.l1.assign(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(l0_count)),
                 std::make_move_iterator(entries.end()));
  return body;
}

// ---------------------------------------------------------------------------
// Manifest
// ---------------------------------------------------------------------------

Result<std::optional<std::string>> Manifest::read_text(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(OrviError::io_errno(ec.value()));
  const fs::path file = dir / kFileName;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Only a manifest that does not exist starts empty: one that exists but
    // cannot be examined must not be taken for absent, or the next flush
    // would replace it and orphan every table file it names.
    if (errno != ENOENT) {
      return unexpected(OrviError::internal(
          "read manifest: " + OrviError::io_errno(errno).get_if<OrviError::Io>()->message));
    }
    return std::optional<std::string>();
  }
  auto read = file_system().read_file(file);
  if (!read) {
    const auto* io = read.error().get_if<OrviError::Io>();
    return unexpected(OrviError::internal("read manifest: " + (io ? io->message : read.error().message())));
  }
  return std::optional<std::string>(std::move(*read));
}

Result<std::unique_ptr<Manifest>> Manifest::open(const fs::path& dir) {
  HV_TRY_ASSIGN(std::optional<std::string> text, read_text(dir));
  return open(dir, text);
}

Result<std::unique_ptr<Manifest>> Manifest::open(const fs::path& dir,
                                                 const std::optional<std::string>& text) {
  if (!text) return std::unique_ptr<Manifest>(new Manifest(dir, ManifestBody{}));
  auto body = parse(*text);
  if (!body) return unexpected(OrviError::internal("parse manifest: " + body.error().to_string()));
  return std::unique_ptr<Manifest>(new Manifest(dir, std::move(body).value()));
}

std::shared_ptr<const std::string> Manifest::fragment_of(const SstEntry& e) const {
  auto it = fragments_.find(e.filename);
  if (it != fragments_.end() && it->second.summary == e.summary && it->second.level == e.level &&
      it->second.seq == e.seq) {
    return it->second.text;
  }
  auto text = std::make_shared<const std::string>(entry_fragment(e));
  fragments_[e.filename] = CachedFragment{e.summary, e.level, e.seq, text};
  return text;
}

SstResult<void> Manifest::persist() const {
  HV_TRY(persist_body(/*only_if_changed=*/false));
  return {};
}

SstResult<bool> Manifest::persist_if_changed() const {
  return persist_body(/*only_if_changed=*/true);
}

SstResult<bool> Manifest::persist_body(bool only_if_changed) const {
  // One persist at a time, each writing the body as it is when it starts, so
  // a later persist never writes an older body. The body lock is held only
  // for the copy (entries share their summaries): flushes and readers do not
  // wait for the text or the disk.
  std::lock_guard persisting(persist_mu_);
  ManifestBody body;
  uint64_t changes = 0;
  {
    std::shared_lock lock(mu_);
    if (only_if_changed && changes_ == persisted_changes_) return false;
    body = body_;
    changes = changes_;
  }
  // Entries that left the manifest leave the cache first, so that the text
  // of a compaction's level-1 entry never sits beside the texts of the
  // level-0 entries it replaces.
  std::unordered_set<std::string_view> live;
  for (const auto* list : {&body.l0, &body.l1})
    for (const SstEntry& e : *list) live.insert(e.filename);
  size_t dropped_bytes = 0;
  std::erase_if(fragments_, [&](const auto& kv) {
    if (live.contains(kv.first)) return false;
    dropped_bytes += kv.second.text->size();
    return true;
  });
#ifdef __GLIBC__
  // Texts of this size live in the middle of the heap, where a free alone
  // does not give their pages back; the new entry's text would come on top.
  if (dropped_bytes >= (size_t{16} << 20)) malloc_trim(0);
#endif
  ManifestText text;
  assemble(body, [this](const SstEntry& e) { return fragment_of(e); }, text);
  drop_cached_text(dir_ / kFileName);
  // The replaced manifest (tens of MiB at a million records) is freed on
  // the releasing thread; a reader that has it open keeps it whole.
  HV_TRY(atomic_write(dir_ / kFileName, text.pieces));
  std::unique_lock lock(mu_);
  // Persists run one at a time, each newer than the last: the mark only rises.
  durable_mark_ = body.flushed_high_water_mark;
  persisted_changes_ = changes;
  return true;
}

ManifestBody Manifest::body() const {
  std::shared_lock lock(mu_);
  return body_;
}

std::vector<SstEntry> Manifest::l0() const {
  std::shared_lock lock(mu_);
  return body_.l0;
}

std::vector<SstEntry> Manifest::l1() const {
  std::shared_lock lock(mu_);
  return body_.l1;
}

uint64_t Manifest::next_seq() const {
  std::shared_lock lock(mu_);
  return body_.next_seq;
}

HybridTimestamp Manifest::flushed_high_water_mark() const {
  std::shared_lock lock(mu_);
  return body_.flushed_high_water_mark;
}

HybridTimestamp Manifest::durable_high_water_mark() const {
  std::shared_lock lock(mu_);
  return durable_mark_;
}

size_t Manifest::file_count() const {
  std::shared_lock lock(mu_);
  return body_.l0.size() + body_.l1.size();
}

uint64_t Manifest::record_count() const {
  std::shared_lock lock(mu_);
  uint64_t n = 0;
  for (const auto* list : {&body_.l0, &body_.l1})
    for (const SstEntry& e : *list)
      if (e.summary) n += e.summary->record_count;
  return n;
}

uint64_t Manifest::allocate_seq() {
  std::unique_lock lock(mu_);
  ++changes_;
  return body_.next_seq++;
}

void Manifest::attach_hold(SstEntry& e) const {
  if (!e.hold) e.hold = std::make_shared<TableFileHold>(table_path(e.filename));
}

void Manifest::retire(std::span<const SstEntry> merged) const {
  for (const SstEntry& e : merged) e.hold->retire();
}

void Manifest::register_l0(SstEntry entry, HybridTimestamp covered) {
  attach_hold(entry);
  std::unique_lock lock(mu_);
  ++changes_;
  if (entry.summary && entry.summary->max_ts > body_.flushed_high_water_mark) {
    body_.flushed_high_water_mark = entry.summary->max_ts;
  }
  if (covered > body_.flushed_high_water_mark) body_.flushed_high_water_mark = covered;
  body_.l0.insert(body_.l0.begin(), std::move(entry));
}

void Manifest::register_compaction(SstEntry l1_entry, std::span<const std::string> merged_l0) {
  attach_hold(l1_entry);
  std::unique_lock lock(mu_);
  ++changes_;
  body_.l1.insert(body_.l1.begin(), std::move(l1_entry));
  std::erase_if(body_.l0, [&](const SstEntry& e) {
    return std::find(merged_l0.begin(), merged_l0.end(), e.filename) != merged_l0.end();
  });
}

}  // namespace halvane
