// Recovery at open: the snapshots that the last drain saved, the log entries
// above the flushed high-water mark, then the table files, from which every
// derived structure the snapshots do not already hold is rebuilt. Snapshots
// only make opening faster; a damaged or missing one costs time, not data.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <span>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "causal/snapshot.h"
#include "core/side_by_side.h"
#include "engine/checkpoint.h"
#include "engine/engine_internal.h"
#include "trust/chain.h"
#include "vector_hnsw/persist.h"

namespace halvane {

namespace {

// Whether a SoftDelete entry's data is an abort mark.
bool is_abort_mark(const WalEntry& e) {
  if (e.operation != WalOperation::SoftDelete) return false;
  auto v = parse_json(e.data);
  if (!v) return false;
  const JsonValue* flag = v->find(StorageEngine::kAbortMarkKey);
  return flag != nullptr && flag->as_bool().value_or(false);
}

std::optional<EventId> superseded_by_of(const WalEntry& e) {
  auto v = parse_json(e.data);
  if (!v) return std::nullopt;
  const JsonValue* s = v->find("superseded_by");
  if (s == nullptr || !s->is_string()) return std::nullopt;
  auto id = EventId::parse(*s->as_string());
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

// Opening's work in flight: the causal graph snapshot being registered, and
// the table files being read ahead of the thread that applies them. All of
// it is guarded by `mu` except what its threads own.
struct StorageEngine::OpenWork {
  std::optional<checkpoint::CheckpointManifest> checkpoint;
  std::thread dag_thread;

  // ---- table reads (seed_from_sstables applies them in manifest order)
  std::vector<SstEntry> entries;
  // Vectors the snapshot gave the index: a table copy's vector is not read
  // for them. Read-only while the readers run.
  std::unordered_set<EventId> snapshot_vectors;
  std::vector<std::optional<SstResult<std::vector<std::vector<SeedRow>>>>> read;  // guarded by mu
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0;     // guarded by mu: the next file to read
  std::size_t applied = 0;  // guarded by mu: files applied so far
  std::size_t window = 2;   // files read ahead of the one being applied
  bool stop = false;        // guarded by mu
  std::vector<std::thread> readers;

  void join_dag() {
    if (dag_thread.joinable()) dag_thread.join();
  }
  void stop_readers() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (std::thread& t : readers) t.join();
    readers.clear();
  }
  ~OpenWork() {
    stop_readers();
    join_dag();
  }
};

void StorageEngine::OpenWorkDeleter::operator()(OpenWork* work) const { delete work; }

void StorageEngine::start_snapshot_loads() {
  // 1-3. Snapshots named by checkpoint.json, each only when its checksum
  // matches (any problem: skipped, and its content rebuilt from the tables).
  // The causal graph is registered on a thread of its own while the
  // manifest and the tables are read; recover() waits for it.
  open_work_.reset(new OpenWork);
  OpenWork& work = *open_work_;
  work.checkpoint = checkpoint::load_manifest_if_valid(data_dir_);
  if (!work.checkpoint) return;
  const checkpoint::CheckpointManifest& m = *work.checkpoint;
  if (m.hnsw_saved) {
    if (auto snap = load_snapshot_if_valid(data_dir_ / kHnswSnapshotFileName)) {
      for (const HnswSnapshotBucket& bucket : *snap) {
        for (const HnswEntryData& e : bucket.entries) {
          vector_index_->insert(bucket.tenant, e.vector, e.event_id, e.timestamp.wall_ms,
                                e.timestamp.logical);
          recovered_vectors_.insert(e.event_id);
        }
      }
    }
  }
  if (m.dag_saved) {
    auto load = [dag = dag_, path = data_dir_ / "dag.snap"] {
      if (auto nodes = load_dag_if_valid(path)) dag->register_events(*nodes, usable_cpus());
    };
    try {
      work.dag_thread = std::thread(load);
    } catch (const std::system_error&) {
      load();  // no thread to be had: here, now
    }
  }
}

Result<void> StorageEngine::recover() {
  OpenWork& work = *open_work_;
  // 4. The embedding cache.
  if (work.checkpoint && work.checkpoint->embedding_cache_saved) {
    auto loaded = load_embedding_cache_if_valid(
        data_dir_ / "embedding.cache",
        config_.auto_embed ? config_.embedding_cache_capacity : 0,
        std::string(kLoadedCacheOwner));
    if (loaded) embedding_cache_ = std::shared_ptr<EmbeddingCache>(std::move(loaded));
  }
  // The log's records go into the graph the snapshot filled.
  work.join_dag();

  // 5-7. Log entries above the mark, in timestamp order.
  const HybridTimestamp mark = manifest_->flushed_high_water_mark();
  HV_TRY_ASSIGN(std::vector<WalEntry> kept, wal_->replay_all(mark));
  // The log the tables already hold: segments a drain's background removal
  // had not reached when the store closed, and newest segments of flushed
  // entries only (sealed now, their next segment made by the next append),
  // collected in the background when there are many.
  if (mark.wall_ms != 0) {
    (void)wal_->seal_found_at_or_below(mark);
    (void)wal_->gc_segments_before(mark);
  }
  if (kept.empty()) return {};
  stats_->wal_recovery_records.add(kept.size());

  // Inserts whose transaction was aborted after they were logged.
  std::unordered_map<EventId, HybridTimestamp> aborted;
  for (const WalEntry& e : kept) {
    if (!is_abort_mark(e)) continue;
    auto [it, inserted] = aborted.emplace(e.event_id, e.timestamp);
    if (!inserted && e.timestamp > it->second) it->second = e.timestamp;
  }

  // Every replayed record goes into the one active memtable; recovery never
  // rotates.
  const std::shared_ptr<MemTable> active = active_snapshot();
  for (const WalEntry& e : kept) {
    // Once this memtable's flush holds the entry's effect, the entry is not
    // replayed again; nothing written from now on is stamped below it.
    active->note_log_time(e.timestamp);
    clock_->observe(e.timestamp);
    switch (e.operation) {
      case WalOperation::Insert: {
        auto decoded = CausalRecord::deserialize(e.data);
        if (!decoded) {
          return unexpected(
              OrviError::internal("WAL replay deser error: " + decoded.error().to_string()));
        }
        CausalRecord rec = std::move(*decoded);
        if (auto a = aborted.find(rec.event_id); a != aborted.end() && a->second > e.timestamp) {
          break;
        }
        if (rec.commit_ts == UNCOMMITTED_COMMIT_TS) rec.commit_ts = rec.write_ts;
        clock_->observe(rec.timestamp);
        if (rec.idempotency_key) {
          std::lock_guard bl(bloom_mu_);
          idempotency_bloom_->insert(*rec.idempotency_key);
        }
        if (rec.chain_hash) {
          // The tip is the hash of the tenant's newest chained record (a
          // re-embedding logs an older record again).
          const std::uint64_t at = chain_write_ts(rec).to_packed();
          auto [it, inserted] = recovered_tips_.try_emplace(rec.tenant_id, at, *rec.chain_hash);
          if (!inserted && at >= it->second.first) it->second = {at, *rec.chain_hash};
        }
        auto ins = active->insert(rec);
        if (!ins) {
          // The same record logged again (a re-embedding): its new vector.
          const auto* conflict = ins.error().get_if<OrviError::IdempotencyConflict>();
          if (conflict && conflict->existing_eid == rec.event_id && rec.embedding) {
            active->set_embedding(rec.event_id, *rec.embedding);
          }
        }
        if (!dag_->contains(rec.event_id)) {
          dag_->register_event(rec.event_id, rec.caused_by, rec.timestamp);
        }
        if (rec.embedding && recovered_vectors_.insert(rec.event_id).second) {
          vector_index_->insert(rec.tenant_id.view(), *rec.embedding, rec.event_id,
                                rec.timestamp.wall_ms, rec.timestamp.logical);
        }
        temporal_index_.insert(rec.event_id, rec.timestamp.wall_ms);
        index_observed_time(rec);
        tag_index_.insert(rec.tenant_id.view(), rec.event_id, rec.tags);
        pinned_index_.note(rec);
        break;
      }
      case WalOperation::SoftDelete: {
        if (is_abort_mark(e)) break;
        // Each deletion through set_tombstone, so the record ends with its
        // earliest logged deletion time, whatever the order of the entries.
        if (active->mark_deleted(e.event_id, e.timestamp) == MarkResult::Applied) break;
        // A table copy tombstoned at or before this entry holds the mark: no
        // second copy.
        if (auto stored = sstable_get(e.event_id); stored && set_tombstone(*stored, e.timestamp)) {
          (void)active->insert(std::move(*stored));
        }
        break;
      }
      case WalOperation::Supersede: {
        auto successor = superseded_by_of(e);
        if (!successor) break;
        if (active->mark_superseded(e.event_id, *successor) == MarkResult::Applied) break;
        if (auto stored = sstable_get(e.event_id); stored && stored->superseded_by != successor) {
          stored->superseded_by = *successor;
          (void)active->insert(std::move(*stored));
        }
        break;
      }
      case WalOperation::Update:
      case WalOperation::Commit:
        break;
    }
  }
  std::lock_guard lock(chain_mu_);
  for (const auto& [tenant, tip] : recovered_tips_) chain_tips_.set_tip(tenant, tip.second);
  return {};
}

namespace {

// A record's chain time without hashing it, unless it may have been
// re-stamped by a mark (the case TableChainTipSeeder::observe hashes).
bool needs_chain_hashing(const RecordSeed& s) {
  return (s.deleted || s.superseded) && s.write_ts > s.timestamp;
}

SeedRow seed_row_of(const CausalRecord& r) {
  SeedRow row;
  RecordSeed& s = row.seed;
  s.event_id = r.event_id;
  s.tenant_id = r.tenant_id;
  s.timestamp = r.timestamp;
  s.write_ts = r.write_ts;
  s.tags = r.tags;
  s.caused_by = r.caused_by;
  s.importance_hint = r.importance_hint;
  s.idempotency_key = r.idempotency_key;
  s.chain_hash = r.chain_hash;
  s.deleted = r.deleted_at.has_value();
  s.superseded = r.superseded_by.has_value();
  s.has_embedding = r.embedding.has_value();
  s.embedding = r.embedding;
  s.payload = r.payload;
  if (r.chain_hash) row.chain_ts = chain_write_ts(r).to_packed();
  return row;
}

// Reads one record's seed fields into a new row of `rows`.
template <class Want>
JsonResult<void> read_seed_row(JsonReader& r, std::vector<SeedRow>& rows, const Want& want_vector) {
  r.skip_ws();
  const std::size_t begin = r.index();
  SeedRow& row = rows.emplace_back();
  HV_TRY(read_record_seed(r, row.seed, want_vector));
  if (row.seed.chain_hash) {
    row.chain_ts = row.seed.write_ts.to_packed();
    if (needs_chain_hashing(row.seed)) {
      HV_TRY_ASSIGN(CausalRecord full,
                    CausalRecord::deserialize(r.text().substr(begin, r.index() - begin)));
      row.chain_ts = chain_write_ts(full).to_packed();
    }
  }
  return {};
}

// The seed rows of one table file, in file order, in runs of consecutive
// records. `want_vector(id)` says whether a record's vector is needed. A
// large row-layout file is cut into up to `parts` runs read on as many
// threads. Any failure of the field reader is answered by reading the file
// again as a whole, and then by the whole-record reader, so that a damaged
// file fails with the same error as before and a file the field reader
// cannot follow is still read.
template <class Want>
SstResult<std::vector<std::vector<SeedRow>>> read_table_seeds(const std::filesystem::path& path,
                                                              std::uint32_t expected,
                                                              const Want& want_vector,
                                                              unsigned parts) {
  using Runs = std::vector<std::vector<SeedRow>>;
  if (parts > 1) {
    auto text = SstReader::open_row_text(path);
    if (text && *text) {
      const std::string_view view = (*text)->view();
      const auto ranges = SstReader::split_row_text(view, parts);
      Runs runs(ranges.size());
      std::vector<std::optional<std::uint64_t>> counts(ranges.size());
      auto read_range = [&](std::size_t j) {
        runs[j].reserve((*text)->header_count / ranges.size() + 1);
        auto n = SstReader::read_row_range(
            view, ranges[j].first, ranges[j].second,
            [&](JsonReader& r) { return read_seed_row(r, runs[j], want_vector); });
        if (n) counts[j] = *n;
      };
      std::vector<std::function<void()>> jobs;
      for (std::size_t j = 0; j < ranges.size(); ++j) {
        jobs.emplace_back([&read_range, j] { read_range(j); });
      }
      run_side_by_side(jobs, true);
      std::uint64_t total = 0;
      bool whole = true;
      for (const auto& c : counts) {
        whole = whole && c.has_value();
        total += c.value_or(0);
      }
      if (whole && total == (*text)->header_count) return runs;
    }
  }

  Runs runs(1);
  std::vector<SeedRow>& rows = runs[0];
  rows.reserve(expected);
  auto visit = [&](JsonReader& r) { return read_seed_row(r, rows, want_vector); };
  if (SstReader::for_each_record(path, visit)) return runs;
  rows.clear();
  rows.shrink_to_fit();
  HV_TRY_ASSIGN(SstReader whole, SstReader::open(path));
  for (const CausalRecord& r : whole.records()) {
    SeedRow row = seed_row_of(r);
    if (row.seed.embedding && !want_vector(r.event_id)) row.seed.embedding.reset();
    rows.push_back(std::move(row));
  }
  return runs;
}

}  // namespace

void StorageEngine::apply_table_seeds(const std::vector<std::vector<SeedRow>>& runs,
                                      const std::unordered_set<EventId>& snapshot_vectors,
                                      std::unordered_set<EventId>& table_vectors,
                                      TableChainTipSeeder& seeder, unsigned threads) {
  auto each_row = [&runs](auto&& f) {
    for (const std::vector<SeedRow>& run : runs) {
      for (const SeedRow& row : run) f(row.seed, row);
    }
  };
  threads = std::max(1u, threads);
  auto for_runs = [&](auto&& f) {
    std::vector<std::function<void()>> jobs;
    for (std::size_t j = 0; j < runs.size(); ++j) jobs.emplace_back([&f, j] { f(j); });
    run_side_by_side(jobs, threads > 1);
  };

  // The tag index: each run's ids grouped by (tenant, tag), in row order
  // (runs side by side), the groups of all runs joined in run order, then
  // each key filled at once, the keys spread over the threads. A key's ids
  // arrive in file order, as from one thread reading row by row.
  using TagKey = std::pair<std::string_view, std::string_view>;
  struct TagKeyHash {
    std::size_t operator()(const TagKey& k) const noexcept {
      const std::size_t a = std::hash<std::string_view>()(k.first);
      return a ^ (std::hash<std::string_view>()(k.second) + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
    }
  };
  using TagGroups = std::unordered_map<TagKey, std::vector<EventId>, TagKeyHash>;
  auto tags = [&] {
    std::vector<TagGroups> per_run(runs.size());
    for_runs([&](std::size_t j) {
      TagGroups& groups = per_run[j];
      for (const SeedRow& row : runs[j]) {
        for (const std::string& tag : row.seed.tags) {
          groups[TagKey(row.seed.tenant_id.view(), tag)].push_back(row.seed.event_id);
        }
      }
    });
    TagGroups all = std::move(per_run.front());
    for (std::size_t j = 1; j < per_run.size(); ++j) {
      for (auto& [key, ids] : per_run[j]) {
        std::vector<EventId>& to = all[key];
        if (to.empty()) {
          to = std::move(ids);
        } else {
          to.insert(to.end(), ids.begin(), ids.end());
        }
      }
    }
    // Largest keys first, taken by the threads one at a time.
    std::vector<const TagGroups::value_type*> keys;
    keys.reserve(all.size());
    for (const auto& kv : all) keys.push_back(&kv);
    std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) {
      return a->second.size() > b->second.size();
    });
    std::atomic<std::size_t> next{0};
    std::vector<std::function<void()>> jobs(
        std::min<std::size_t>(threads, std::max<std::size_t>(1, keys.size())), [&] {
          for (std::size_t k; (k = next.fetch_add(1)) < keys.size();) {
            tag_index_.insert_many(keys[k]->first.first, keys[k]->first.second, keys[k]->second);
          }
        });
    run_side_by_side(jobs, threads > 1);
  };

  auto dag = [&] {
    // Causal links of records flushed since the last drain are in no
    // snapshot: rebuild them from the records themselves. Which rows the
    // graph lacks is looked up side by side (the graph only grows here),
    // then those rows are registered in file order.
    std::vector<std::vector<std::uint32_t>> missing(runs.size());
    for_runs([&](std::size_t j) {
      for (std::size_t k = 0; k < runs[j].size(); ++k) {
        if (!dag_->contains(runs[j][k].seed.event_id)) missing[j].push_back(static_cast<std::uint32_t>(k));
      }
    });
    for (std::size_t j = 0; j < runs.size(); ++j) {
      for (std::uint32_t k : missing[j]) {
        const RecordSeed& r = runs[j][k].seed;
        if (!dag_->contains(r.event_id)) dag_->register_event(r.event_id, r.caused_by, r.timestamp);
      }
    }
  };
  auto rest = [&] {
    each_row([&](const RecordSeed& r, const SeedRow&) {
      if (r.idempotency_key) {
        std::lock_guard bl(bloom_mu_);
        idempotency_bloom_->insert(*r.idempotency_key);
      }
      pinned_index_.note(r.tenant_id.view(), r.event_id, r.importance_hint);
      if (r.payload) {
        if (auto t = observed_time_ms(*r.payload)) {
          observed_time_index_.insert(r.tenant_id.view(), r.event_id, *t);
        }
      }
      if (r.has_embedding && !snapshot_vectors.contains(r.event_id) &&
          table_vectors.insert(r.event_id).second) {
        vector_index_->insert(r.tenant_id.view(), *r.embedding, r.event_id, r.timestamp.wall_ms,
                              r.timestamp.logical);
      }
    });
  };
  // The chain tips' candidates, one per tenant: with many tenants as costly
  // as the rest together, so on a thread of their own.
  auto tips = [&] {
    each_row([&](const RecordSeed& r, const SeedRow& row) {
      if (r.chain_hash) seeder.offer(r.tenant_id, row.chain_ts, *r.chain_hash);
    });
  };
  if (runs.empty()) return;
  run_side_by_side({tags, dag, rest, tips}, threads > 1);
}

void StorageEngine::start_table_reads() {
  OpenWork& work = *open_work_;
  work.entries = manifest_->l0();
  for (auto& e : manifest_->l1()) work.entries.push_back(std::move(e));
  work.snapshot_vectors = recovered_vectors_;
  const std::size_t n = work.entries.size();
  work.read.resize(n);
  if (n == 0) return;
  // The files are read in parallel, at most `window` of them ahead of the
  // one being applied; a large row-layout file is read in parts as well.
  const unsigned cpus = usable_cpus();
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(n, cpus));
  work.window = std::max<std::size_t>(2, 2 * static_cast<std::size_t>(workers));
  for (unsigned t = 0; t < workers; ++t) {
    try {
      work.readers.emplace_back([this, &work, cpus] {
        for (;;) {
          std::size_t i;
          {
            std::unique_lock lock(work.mu);
            work.cv.wait(lock, [&] {
              return work.stop || work.next >= work.entries.size() ||
                     work.next < work.applied + work.window;
            });
            if (work.stop || work.next >= work.entries.size()) return;
            i = work.next++;
          }
          read_table(i, cpus);
        }
      });
    } catch (const std::system_error&) {
      break;  // fewer readers; the applying thread reads the rest itself
    }
  }
}

void StorageEngine::read_table(std::size_t i, unsigned cpus) {
  OpenWork& work = *open_work_;
  const SstEntry& e = work.entries[i];
  const std::uint32_t expected = e.summary ? e.summary->record_count : 0;
  const unsigned parts = static_cast<unsigned>(std::min<std::uint64_t>(
      cpus, expected / std::max<std::uint64_t>(1, options_.open_records_per_part)));
  auto want_vector = [&work](const EventId& id) { return !work.snapshot_vectors.contains(id); };
  auto rows = read_table_seeds(manifest_->table_path(e.filename), expected, want_vector, parts);
  std::lock_guard lock(work.mu);
  work.read[i].emplace(std::move(rows));
  work.cv.notify_all();
}

Result<void> StorageEngine::seed_from_sstables() {
  OpenWork& work = *open_work_;
  // A tenant's tip is its newest chained record, wherever it is stored: the
  // log can hold records older than the newest flushed one (imports,
  // re-embeddings), so the log's candidates compete with the tables'.
  TableChainTipSeeder seeder;
  {
    // Room for the tenants of the largest file at once.
    std::size_t tenants = recovered_tips_.size();
    for (const SstEntry& e : work.entries) {
      if (e.summary) tenants = std::max(tenants, e.summary->tenants.size());
    }
    seeder.reserve(tenants);
  }
  for (const auto& [tenant, tip] : recovered_tips_) seeder.offer(tenant, tip.first, tip.second);
  // So are the links of records no longer stored (purged, or left out of an
  // imported export): the newest of them may be the chain's end.
  for (const PurgedLink& l : purged_links_->all()) {
    seeder.offer(l.tenant, l.chain_ts.to_packed(), l.chain_hash);
  }

  // Vectors the snapshot and the log gave the index. Vectors first met in
  // the tables are collected apart.
  const std::unordered_set<EventId> snapshot_vectors = std::move(recovered_vectors_);
  recovered_vectors_.clear();
  std::unordered_set<EventId> table_vectors;

  // Each file is applied as soon as it and every file before it are read,
  // so the indexes receive the records in the same order as reading one
  // file at a time would give them.
  const unsigned cpus = usable_cpus();
  for (std::size_t i = 0; i < work.entries.size(); ++i) {
    std::optional<SstResult<std::vector<std::vector<SeedRow>>>> got;
    {
      std::unique_lock lock(work.mu);
      if (work.readers.empty()) {
        // No reader thread: read the file here.
        lock.unlock();
        read_table(i, cpus);
        lock.lock();
      }
      work.cv.wait(lock, [&] { return work.read[i].has_value(); });
      got = std::move(work.read[i]);
      work.read[i].reset();
    }
    if (!*got) {
      // A listed table that cannot be read is damage, not absence: opening
      // without its records would silently lose them.
      return unexpected(OrviError::SstableError{"sstable " + work.entries[i].filename + ": " +
                                                got->error().message()});
    }
    apply_table_seeds(**got, snapshot_vectors, table_vectors, seeder, cpus);
    got.reset();
    {
      std::lock_guard lock(work.mu);
      work.applied = i + 1;
    }
    work.cv.notify_all();
  }
  open_work_.reset();
  {
    std::lock_guard lock(chain_mu_);
    // Every tip the log replay set was offered to the seeder first, so the
    // seeder's candidates are the tips: they replace them whole.
    chain_tips_ = TenantChainTips();
    std::move(seeder).apply(chain_tips_);
  }
  recovered_tips_.clear();
  return {};
}

}  // namespace halvane
