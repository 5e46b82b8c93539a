// Recovery at open: the snapshots that the last drain saved, the log entries
// above the flushed high-water mark, then the table files, from which every
// derived structure the snapshots do not already hold is rebuilt. Snapshots
// only make opening faster; a damaged or missing one costs time, not data.
#include <sched.h>

#include <algorithm>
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

unsigned usable_cpus();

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

Result<void> StorageEngine::recover() {
  // 1-4. Snapshots named by checkpoint.json, each only when its checksum
  // matches (any problem: skipped, and its content rebuilt from the tables).
  if (auto cp = checkpoint::load_manifest_if_valid(data_dir_)) {
    const checkpoint::CheckpointManifest& m = *cp;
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
      if (auto nodes = load_dag_if_valid(data_dir_ / "dag.snap")) {
        dag_->register_events(*nodes, usable_cpus());
      }
    }
    if (m.embedding_cache_saved) {
      auto loaded = load_embedding_cache_if_valid(
          data_dir_ / "embedding.cache",
          config_.auto_embed ? config_.embedding_cache_capacity : 0,
          std::string(kLoadedCacheOwner));
      if (loaded) embedding_cache_ = std::shared_ptr<EmbeddingCache>(std::move(loaded));
    }
  }

  // 5-7. Log entries above the mark, in timestamp order.
  const HybridTimestamp mark = manifest_->flushed_high_water_mark();
  HV_TRY_ASSIGN(std::vector<WalEntry> entries, wal_->replay_all());
  std::vector<WalEntry> kept;
  for (WalEntry& e : entries) {
    if (e.timestamp > mark) kept.push_back(std::move(e));
  }
  entries.clear();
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
        if (active->mark_deleted(e.event_id, e.timestamp) == MarkResult::Applied) break;
        // A table copy already tombstoned holds the mark: no second copy.
        if (auto stored = sstable_get(e.event_id); stored && !stored->deleted_at) {
          stored->deleted_at = e.timestamp;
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

// Which tag shard fills a (tenant, tag) key.
std::size_t tag_shard_of(std::string_view tenant, std::string_view tag) {
  return std::hash<std::string_view>()(tenant) * 31 + std::hash<std::string_view>()(tag);
}

// CPUs this process may run on.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void StorageEngine::apply_table_seeds(const std::vector<std::vector<SeedRow>>& runs,
                                      const std::unordered_set<EventId>& snapshot_vectors,
                                      std::unordered_set<EventId>& table_vectors,
                                      TableChainTipSeeder& seeder, unsigned tag_shards) {
  auto each_row = [&runs](auto&& f) {
    for (const std::vector<SeedRow>& run : runs) {
      for (const SeedRow& row : run) f(row.seed, row);
    }
  };
  // The indexes are filled side by side, each receiving the rows in file
  // order: the tag index in `tag_shards` shards of its keys (a key's ids
  // arrive in the same order as from one thread), the causal graph, and
  // the rest on this thread.
  auto tags = [&](unsigned shard) {
    each_row([&](const RecordSeed& r, const SeedRow&) {
      for (const std::string& tag : r.tags) {
        if (tag_shards > 1 && tag_shard_of(r.tenant_id.view(), tag) % tag_shards != shard) continue;
        tag_index_.insert(r.tenant_id.view(), r.event_id, std::span<const std::string>(&tag, 1));
      }
    });
  };
  auto dag = [&] {
    // Causal links and vectors of records flushed since the last drain are
    // in no snapshot: rebuild them from the records themselves.
    each_row([&](const RecordSeed& r, const SeedRow&) {
      if (!dag_->contains(r.event_id)) dag_->register_event(r.event_id, r.caused_by, r.timestamp);
    });
  };
  auto rest = [&] {
    each_row([&](const RecordSeed& r, const SeedRow& row) {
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
      if (r.chain_hash) seeder.offer(r.tenant_id, row.chain_ts, *r.chain_hash);
    });
  };

  std::vector<std::function<void()>> jobs;
  for (unsigned k = 0; k < std::max(1u, tag_shards); ++k) {
    jobs.emplace_back([&tags, k] { tags(k); });
  }
  jobs.emplace_back(dag);
  jobs.emplace_back(rest);
  run_side_by_side(jobs, tag_shards > 0);
}

Result<void> StorageEngine::seed_from_sstables() {
  std::vector<SstEntry> entries = manifest_->l0();
  for (auto& e : manifest_->l1()) entries.push_back(std::move(e));
  // A tenant's tip is its newest chained record, wherever it is stored: the
  // log can hold records older than the newest flushed one (imports,
  // re-embeddings), so the log's candidates compete with the tables'.
  TableChainTipSeeder seeder;
  for (const auto& [tenant, tip] : recovered_tips_) seeder.offer(tenant, tip.first, tip.second);

  // Vectors the snapshot and the log already gave the index: read-only while
  // the readers run. Vectors first met in the tables are collected apart.
  const std::unordered_set<EventId> snapshot_vectors = std::move(recovered_vectors_);
  recovered_vectors_.clear();
  std::unordered_set<EventId> table_vectors;
  auto want_vector = [&snapshot_vectors](const EventId& id) {
    return !snapshot_vectors.contains(id);
  };

  // The files are read in parallel and applied in manifest order, each as
  // soon as it and every file before it are read, so the indexes receive
  // the records in the same order as a reading one file at a time would give
  // them. At most `window` files are read ahead of the one being applied.
  const std::size_t n = entries.size();
  const unsigned cpus = usable_cpus();
  // Threads that fill the tag index while a table's rows are applied.
  const unsigned tag_shards = cpus >= 6 ? 3 : cpus >= 3 ? 1 : 0;
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(n, cpus));
  const std::size_t window = std::max<std::size_t>(2, 2 * static_cast<std::size_t>(workers));
  std::vector<std::optional<SstResult<std::vector<std::vector<SeedRow>>>>> read(n);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0;     // guarded by mu: the next file to read
  std::size_t applied = 0;  // guarded by mu: files applied so far
  bool stop = false;        // guarded by mu

  auto read_one = [&](std::size_t i) {
    const SstEntry& e = entries[i];
    const std::uint32_t expected = e.summary ? e.summary->record_count : 0;
    // Files large enough are read in parts as well.
    const unsigned parts = static_cast<unsigned>(
        std::min<std::uint64_t>(cpus, expected / std::max<std::uint64_t>(1, options_.open_records_per_part)));
    auto rows = read_table_seeds(manifest_->table_path(e.filename), expected, want_vector, parts);
    std::lock_guard lock(mu);
    read[i].emplace(std::move(rows));
    cv.notify_all();
  };
  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || next >= n || next < applied + window; });
        if (stop || next >= n) return;
        i = next++;
      }
      read_one(i);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < workers; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer readers; the applying thread reads the rest itself
    }
  }
  auto join_all = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (std::thread& t : threads) t.join();
  };

  for (std::size_t i = 0; i < n; ++i) {
    std::optional<SstResult<std::vector<std::vector<SeedRow>>>> got;
    {
      std::unique_lock lock(mu);
      if (threads.empty()) {
        // No reader thread: read the file here.
        lock.unlock();
        read_one(i);
        lock.lock();
      }
      cv.wait(lock, [&] { return read[i].has_value(); });
      got = std::move(read[i]);
      read[i].reset();
    }
    if (!*got) {
      // A listed table that cannot be read is damage, not absence: opening
      // without its records would silently lose them.
      join_all();
      return unexpected(OrviError::SstableError{"sstable " + entries[i].filename + ": " +
                                                got->error().message()});
    }
    apply_table_seeds(**got, snapshot_vectors, table_vectors, seeder, tag_shards);
    got.reset();
    {
      std::lock_guard lock(mu);
      applied = i + 1;
    }
    cv.notify_all();
  }
  join_all();
  {
    std::lock_guard lock(chain_mu_);
    seeder.apply(chain_tips_);
  }
  recovered_tips_.clear();
  return {};
}

}  // namespace halvane
