// Recovery at open: the snapshots that the last drain saved, the log entries
// above the flushed high-water mark, then the table files, from which every
// derived structure the snapshots do not already hold is rebuilt. Snapshots
// only make opening faster; a damaged or missing one costs time, not data.
#include <unordered_map>

#include "causal/snapshot.h"
#include "storage/checkpoint.h"
#include "storage/engine.h"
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
        for (const DagNodeSnapshot& n : *nodes) {
          dag_->register_event(n.event_id, n.causes, HybridTimestamp{n.wall_ms, n.logical});
        }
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
          idempotency_bloom_.insert(*rec.idempotency_key);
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

Result<void> StorageEngine::seed_from_sstables() {
  std::vector<SstEntry> entries = manifest_->l0();
  for (auto& e : manifest_->l1()) entries.push_back(std::move(e));
  // A tenant's tip is its newest chained record, wherever it is stored: the
  // log can hold records older than the newest flushed one (imports,
  // re-embeddings), so the log's candidates compete with the tables'.
  TableChainTipSeeder seeder;
  for (const auto& [tenant, tip] : recovered_tips_) seeder.offer(tenant, tip.first, tip.second);
  for (const SstEntry& e : entries) {
    auto reader = load_sstable_reader(e.filename);
    if (!reader) {
      // A listed table that cannot be read is damage, not absence: opening
      // without its records would silently lose them.
      auto opened = SstReader::open(manifest_->table_path(e.filename));
      if (!opened) {
        return unexpected(OrviError::SstableError{"sstable " + e.filename + ": " +
                                                  opened.error().message()});
      }
      reader = std::make_shared<const SstReader>(std::move(*opened));
    }
    for (const CausalRecord& r : reader->records()) {
      if (r.idempotency_key) {
        std::lock_guard bl(bloom_mu_);
        idempotency_bloom_.insert(*r.idempotency_key);
      }
      tag_index_.insert(r.tenant_id.view(), r.event_id, r.tags);
      pinned_index_.note(r);
      index_observed_time(r);
      // Causal links and vectors of records flushed since the last drain are
      // in no snapshot: rebuild them from the records themselves.
      if (!dag_->contains(r.event_id)) {
        dag_->register_event(r.event_id, r.caused_by, r.timestamp);
      }
      if (r.embedding && recovered_vectors_.insert(r.event_id).second) {
        vector_index_->insert(r.tenant_id.view(), *r.embedding, r.event_id, r.timestamp.wall_ms,
                              r.timestamp.logical);
      }
      seeder.observe(r);
    }
  }
  {
    std::lock_guard lock(chain_mu_);
    seeder.apply(chain_tips_);
  }
  recovered_vectors_.clear();
  recovered_tips_.clear();
  return {};
}

}  // namespace halvane
