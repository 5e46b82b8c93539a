// Reads and scans over the active memtable, the frozen memtables and the
// table files, and the bounded cache of opened table readers.
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/side_by_side.h"
#include "engine/engine_internal.h"

namespace halvane {

namespace {

bool committed_by(const CausalRecord& r, HybridTimestamp t) {
  return r.commit_ts != UNCOMMITTED_COMMIT_TS && r.commit_ts <= t;
}

// Visible at t: committed by t and not deleted by then.
bool visible_at(const CausalRecord& r, HybridTimestamp t) {
  return committed_by(r, t) && (!r.deleted_at || *r.deleted_at > t);
}

bool committed(const CausalRecord& r) { return r.commit_ts != UNCOMMITTED_COMMIT_TS; }

// Whether table copy `c` replaces the best copy `best` met so far: a later
// write_ts; at equal write_ts the copy with more marks (or the earlier
// tombstone), since a marked copy keeps the record's write_ts
// (compare_copy_marks); then a committed copy over an uncommitted one.
bool newer_table_copy(const CausalRecord& c, const CausalRecord& best) {
  if (c.write_ts != best.write_ts) return c.write_ts > best.write_ts;
  if (const int m = compare_copy_marks(c, best); m != 0) return m > 0;
  return committed(c) && !committed(best);
}

std::vector<SstEntry> all_entries(const Manifest& m) {
  std::vector<SstEntry> entries = m.l0();
  for (auto& e : m.l1()) entries.push_back(std::move(e));
  return entries;
}

// The active memtable, then the frozen ones newest first: a copy in a newer
// memtable decides for its id (it may be a tombstone that hides an older
// live copy).
std::vector<std::shared_ptr<MemTable>> memtables_newest_first(const StorageEngine& engine) {
  std::vector<std::shared_ptr<MemTable>> mems{engine.active_snapshot()};
  auto frozen = engine.frozen_snapshot();
  mems.insert(mems.end(), frozen.rbegin(), frozen.rend());
  return mems;
}

// Whether one of the first `before` memtables holds a copy of the id.
bool held_by_newer(const std::vector<std::shared_ptr<MemTable>>& mems, const EventId& id,
                   std::size_t before) {
  for (std::size_t k = 0; k < before; ++k)
    if (mems[k]->contains(id)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader cache

std::uint64_t StorageEngine::estimate_reader_bytes(const SstReader& reader,
                                                   std::uint64_t file_bytes) {
  // The decoded records: fixed part, payload and strings (about the size of
  // the file's text, which the compressed file approximates from below), and
  // the vectors.
  std::uint64_t bytes = file_bytes;
  for (const CausalRecord& r : reader.records()) {
    bytes += sizeof(CausalRecord) + 256;
    if (r.embedding) bytes += r.embedding->size() * sizeof(float);
  }
  return bytes;
}

std::shared_ptr<const SstReader> StorageEngine::load_sstable_reader(const SstEntry& file) {
  const std::string& filename = file.filename;
  {
    std::lock_guard lock(reader_cache_mu_);
    auto it = reader_cache_.find(filename);
    if (it != reader_cache_.end()) {
      reader_lru_.splice(reader_lru_.end(), reader_lru_, it->second.pos);
      return it->second.reader;
    }
  }
  const std::filesystem::path path = manifest_->table_path(filename);
  auto opened = SstReader::open(path);
  if (!opened) return nullptr;
  auto reader = std::make_shared<const SstReader>(std::move(*opened));
  std::error_code ec;
  const std::uint64_t file_bytes = std::filesystem::file_size(path, ec);
  const std::uint64_t bytes = estimate_reader_bytes(*reader, ec ? 0 : file_bytes);
  cache_reader(filename, CachedReader{reader, nullptr, bytes, {}}, file);
  return reader;
}

namespace {

// The reader cache's key of a tenant's records of a table file. Table file
// names hold no line break, so these keys are nobody else's.
std::string tenant_records_key(const std::string& filename, const TenantId& tenant) {
  return filename + "\nt" + tenant.value;
}

// Whether a compaction merged the file away (its last holder removes it).
bool retired_file(const SstEntry& file) { return file.hold && file.hold->retired(); }

}  // namespace

void StorageEngine::cache_reader(const std::string& key, CachedReader entry,
                                 const SstEntry& file) {
  std::lock_guard lock(reader_cache_mu_);
  if (retired_file(file)) return;
  if (auto it = reader_cache_.find(key); it != reader_cache_.end()) {
    reader_cache_bytes_ -= it->second.bytes;
    reader_lru_.erase(it->second.pos);
    reader_cache_.erase(it);
  }
  reader_lru_.push_back(key);
  entry.pos = std::prev(reader_lru_.end());
  reader_cache_bytes_ += entry.bytes;
  reader_cache_.emplace(key, std::move(entry));
  // Least recently used out first; the entry just added always stays.
  while (reader_cache_bytes_ > options_.reader_cache_bytes && reader_lru_.size() > 1) {
    auto victim = reader_cache_.find(reader_lru_.front());
    reader_cache_bytes_ -= victim->second.bytes;
    reader_cache_.erase(victim);
    reader_lru_.pop_front();
  }
}

std::optional<StorageEngine::CachedReader> StorageEngine::cached_reader(const std::string& key) {
  std::lock_guard lock(reader_cache_mu_);
  auto it = reader_cache_.find(key);
  if (it == reader_cache_.end()) return std::nullopt;
  reader_lru_.splice(reader_lru_.end(), reader_lru_, it->second.pos);
  return it->second;
}

std::shared_ptr<const SstPointReader> StorageEngine::load_point_reader(const SstEntry& file) {
  // Table file names hold no line break, so these keys are nobody else's.
  const std::string key = file.filename + "\np";
  if (auto hit = cached_reader(key)) return hit->point;
  auto opened = SstPointReader::open(manifest_->table_path(file.filename));
  if (!opened) return nullptr;
  auto point = std::make_shared<const SstPointReader>(std::move(*opened));
  cache_reader(key, CachedReader{nullptr, point, point->memory_bytes(), {}}, file);
  return point;
}

std::optional<CausalRecord> StorageEngine::table_copy(const SstEntry& file, const EventId& id) {
  if (auto hit = cached_reader(file.filename)) {
    const SstReader& reader = *hit->reader;
    if (!reader.summary().contains_event(id)) return std::nullopt;
    if (const CausalRecord* c = reader.find(id)) return *c;
    return std::nullopt;
  }
  auto point = load_point_reader(file);
  if (!point) return std::nullopt;
  auto found = point->find(id);
  // A record that does not build: the file is unreadable for this read.
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::optional<StorageEngine::TableRecords> StorageEngine::load_table_records_for(
    const SstEntry& file, const TenantId& tenant, bool keep) {
  if (auto hit = cached_reader(file.filename)) {
    return TableRecords{hit->reader, hit->reader->records()};
  }
  const std::string key = tenant_records_key(file.filename, tenant);
  {
    std::shared_ptr<const std::vector<CausalRecord>> records;
    std::uint64_t cache_id = 0;
    {
      std::lock_guard lock(reader_cache_mu_);
      if (auto it = tenant_records_.find(key); it != tenant_records_.end()) {
        records = it->second.records;
        cache_id = it->second.cache_id;
      }
    }
    if (records) {
      search_cache_.touch(cache_id);
      return TableRecords{records, *records};
    }
  }
  auto point = load_point_reader(file);
  if (!point) return std::nullopt;
  auto built = point->tenant_records(tenant.view());
  if (!built) return std::nullopt;
  auto records = std::make_shared<const std::vector<CausalRecord>>(std::move(*built));
  if (keep) {
    // As estimate_reader_bytes: the fixed part, the strings and payload
    // (about a record's share of the text) and the vector; and the entry.
    const std::uint64_t text_share =
        point->record_count() == 0 ? 0 : point->memory_bytes() / point->record_count();
    std::uint64_t bytes = key.size() + 160;
    for (const CausalRecord& r : *records) {
      bytes += sizeof(CausalRecord) + 256 + text_share;
      if (r.embedding) bytes += r.embedding->size() * sizeof(float);
    }
    {
      std::lock_guard lock(reader_cache_mu_);
      // As in cache_reader: a retired file's records are not kept.
      if (retired_file(file)) return TableRecords{records, *records};
      CachedTenantRecords& entry = tenant_records_[key];
      if (entry.cache_id != 0) search_cache_.remove(entry.cache_id);
      entry.records = records;
      entry.cache_id = search_cache_.add(SearchCache::Kind::TableRecords, key, tenant.value, bytes);
    }
    trim_search_cache(tenant.view());
  }
  return TableRecords{records, *records};
}

void StorageEngine::release_tenant_records(const std::string& key, std::uint64_t cache_id) {
  std::shared_ptr<const std::vector<CausalRecord>> gone;  // freed after the lock
  std::lock_guard lock(reader_cache_mu_);
  auto it = tenant_records_.find(key);
  if (it == tenant_records_.end() || it->second.cache_id != cache_id) return;
  gone = std::move(it->second.records);
  tenant_records_.erase(it);
}

void StorageEngine::trim_search_cache(std::string_view serving) {
  release_search_state(search_cache_.over_bound(serving));
}

void StorageEngine::trim_search_cache_after_read(const TenantId& tenant,
                                                 const std::string& first_file) {
  release_search_state(
      search_cache_.over_bound_after_read(tenant.view(), tenant_records_key(first_file, tenant)));
}

void StorageEngine::release_search_state(const std::vector<SearchCache::Victim>& victims) {
  for (const SearchCache::Victim& v : victims) {
    if (v.kind == SearchCache::Kind::Arena) {
      search_arenas_.release(v.key, v.id);
    } else {
      release_tenant_records(v.key, v.id);
    }
  }
}

std::size_t StorageEngine::reader_cache_entries() const {
  std::lock_guard lock(reader_cache_mu_);
  return reader_cache_.size();
}

std::vector<std::string> StorageEngine::cached_table_files() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(reader_cache_mu_);
    for (const auto& [key, entry] : reader_cache_) out.push_back(key.substr(0, key.find('\n')));
    for (const auto& [key, entry] : tenant_records_) out.push_back(key.substr(0, key.find('\n')));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void StorageEngine::clear_reader_cache() {
  std::lock_guard lock(reader_cache_mu_);
  reader_cache_.clear();
  reader_lru_.clear();
  reader_cache_bytes_ = 0;
  for (const auto& [key, entry] : tenant_records_) search_cache_.remove(entry.cache_id);
  tenant_records_.clear();
}

// ---------------------------------------------------------------------------
// Point reads

std::optional<CausalRecord> StorageEngine::memtable_get(const EventId& id) const {
  if (auto r = active_snapshot()->get(id)) return r;
  auto frozen = frozen_snapshot();
  for (auto it = frozen.rbegin(); it != frozen.rend(); ++it) {
    if (auto r = (*it)->get(id)) return r;
  }
  return std::nullopt;
}

std::optional<CausalRecord> StorageEngine::get(const EventId& id) {
  stats_->reads_get.inc();
  if (auto r = memtable_get(id)) return r;
  return sstable_get(id);
}

std::optional<CausalRecord> StorageEngine::sstable_get(const EventId& id) {
  std::optional<CausalRecord> best;
  for (const SstEntry& e : all_entries(*manifest_)) {
    if (e.summary && !e.summary->contains_event(id)) continue;
    std::optional<CausalRecord> c = table_copy(e, id);
    if (!c) continue;
    if (!best || newer_table_copy(*c, *best)) best = std::move(c);
  }
  return best;
}

std::optional<CausalRecord> StorageEngine::get_scoped(const EventId& id,
                                                      std::string_view tenant_id) {
  auto r = get(id);
  if (!r || r->tenant_id.view() != tenant_id || r->deleted_at) return std::nullopt;
  return r;
}

std::optional<CausalRecord> StorageEngine::get_visible_scoped_at(const EventId& id,
                                                                 std::string_view tenant_id,
                                                                 HybridTimestamp at) {
  auto qualifies = [&](const CausalRecord& c) {
    return c.tenant_id.view() == tenant_id && !c.deleted_at && committed_by(c, at);
  };
  // Memtables, newest first: a qualifying copy is the answer, a tombstoned
  // copy hides the record, any other copy lets the read go on.
  if (auto c = active_snapshot()->get(id)) {
    if (qualifies(*c)) return c;
    if (c->deleted_at) return std::nullopt;
  }
  auto frozen = frozen_snapshot();
  for (auto it = frozen.rbegin(); it != frozen.rend(); ++it) {
    if (auto c = (*it)->get(id)) {
      if (qualifies(*c)) return c;
      if (c->deleted_at) return std::nullopt;
    }
  }
  // Table files: the first copy in each file is a candidate; a tombstoned
  // candidate hides every candidate not written after it.
  std::vector<CausalRecord> copies;
  for (const SstEntry& e : all_entries(*manifest_)) {
    if (e.summary && !e.summary->contains_event(id)) continue;
    if (auto c = table_copy(e, id)) copies.push_back(std::move(*c));
  }
  std::vector<const CausalRecord*> cands;
  for (const CausalRecord& c : copies) cands.push_back(&c);
  const CausalRecord* best = nullptr;
  for (const CausalRecord* c : cands) {
    if (!qualifies(*c)) continue;
    bool hidden = false;
    for (const CausalRecord* t : cands) {
      if (t->deleted_at && !(c->write_ts > t->write_ts)) {
        hidden = true;
        break;
      }
    }
    if (hidden) continue;
    // At equal write_ts a marked copy (a successor) is the newer one.
    const int marks = best == nullptr ? 0 : compare_copy_marks(*c, *best);
    if (best == nullptr || c->write_ts > best->write_ts ||
        (c->write_ts == best->write_ts &&
         (marks > 0 || (marks == 0 && c->commit_ts >= best->commit_ts)))) {
      best = c;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

StorageEngine::LaterRecords StorageEngine::later_records(const TenantId& tenant,
                                                         HybridTimestamp cut,
                                                         HybridTimestamp at) {
  LaterRecords out;
  const std::vector<std::shared_ptr<MemTable>> mems = memtables_newest_first(*this);
  std::vector<EventId> found;
  for (std::size_t k = 0; k < mems.size(); ++k) {
    found.clear();
    mems[k]->visit_newest(tenant.view(), std::nullopt, std::nullopt, at, SIZE_MAX,
                          [&](const CausalRecord& r) {
                            if (r.write_ts > cut) found.push_back(r.event_id);
                          });
    for (const EventId& id : found)
      if (!held_by_newer(mems, id, k)) out.in_memtables.push_back(id);
  }

  // Table files: each copy of a record keeps the record's write_ts, so a file
  // whose newest write time is at or before the cut holds none of them.
  std::vector<SstEntry> files;
  for (SstEntry& e : all_entries(*manifest_)) {
    if (e.summary && (!e.summary->holds_tenant(tenant.view()) || !(e.summary->max_ts > cut))) {
      continue;
    }
    files.push_back(std::move(e));
  }
  std::unordered_map<EventId, const CausalRecord*> best;
  for (const SstEntry& e : files) {
    auto table = load_table_records_for(e, tenant, /*keep=*/false);
    if (!table) continue;
    bool used = false;
    for (const CausalRecord& r : table->records) {
      if (!(r.write_ts > cut) || r.tenant_id != tenant) continue;
      auto [it, inserted] = best.try_emplace(r.event_id, &r);
      if (inserted || newer_table_copy(r, *it->second)) {
        it->second = &r;
        used = true;
      }
    }
    if (used) out.keep_alive.push_back(std::move(table->owner));
  }
  out.in_tables.reserve(best.size());
  for (const auto& [id, r] : best) {
    if (visible_at(*r, at) && !held_by_newer(mems, id, mems.size())) out.in_tables.push_back(r);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Scans

CausalRecord* RecordScan::owned_copy(const CausalRecord* record) {
  // Pointers into different arrays are ordered by std::less only.
  const std::less<const CausalRecord*> before;
  if (owned.empty() || before(record, owned.data()) || !before(record, owned.data() + owned.size())) {
    return nullptr;
  }
  return &owned[static_cast<std::size_t>(record - owned.data())];
}

std::vector<CausalRecord> RecordScan::materialize() && {
  std::vector<CausalRecord> out;
  out.reserve(records.size());
  for (const CausalRecord* r : records) {
    if (CausalRecord* mine = owned_copy(r)) {
      out.push_back(std::move(*mine));
    } else {
      out.push_back(*r);
    }
  }
  return out;
}

std::vector<CausalRecord> StorageEngine::scan(std::string_view tenant_id,
                                              std::optional<MemoryScope> scope,
                                              const std::optional<ScanWindow>& window,
                                              std::size_t limit) {
  std::vector<CausalRecord> records =
      scan_records(*this, tenant_id, scope, window, limit).materialize();
  if (options_.after_scan_hook) options_.after_scan_hook(records);
  return records;
}

namespace {

// The selection of StorageEngine::scan, over items made from the records
// where they are: `from_mem(record, k)` makes one of memtable k's matches
// under that memtable's lock (k = 0 the active one, then the frozen ones
// newest first), `from_table(record)` gives the item of a table record,
// which stays valid while `keep_alive` holds its reader. Items expose the
// record's `event_id` and `timestamp`. Fills `mems` with the memtables read
// and `order` with the selected items, newest event time first. A
// `caller_read` is a scan someone asked for: it counts as a scan read and
// leaves the tenant's table records in the reader cache; otherwise it is the
// engine's own one-off pass (a search arena's build).
template <class Item, class FromMem, class FromTable>
void select_scan(StorageEngine& engine, std::string_view tenant_id,
                 std::optional<MemoryScope> scope, const std::optional<ScanWindow>& window,
                 std::size_t limit, std::vector<std::shared_ptr<MemTable>>& mems,
                 std::vector<std::shared_ptr<const void>>& keep_alive,
                 std::vector<Item>& mem_out, FromMem&& from_mem, FromTable&& from_table,
                 std::vector<const Item*>& order, bool caller_read = true) {
  if (caller_read) engine.stats().reads_scan.inc();
  const HybridTimestamp s = engine.clock()->now();
  if (limit == 0) return;

  mems = memtables_newest_first(engine);
  std::unordered_set<EventId> mem_ids;
  for (std::size_t k = 0; k < mems.size(); ++k) {
    std::vector<Item> found;
    // A frozen memtable's matches that a newer memtable holds are passed
    // over below; its walk goes on until `limit` others are found (or the
    // memtable has no more), so that older copies elsewhere never take
    // their place.
    for (std::size_t want = limit;;) {
      found.clear();
      found.reserve(std::min<std::size_t>(want, 4096));
      mems[k]->visit_newest(tenant_id, scope, window, s, want, [&](const CausalRecord& r) {
        found.push_back(from_mem(r, k));
      });
      if (k == 0 || found.size() < want) break;
      std::size_t passed = 0;
      for (const Item& r : found) {
        passed += mem_ids.count(r.event_id) || held_by_newer(mems, r.event_id, k);
      }
      if (found.size() - passed >= limit || passed == 0) break;
      want = want > SIZE_MAX / 2 ? SIZE_MAX : want * 2;
    }
    mem_ids.reserve(mem_ids.size() + found.size());
    if (k == 0) {
      // Nothing is newer than the active memtable: its matches are kept in
      // place, the first copy of each id.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (!mem_ids.insert(found[i].event_id).second) continue;
        if (kept != i) found[kept] = std::move(found[i]);
        ++kept;
      }
      found.erase(found.begin() + static_cast<std::ptrdiff_t>(kept), found.end());
      mem_out = std::move(found);
      continue;
    }
    mem_out.reserve(mem_out.size() + found.size());
    std::size_t kept = 0;
    for (Item& r : found) {
      if (kept == limit) break;
      if (mem_ids.count(r.event_id) || held_by_newer(mems, r.event_id, k)) continue;
      mem_ids.insert(r.event_id);
      mem_out.push_back(std::move(r));
      ++kept;
    }
  }

  // Table files, newest write times first. Every copy of a record has a
  // write_ts at or after its event time, and a later copy of a record a later
  // write_ts; so once `limit` candidates are at hand, a file whose newest
  // write_ts is older than the limit-th candidate's event time can neither
  // add a candidate nor replace one, and neither can any file after it.
  const TenantId tenant{std::string(tenant_id)};
  std::vector<SstEntry> files;
  for (SstEntry& e : all_entries(engine.manifest())) {
    if (!e.summary) continue;
    if (!e.summary->holds_tenant(tenant.view())) continue;
    if (window && (e.summary->max_ts < window->from || e.summary->min_ts > window->to)) continue;
    files.push_back(std::move(e));
  }
  std::stable_sort(files.begin(), files.end(), [](const SstEntry& a, const SstEntry& b) {
    return a.summary->max_ts > b.summary->max_ts;
  });
  if (engine.options().after_table_list_hook) engine.options().after_table_list_hook();

  std::unordered_map<EventId, const CausalRecord*> best;
  std::unordered_map<EventId, bool> shadowed;  // a memtable holds the id
  {
    // The files hold the records of every tenant they name: room for all of
    // them would be a few MiB to find a tenant's few records among 100,000
    // tenants' (allocated, zeroed and freed on every such scan).
    constexpr std::size_t kMostReserved = 4096;
    std::size_t table_records = 0;
    for (const SstEntry& e : files) table_records += e.summary->record_count;
    best.reserve(std::min({table_records, limit, kMostReserved}));
  }
  auto is_shadowed = [&](const EventId& id) {
    auto it = shadowed.find(id);
    if (it != shadowed.end()) return it->second;
    bool held = mem_ids.count(id) > 0 || held_by_newer(mems, id, mems.size());
    shadowed.emplace(id, held);
    return held;
  };
  // The event times of the candidates at hand.
  auto candidate_times = [&]() {
    std::vector<HybridTimestamp> out;
    out.reserve(mem_out.size() + best.size());
    for (const Item& r : mem_out) out.push_back(r.timestamp);
    for (const auto& [id, r] : best)
      if (visible_at(*r, s) && !is_shadowed(id)) out.push_back(r->timestamp);
    return out;
  };
  // A scan with no limit reads every file: their records (each file's
  // decoding independent of the others') are loaded side by side first, then
  // merged in order below. A one-off pass does not keep the tenant's records
  // in the reader cache, where they would push out the files' point readers
  // that the reads of a recall's results need next.
  std::vector<std::optional<StorageEngine::TableRecords>> preloaded;
  if (limit == SIZE_MAX && files.size() > 1) {
    preloaded.resize(files.size());
    std::atomic<std::size_t> next{0};
    auto load = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();)
        preloaded[i] = engine.load_table_records_for(files[i], tenant, caller_read);
    };
    const std::size_t threads = std::min<std::size_t>(files.size(), usable_cpus());
    run_side_by_side(std::vector<std::function<void()>>(threads, load), threads > 1);
  }
  const SstEntry* first_walked = nullptr;  // the newest file whose records were walked
  std::size_t walked = 0;
  std::size_t walked_records = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const SstEntry& e = files[f];
    if (mem_out.size() + best.size() >= limit) {
      auto times = candidate_times();
      if (times.size() >= limit) {
        std::nth_element(times.begin(), times.begin() + (limit - 1), times.end(),
                         std::greater<HybridTimestamp>());
        if (e.summary->max_ts < times[limit - 1]) break;
      }
    }
    // The tenant's records only, unless the whole file is at hand anyway.
    auto table = preloaded.empty() ? engine.load_table_records_for(e, tenant, caller_read)
                                   : std::move(preloaded[f]);
    if (!table) continue;
    if (first_walked == nullptr) first_walked = &e;
    ++walked;
    walked_records += table->records.size();
    bool used = false;
    for (const CausalRecord& r : table->records) {
      if (r.tenant_id != tenant) continue;
      if (scope && r.scope != *scope) continue;
      if (window && (r.write_ts < window->from || r.write_ts > window->to)) continue;
      auto [it, inserted] = best.try_emplace(r.event_id, &r);
      if (inserted || newer_table_copy(r, *it->second)) {
        it->second = &r;
        used = true;
      }
    }
    if (used) keep_alive.push_back(std::move(table->owner));
  }

  std::vector<const CausalRecord*> table_cands;
  for (const auto& [id, r] : best)
    if (visible_at(*r, s) && !is_shadowed(id)) table_cands.push_back(r);
  std::sort(table_cands.begin(), table_cands.end(),
            [](const CausalRecord* a, const CausalRecord* b) {
              if (a->timestamp != b->timestamp) return a->timestamp > b->timestamp;
              return a->event_id < b->event_id;
            });
  // Merged by event time; only the table records that make the cut are
  // turned into items.
  struct Pick {
    HybridTimestamp timestamp;
    const Item* mem;
    const CausalRecord* table;
  };
  std::vector<Pick> all;
  all.reserve(mem_out.size() + table_cands.size());
  for (const Item& r : mem_out) all.push_back(Pick{r.timestamp, &r, nullptr});
  for (const CausalRecord* r : table_cands) all.push_back(Pick{r->timestamp, nullptr, r});
  std::stable_sort(all.begin(), all.end(),
                   [](const Pick& a, const Pick& b) { return a.timestamp > b.timestamp; });
  if (all.size() > limit) all.resize(limit);
  // The tenant's records of every file walked stayed in the cache while the
  // read ran, past its bound if need be: a short query that walks much to
  // return little finds them again next time. A read that returned most of
  // what it walked (a whole tenant's records) gains little by keeping them;
  // of its files only the newest stays past the bound, where the tenant's
  // next short query starts.
  if (caller_read && walked > 1) {
    std::size_t from_tables = 0;
    for (const Pick& p : all) from_tables += p.table != nullptr;
    if (2 * from_tables >= walked_records) {
      engine.trim_search_cache_after_read(tenant, first_walked->filename);
    }
  }
  order.reserve(all.size());
  for (const Pick& p : all) order.push_back(p.mem != nullptr ? p.mem : from_table(p.table));
}

}  // namespace

RecordScan scan_records(StorageEngine& engine, std::string_view tenant_id,
                        std::optional<MemoryScope> scope, const std::optional<ScanWindow>& window,
                        std::size_t limit) {
  RecordScan scan;
  std::vector<std::shared_ptr<MemTable>> mems;
  select_scan<CausalRecord>(
      engine, tenant_id, scope, window, limit, mems, scan.keep_alive, scan.owned,
      [](const CausalRecord& r, std::size_t) { return r; },
      [](const CausalRecord* r) { return r; }, scan.records);
  return scan;
}

LexicalScan lexical_scan_records(StorageEngine& engine, std::string_view tenant_id,
                                 std::size_t limit, const LexicalScorer& score) {
  LexicalScan scan;
  std::vector<LexicalHit> mem_hits;
  std::vector<const LexicalHit*> order;
  // Table hits are made once the selection is known; a deque keeps them in
  // place as it grows.
  std::deque<LexicalHit> table_hits;
  select_scan<LexicalHit>(
      engine, tenant_id, std::nullopt, std::nullopt, limit, scan.memtables, scan.keep_alive,
      mem_hits,
      [&](const CausalRecord& r, std::size_t k) {
        LexicalHit h = score(r);
        h.memtable = static_cast<std::uint32_t>(k);
        return h;
      },
      [&](const CausalRecord* r) {
        LexicalHit& h = table_hits.emplace_back(score(*r));
        h.borrowed = r;
        return &h;
      },
      order);
  scan.hits.reserve(order.size());
  for (const LexicalHit* h : order) scan.hits.push_back(*h);
  return scan;
}

std::vector<SearchRow> search_rows(StorageEngine& engine, std::string_view tenant_id,
                                   std::string& texts) {
  std::vector<std::shared_ptr<MemTable>> mems;
  std::vector<std::shared_ptr<const void>> keep_alive;
  std::vector<SearchRow> mem_rows;
  std::vector<const SearchRow*> order;
  std::deque<SearchRow> table_rows;
  std::string scratch;
  auto row = [&](const CausalRecord& r) { return search_row(r, texts, scratch); };
  select_scan<SearchRow>(
      engine, tenant_id, std::nullopt, std::nullopt, SIZE_MAX, mems, keep_alive, mem_rows,
      [&](const CausalRecord& r, std::size_t) { return row(r); },
      [&](const CausalRecord* r) { return &table_rows.emplace_back(row(*r)); }, order,
      /*caller_read=*/false);
  std::vector<SearchRow> out;
  out.reserve(order.size());
  for (const SearchRow* r : order) out.push_back(*r);
  return out;
}

std::vector<CausalRecord> StorageEngine::scan_tags_any(std::string_view tenant_id,
                                                       const std::vector<std::string>& tags,
                                                       std::size_t limit) {
  const HybridTimestamp s = clock_->now();
  std::unordered_set<EventId> ids;
  for (const std::string& tag : tags) {
    if (auto found = tag_index_.lookup(tenant_id, tag)) ids.insert(found->begin(), found->end());
  }
  std::vector<CausalRecord> out;
  for (const EventId& id : ids) {
    if (auto r = get_visible_scoped_at(id, tenant_id, s)) out.push_back(std::move(*r));
  }
  std::stable_sort(out.begin(), out.end(), [](const CausalRecord& a, const CausalRecord& b) {
    return a.timestamp > b.timestamp;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

// The first record carrying the key that is a live record of the tenant.
// Memtable hits are read again through `get`, so a later deletion mark wins;
// table hits likewise, because a deleted or superseded copy of a flushed
// record lives in a memtable while the table keeps the unmarked one.
std::optional<CausalRecord> StorageEngine::find_by_idempotency_key(const TenantId& tenant_id,
                                                                   std::string_view key) {
  auto live_for = [](const std::optional<CausalRecord>& r, const TenantId& tenant) {
    return r && r->tenant_id == tenant && !r->deleted_at;
  };
  std::vector<std::shared_ptr<MemTable>> memtables{active_snapshot()};
  for (auto& m : frozen_snapshot()) memtables.push_back(std::move(m));
  for (const auto& memtable : memtables) {
    const std::optional<EventId> hit = memtable->lookup_idempotency_key(key);
    if (!hit) continue;
    std::optional<CausalRecord> record = get(*hit);
    if (live_for(record, tenant_id)) return record;
  }

  std::optional<CausalRecord> found;
  visit_table_records(&tenant_id, [&](const CausalRecord& r) {
    if (r.tenant_id != tenant_id || r.deleted_at || r.idempotency_key != key) return true;
    std::optional<CausalRecord> newest = get(r.event_id);
    if (!live_for(newest, tenant_id)) return true;
    found = std::move(newest);
    return false;
  });
  return found;
}

bool StorageEngine::visit_table_records(const TenantId* tenant,
                                        const std::function<bool(const CausalRecord&)>& visit) {
  ManifestBody levels = manifest_->body();
  std::vector<SstEntry> entries = std::move(levels.l0);
  for (SstEntry& e : levels.l1) entries.push_back(std::move(e));
  for (const SstEntry& entry : entries) {
    if (tenant != nullptr && entry.summary && !entry.summary->holds_tenant(tenant->view())) continue;
    const std::shared_ptr<const SstReader> reader = load_sstable_reader(entry);
    if (!reader) continue;
    for (const CausalRecord& r : reader->records()) {
      if (!visit(r)) return false;
    }
  }
  return true;
}

// The observed-time query.

namespace {

std::optional<std::uint64_t> non_negative_integer(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  return v->as_u64();
}

bool has_any_tag(const CausalRecord& r, const std::vector<std::string>& wanted) {
  for (const std::string& t : r.tags) {
    for (const std::string& w : wanted) {
      if (t == w) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<CausalRecord> query_observed_time(StorageEngine& engine, const TenantId& tenant,
                                              const ObservedTimeQuery& q) {
  engine.stats().reads_scan.inc();
  std::vector<CausalRecord> out;
  if (q.limit == 0) return out;
  const std::vector<EventId> candidates =
      engine.observed_time_index().query_range(tenant.view(), q.observed_start_ms,
                                               q.observed_end_ms);
  for (const EventId& id : candidates) {
    if (out.size() >= q.limit) break;
    const HybridTimestamp at = engine.clock()->now();
    auto rec = engine.get_visible_scoped_at(id, tenant.view(), at);
    if (!rec || rec->commit_ts == UNCOMMITTED_COMMIT_TS) continue;
    if (q.scope && rec->scope != *q.scope) continue;
    if (q.tags && !q.tags->empty() && !has_any_tag(*rec, *q.tags)) continue;
    const auto observed = observed_time_ms(rec->payload);
    if (!observed || *observed < q.observed_start_ms || *observed > q.observed_end_ms) continue;
    if (q.available_as_of_ms) {
      const auto available = non_negative_integer(rec->payload.find("available_at_ms"));
      if (!available || *available > *q.available_as_of_ms) continue;
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace halvane
