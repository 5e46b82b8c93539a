// Rotation, flush, level-0 compaction, log collection, sync and drain.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "causal/snapshot.h"
#include "core/fs.h"
#include "engine/checkpoint.h"
#include "engine/compaction.h"
#include "engine/engine_internal.h"
#include "sstable/writer.h"
#include "vector_hnsw/persist.h"

namespace halvane {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Rotation

std::shared_ptr<MemTable> StorageEngine::freeze_active(bool forced,
                                                       HybridTimestamp* logged_up_to) {
  std::unique_lock slot(slots_->active_mu);
  std::shared_ptr<MemTable> old = slots_->active;
  if (forced ? old->entry_count() == 0 : !old->is_full()) return nullptr;
  stats_->rotations_total.inc();
  (forced ? stats_->rotations_pressure : stats_->rotations_threshold).inc();
  old->freeze();
  // Writers hold the slot shared from their stamp to their log append, and
  // the clock only rises: what was logged so far is at or before its last
  // time, what the new memtable takes is after it.
  if (logged_up_to) *logged_up_to = clock_->last();
  slots_->active = std::make_shared<MemTable>(config_.memtable_size_bytes, old->entry_count());
  std::unique_lock fl(slots_->frozen_mu);
  slots_->frozen.push_back(old);
  return old;
}

void StorageEngine::rotate_memtable(bool forced) {
  if (freeze_active(forced)) (void)flush_oldest_frozen_memtable();
}

std::vector<std::shared_ptr<MemTable>> StorageEngine::take_writer_frees() {
  std::lock_guard lock(compactor_mu_);
  writer_frees_pending_.store(false, std::memory_order_relaxed);
  return std::exchange(writer_frees_, {});
}

void StorageEngine::free_flushed_memtables() {
  if (!writer_frees_pending_.load(std::memory_order_relaxed)) return;
  // A slice of records per write: a whole memtable freed at once would hold
  // one write up for tens of milliseconds. The slice is many times what a
  // write adds, so the frees keep ahead of the memtables that fill up. A
  // writer that finds the lock taken leaves the slice to the next write.
  constexpr std::size_t kRecordsFreedPerWrite = 16;
  std::unique_lock lock(compactor_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  std::shared_ptr<MemTable> done;  // dropped after the lock is released
  bool trim = false;
  if (!writer_frees_.empty()) {
    std::shared_ptr<MemTable>& m = writer_frees_.back();
    // A memtable someone else still holds is freed by its last holder.
    if (m.use_count() > 1 || m->release_records(kRecordsFreedPerWrite)) {
      done = std::move(m);
      writer_frees_.pop_back();
      trim = trim_wanted_ = true;
    }
  }
  if (writer_frees_.empty()) writer_frees_pending_.store(false, std::memory_order_relaxed);
  lock.unlock();
  if (trim) compactor_cv_.notify_all();
}

void StorageEngine::trim_heap() {
#ifdef __GLIBC__
  // A flushed memtable's records lie in the middle of the writers' heap,
  // between what later writes still hold (a new tenant's log partition among
  // them): freeing them gives no page back by itself, and a memtable larger
  // than those that follow it would keep its whole size resident.
  ::malloc_trim(0);
#endif
}

std::shared_ptr<MemTable> StorageEngine::freeze_for_log() {
  HybridTimestamp logged_up_to;
  std::shared_ptr<MemTable> frozen = freeze_active(/*forced=*/true, &logged_up_to);
  if (!frozen) return nullptr;
  // The partitions' active segments fill side by side (a tenant's writes go
  // to its partition), so the trigger is reached as some of them seal while
  // the others are nearly full. Those would seal moments later holding
  // entries of the new memtable, which only another flush, of a memtable a
  // fraction full, could collect; sealed here, this flush collects them.
  // A failure fails the partition: its next append reports it.
  (void)wal_->seal_segments_at_or_below(logged_up_to, options_.wal_segment_bytes / 2);
  return frozen;
}

void StorageEngine::rotate_for_write(bool log_driven) {
  const std::shared_ptr<MemTable> frozen =
      log_driven ? freeze_for_log() : freeze_active(/*forced=*/false);
  // A rotation the log drives goes to the flusher whatever the memtable's
  // size: its flush rewrites the manifest and deletes log segments, which
  // cost the same for a handful of records as for a full memtable.
  if (frozen && flusher_.joinable() &&
      (log_driven || frozen->size_bytes() >= options_.background_flush_min_bytes)) {
    // Back-pressure: past the bound, this writer waits for the flush in
    // progress (flush_mu_) and then flushes the oldest memtable itself, so
    // frozen memtables cannot pile up while the flusher falls behind.
    std::size_t waiting;
    {
      std::shared_lock fl(slots_->frozen_mu);
      waiting = slots_->frozen.size();
    }
    if (waiting > options_.max_frozen_memtables) (void)flush_oldest(/*hand_off=*/true);
    request_background_flush(log_driven);
    return;
  }
  bool flushed = false;
  if (frozen) {
    auto r = flush_oldest_frozen_memtable();
    flushed = r && *r;
  }
  if (log_driven) rearm_wal_rotation(flushed);
}

void StorageEngine::rearm_wal_rotation(bool flushed) {
  // Only sealed log segments can be collected after a flush. What is left
  // after a flush that wrote a table was logged while it ran: the next write
  // that finds the trigger passed rotates again at once, so flushes keep pace
  // with a log that grows faster than one flush. When the flushes could not
  // free what they found (an old uncommitted record pins the oldest
  // memtable), the next log-driven rotation waits until as much again has
  // accumulated.
  const std::uint64_t left = wal_->collectable_bytes();
  const std::uint64_t trigger = config_.wal_rotation_bytes;
  wal_rotation_next_.store(!flushed && left >= trigger ? left + trigger : trigger,
                           std::memory_order_relaxed);
}

bool StorageEngine::claim_log_rotation() {
  // Only sealed log segments can be collected after a flush; the active
  // segment of each partition never can. One thread takes the log-driven
  // rotation: the trigger stays out of reach until its flush has collected
  // the log and rearm_wal_rotation set the next one.
  std::uint64_t next = wal_rotation_next_.load(std::memory_order_relaxed);
  if (wal_->collectable_bytes() < next) return false;
  return wal_rotation_next_.compare_exchange_strong(next, UINT64_MAX, std::memory_order_relaxed);
}

bool StorageEngine::rotate_for_sealed_log() {
  // The log sealed while the pass ran may already be past the trigger: the
  // rotation a write would take at once is taken here, so that it does not
  // wait for a write that may never come.
  if (!claim_log_rotation()) return false;
  if (freeze_for_log()) return true;
  rearm_wal_rotation(false);
  return false;
}

// ---------------------------------------------------------------------------
// The flusher thread

void StorageEngine::request_background_flush(bool rearm) {
  {
    std::lock_guard lock(flusher_mu_);
    flush_wanted_ = true;
    rearm_wanted_ = rearm_wanted_ || rearm;
  }
  flusher_cv_.notify_all();
}

void StorageEngine::flusher_loop() {
  std::unique_lock lock(flusher_mu_);
  for (;;) {
    flusher_cv_.wait(lock, [this] { return flusher_stop_ || flush_wanted_; });
    if (flusher_stop_) return;
    flush_wanted_ = false;
    const bool rearm = std::exchange(rearm_wanted_, false);
    // A memtable this thread froze may hold a write still between its store
    // and its commit (a writer freezes only after its own commit), and the
    // commit of a small memtable asks for no flush: it is tried again for a
    // few milliseconds before the pass gives up on it.
    int pin_retries = std::exchange(self_rotated_, false) ? 20 : 0;
    bool flushed_any = false;
    flush_running_ = true;
    lock.unlock();
    // Oldest first, as long as each flush makes progress: one that writes no
    // file but still leaves the list as long (an uncommitted record pins the
    // oldest memtable; a failed write) ends the pass. The next rotation, or
    // the commit that unpins the memtable, asks again.
    for (;;) {
      std::size_t before;
      {
        std::shared_lock fl(slots_->frozen_mu);
        before = slots_->frozen.size();
      }
      if (before == 0) break;
      auto flushed = flush_oldest(/*hand_off=*/true);
      if (!flushed) break;
      flushed_any = flushed_any || *flushed;
      if (!*flushed) {
        std::shared_lock fl(slots_->frozen_mu);
        if (slots_->frozen.size() >= before) {
          if (pin_retries-- <= 0) break;
          fl.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
      }
      {
        std::lock_guard stop(flusher_mu_);
        if (flusher_stop_) break;
      }
    }
    lock.lock();
    if (rearm) {
      if (persist_wanted_ || persist_running_) {
        // The log this pass's tables make redundant is collected only once
        // the manifest naming them is durable: the trigger is set then.
        rearm_after_persist_ = flushed_any || rearm_after_persist_.value_or(false);
      } else {
        rearm_after_collection(lock, flushed_any);
      }
    }
    flush_running_ = false;
    flusher_cv_.notify_all();
  }
}

std::uint64_t StorageEngine::log_hold_bound() const {
  if (options_.log_hold_bytes != 0) return options_.log_hold_bytes;
  // Half again the rotation trigger of sealed log, on top of what the active
  // segments can hold: those are never collected, and partitions fill them
  // in step, so a bound on the sealed log alone would be crossed within
  // milliseconds of the trigger whenever they seal together.
  return config_.wal_rotation_bytes + config_.wal_rotation_bytes / 2 + wal_->active_capacity();
}

void StorageEngine::hold_for_log_collection() {
  if (config_.wal_rotation_bytes == 0 || !flusher_.joinable()) return;
  const std::uint64_t bound = log_hold_bound();
  if (wal_->log_bytes() < bound) return;
  std::unique_lock lock(flusher_mu_);
  // Nothing under way that would collect the log: the log-driven rotation
  // of a later write asks for the next pass.
  if (flusher_stop_ || !background_busy()) return;
  const std::uint64_t collections = log_collections_;
  if (options_.log_hold_hook) options_.log_hold_hook();
  flusher_cv_.wait(lock, [&] {
    return flusher_stop_ || log_collections_ != collections || !background_busy() ||
           wal_->log_bytes() < bound;
  });
}

bool StorageEngine::background_busy() const {
  return flush_wanted_ || flush_running_ || persist_wanted_ || persist_running_;
}

void StorageEngine::wait_for_background_flush() {
  {
    std::unique_lock lock(flusher_mu_);
    flusher_cv_.wait(lock, [this] { return flusher_stop_ || !background_busy(); });
  }
  wait_for_compactor();
}

void StorageEngine::stop_flusher() {
  if (flusher_.joinable()) {
    {
      std::lock_guard lock(flusher_mu_);
      flusher_stop_ = true;
    }
    flusher_cv_.notify_all();
    flusher_.join();
  }
  // After the flusher, which asks it for work: a rewrite asked for is done
  // before the thread ends, so the tables flushed are named on disk.
  if (manifest_writer_.joinable()) {
    {
      std::lock_guard lock(flusher_mu_);
      manifest_writer_stop_ = true;
    }
    flusher_cv_.notify_all();
    manifest_writer_.join();
  }
  // After the flusher: it is the one that queues work here. A compaction in
  // progress finishes; one only asked for is left to a later flush.
  if (compactor_.joinable()) {
    {
      std::lock_guard lock(compactor_mu_);
      compactor_stop_ = true;
    }
    compactor_cv_.notify_all();
    compactor_.join();
  }
}

// ---------------------------------------------------------------------------
// The manifest writer thread

bool StorageEngine::request_manifest_persist() {
  if (!manifest_writer_.joinable()) return false;
  {
    std::lock_guard lock(flusher_mu_);
    if (manifest_writer_stop_) return false;
    persist_wanted_ = true;
  }
  flusher_cv_.notify_all();
  return true;
}

void StorageEngine::manifest_writer_loop() {
  std::unique_lock lock(flusher_mu_);
  for (;;) {
    flusher_cv_.wait(lock, [this] { return manifest_writer_stop_ || persist_wanted_; });
    // Asked to stop, it still writes what was asked before.
    if (!persist_wanted_) return;
    persist_wanted_ = false;
    persist_running_ = true;
    lock.unlock();
    // Every registration made so far goes into this one rewrite; another
    // persist (a compaction's, a drain's flush) may have written them all.
    const bool persisted = manifest_->persist_if_changed().has_value();
    // Collected by the durable mark, whichever persist raised it.
    collect_log();
    lock.lock();
    // Re-armed only once no newer registration waits for its rewrite: what
    // a later one makes redundant is not collectable before it.
    if (!persist_wanted_ && rearm_after_persist_) {
      const bool flushed = *std::exchange(rearm_after_persist_, std::nullopt);
      if (!flusher_stop_) rearm_after_collection(lock, flushed && persisted);
    }
    persist_running_ = false;
    flusher_cv_.notify_all();
  }
}

void StorageEngine::rearm_after_collection(std::unique_lock<std::mutex>& lock, bool flushed) {
  lock.unlock();
  rearm_wal_rotation(flushed);
  const bool again = flushed && rotate_for_sealed_log();
  lock.lock();
  if (again) {
    flush_wanted_ = true;
    rearm_wanted_ = true;
    self_rotated_ = true;
  }
}

// ---------------------------------------------------------------------------
// The compactor thread

bool StorageEngine::hand_to_compactor(std::shared_ptr<MemTable> flushed, bool compact) {
  if (!compactor_.joinable()) return false;
  {
    std::lock_guard lock(compactor_mu_);
    if (compactor_stop_) return false;
    if (flushed) retired_.push_back(std::move(flushed));
    compaction_wanted_ = compaction_wanted_ || compact;
  }
  compactor_cv_.notify_all();
  return true;
}

void StorageEngine::compactor_loop() {
  // A batch no writer takes within this time is freed here: the writes
  // have stopped or slowed down, and an idle engine keeps no flushed memtable.
  constexpr auto kWriterFreeWait = std::chrono::seconds(1);
  const auto work = [this] {
    return compactor_stop_ || !retired_.empty() || compaction_wanted_ || trim_wanted_;
  };
  std::unique_lock lock(compactor_mu_);
  for (;;) {
    if (writer_frees_.empty()) {
      compactor_cv_.wait(lock, work);
    } else if (!compactor_cv_.wait_for(lock, kWriterFreeWait, work)) {
      std::vector<std::shared_ptr<MemTable>> idle = std::exchange(writer_frees_, {});
      writer_frees_pending_.store(false, std::memory_order_relaxed);
      lock.unlock();
      idle.clear();
      trim_heap();
      lock.lock();
      continue;
    }
    // Memtables still queued at the stop are freed with the engine.
    if (compactor_stop_) return;
    if (std::exchange(trim_wanted_, false)) {
      lock.unlock();
      trim_heap();
      lock.lock();
      continue;
    }
    // The flushed memtables go to the writes (writer_frees_), after those
    // they have not freed yet: while writes go on, this thread frees none
    // of them, since its frees would meet every write on the lock of the
    // writers' heap. The writes free many records for each one they add,
    // so the queue stays short; only an idle engine's are freed here.
    if (!retired_.empty()) {
      for (std::shared_ptr<MemTable>& m : retired_) writer_frees_.push_back(std::move(m));
      retired_.clear();
      writer_frees_pending_.store(true, std::memory_order_relaxed);
    }
    const bool compact = std::exchange(compaction_wanted_, false);
    compactor_busy_ = true;
    lock.unlock();
    if (compact) compact_l0_if_due();
    lock.lock();
    compactor_busy_ = false;
    compactor_cv_.notify_all();
  }
}

void StorageEngine::wait_for_compactor() {
  if (!compactor_.joinable()) return;
  std::unique_lock lock(compactor_mu_);
  compactor_cv_.wait(lock, [this] {
    return compactor_stop_ || (retired_.empty() && !compaction_wanted_ && !compactor_busy_);
  });
}

void StorageEngine::compact_l0_if_due() {
  std::lock_guard compact(compact_mu_);
  // Read under the lock: two compactions never merge the same files.
  std::vector<SstEntry> l0 = manifest_->l0();
  if (l0.size() < options_.l0_compaction_threshold) return;
  // Level 0 lists the newest file first: the batch is taken from its end.
  // Later flushes merge what is left.
  std::size_t take = 0;
  std::uint64_t records = 0;
  for (auto it = l0.rbegin(); it != l0.rend(); ++it, ++take) {
    const std::uint64_t n = it->summary ? it->summary->record_count : 0;
    if (take >= options_.l0_compaction_threshold &&
        records + n > options_.l0_compaction_max_records) {
      break;
    }
    records += n;
  }
  l0.erase(l0.begin(), l0.end() - static_cast<std::ptrdiff_t>(take));
  compact_l0(l0);
}

// ---------------------------------------------------------------------------
// Flush

Result<bool> StorageEngine::flush_oldest_frozen_memtable() {
  return flush_oldest(/*hand_off=*/false);
}

Result<bool> StorageEngine::flush_oldest(bool hand_off) {
  std::lock_guard flush(flush_mu_);
  std::shared_ptr<MemTable> oldest;
  {
    std::shared_lock fl(slots_->frozen_mu);
    if (slots_->frozen.empty()) return false;
    oldest = slots_->frozen.front();
  }
  auto drop_from_list = [&] {
    std::unique_lock fl(slots_->frozen_mu);
    if (!slots_->frozen.empty() && slots_->frozen.front() == oldest) {
      slots_->frozen.erase(slots_->frozen.begin());
    }
  };
  // Taking the records seals the memtable: a mark that comes later goes to a
  // copy in the active memtable instead of being lost with this one. Sealed
  // and frozen, its records no longer change, so they are written in place.
  FlushView copy = oldest->take_flush_view();
  if (!copy.all_committed) return false;
  if (options_.after_flush_copy_hook) options_.after_flush_copy_hook();
  if (copy.records.empty()) {
    drop_from_list();
    return false;
  }
  const std::uint64_t seq = manifest_->allocate_seq();
  const std::string name = sst_file_name(0, seq);
  auto summary =
      write_table_refs(manifest_->table_path(name), copy.records, sst_layout_from_env());
  if (!summary) {
    oldest->unseal();
    return unexpected(OrviError::internal("sstable write: " + summary.error().message()));
  }
  // Every record of a younger memtable was stamped after every record of this
  // one (writers stamp and store under the shared slot), so raising the mark
  // to this file's newest write_ts passes no record that is not in a table.
  // Changes logged later than their record's write_ts (marks and updated
  // copies) raise it to their log time, noted under the same shared slot.
  manifest_->register_l0(SstEntry::make(0, seq, std::move(*summary)), oldest->log_high_water());
  // A background flush leaves the rewrite to the manifest writer: the next
  // table is written meanwhile, and rewrites asked for while one runs are
  // done as one. The registered table serves reads at once; a crash before
  // the rewrite leaves its records in the log, which is collected only
  // after it.
  const bool deferred = hand_off && request_manifest_persist();
  if (!deferred) {
    if (auto persisted = manifest_->persist(); !persisted) {
      // The table is registered and serves reads; only the rewrite naming
      // it failed, and the next persist (a flush's, a compaction's, a
      // drain's) writes it, as for a deferred rewrite. The log keeps its
      // records until then. The memtable leaves the list all the same: kept,
      // its records would sit in two places (counted twice) and the next
      // flush would write them into yet another table.
      drop_from_list();
      stats_->sstable_flushes.inc();
      return unexpected(OrviError::internal("sstable manifest: " + persisted.error().message()));
    }
  }
  drop_from_list();
  stats_->sstable_flushes.inc();

  // The log is collected as soon as the manifest names the new file, before
  // any compaction: a process killed during a long compaction has freed what
  // its completed flushes made redundant.
  if (!deferred) collect_log();

  // The flushed records are in the table now: free them before a
  // compaction, which would otherwise hold a whole memtable for its length.
  copy = FlushView{};
  const bool due = manifest_->l0().size() >= options_.l0_compaction_threshold;
  if (hand_off && hand_to_compactor(std::move(oldest), due)) return true;
  oldest.reset();
  if (due) compact_l0_if_due();
  return true;
}

void StorageEngine::collect_log() {
  // What the manifest on disk covers: a flush on another thread may have
  // registered a table whose manifest is not written yet.
  const HybridTimestamp mark = manifest_->durable_high_water_mark();
  if (mark.wall_ms == 0) return;
  (void)wal_->gc_segments_before(mark);
  // Writers held for the log (hold_for_log_collection) test it again; the
  // mutex orders this with a writer between its test and its wait.
  {
    std::lock_guard lock(flusher_mu_);
    ++log_collections_;
  }
  flusher_cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Level-0 compaction

std::uint64_t StorageEngine::compaction_now_ms() const {
  if (options_.compaction_wall_clock) return options_.compaction_wall_clock();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void StorageEngine::compact_l0(const std::vector<SstEntry>& l0_copy) {
  // Merge: one record per event id; the latest write_ts wins, at equal
  // write_ts the copy with more marks or the earlier tombstone
  // (compare_copy_marks), then a copy with an embedding over one without,
  // else the copy met first (newest file first). The tables are read one
  // record at a time (L0Merge).
  std::vector<fs::path> tables;
  tables.reserve(l0_copy.size());
  std::size_t records = 0;
  for (const SstEntry& e : l0_copy) {
    tables.push_back(manifest_->table_path(e.filename));
    if (e.summary) records += e.summary->record_count;
  }
  auto merge = L0Merge::collect(tables, manifest_->dir(), records);
  // A level-0 file that cannot be read is not merged away: its records
  // would be lost with it. The compaction waits for a later flush.
  if (!merge) return;
  drop_expired_tombstones(*merge, tables);

  // The chain check keeps the links of dropped records: durable first.
  if (!purged_links_->persist()) return;
  const std::uint64_t seq = manifest_->allocate_seq();
  const std::string name = sst_file_name(1, seq);
  auto summary = merge->write(manifest_->table_path(name));
  if (!summary) return;
  std::vector<std::string> merged_names;
  for (const SstEntry& e : l0_copy) merged_names.push_back(e.filename);
  // The level-1 entry and the removal of the merged level-0 entries are one
  // manifest change, persisted once.
  manifest_->register_compaction(SstEntry::make(1, seq, std::move(*summary)), merged_names);
  if (!manifest_->persist()) return;
  // Reads that listed the merged files before the swap may still open them:
  // each file goes when the last of their copies of its entry is dropped.
  // Retired first, then cleared: what such a read loads from now on is not
  // cached (cache_reader), so the cache keeps nothing of the merged files.
  manifest_->retire(l0_copy);
  clear_reader_cache();
}

void StorageEngine::drop_expired_tombstones(L0Merge& merge,
                                            const std::vector<fs::path>& merged) {
  // Old tombstones go, but only when no older copy of the record remains
  // anywhere: a live copy in a level-1 file (or in a memtable) would
  // otherwise come back once its tombstone is gone. This is the one place
  // where a compaction drops a record.
  // Flushes run while a compaction does: an older copy may move from a
  // memtable into a level-0 file this compaction does not merge. A flush
  // registers its file before its memtable leaves the frozen list, so the
  // memtables are asked first, then the files listed at that moment.
  const std::uint64_t now_ms = compaction_now_ms();
  const std::uint64_t retention_ms = options_.tombstone_retention_secs * 1000;
  for (MergedCopy& c : merge.copies()) {
    if (!c.deleted) continue;
    const std::uint64_t at = c.deleted_wall_ms;
    const std::uint64_t age = now_ms > at ? now_ms - at : 0;
    if (age < retention_ms) continue;
    bool older_copy = memtable_get(c.event_id).has_value();
    if (!older_copy) {
      std::vector<SstEntry> others = manifest_->l1();
      for (SstEntry& e : manifest_->l0()) {
        if (std::find(merged.begin(), merged.end(), manifest_->table_path(e.filename)) ==
            merged.end()) {
          others.push_back(std::move(e));
        }
      }
      for (const SstEntry& e : others) {
        if (!e.summary || e.summary->contains_event(c.event_id)) {
          older_copy = true;
          break;
        }
      }
    }
    if (older_copy) continue;
    // The chain check keeps what it needs of the dropped link. A copy that
    // cannot be read back keeps its record: the compaction then fails to
    // write and retries later.
    auto record = merge.record(c);
    if (!record) continue;
    purged_links_->note(*record);
    c.dropped = true;
  }
}

// ---------------------------------------------------------------------------
// Sync and drain

Result<void> StorageEngine::sync() {
  HV_TRY(wal_->sync());
  HV_TRY(persistent_clock_->sync());
  return {};
}

Result<DrainReport> StorageEngine::drain() {
  // Two drains would write the same temporary checkpoint file.
  std::lock_guard drain(drain_mu_);
  DrainReport report;
  const std::uint64_t flushes_before = stats_->sstable_flushes.get();

  rotate_memtable(true);
  for (;;) {
    HV_TRY_ASSIGN(bool flushed, flush_oldest_frozen_memtable());
    if (!flushed) break;
    ++report.frozen_flushed;
  }
  // A compaction of background flushes still running would write a table
  // after the checkpoint's sequence number.
  wait_for_compactor();
  // The checkpoint's mark is the mark of the manifest on disk: registrations
  // whose rewrite the manifest writer has not done yet (or failed to do) are
  // written here. A rewrite in progress is waited for (persists run one at
  // a time), and one that already covered them makes this one write nothing.
  if (auto persisted = manifest_->persist_if_changed(); !persisted) {
    return unexpected(OrviError::internal("sstable manifest: " + persisted.error().message()));
  }
  // Flushed memtables no writer took yet are not kept through the
  // snapshots below.
  (void)take_writer_frees();
  // The flushes stop at a memtable that an uncommitted record pins, and
  // writes go on meanwhile: whatever was written before the drain and is not
  // in a table yet is made durable in the log before drain reports success.
  HV_TRY(wal_->sync());

  checkpoint::CheckpointManifest cp;
  cp.frozen_flushed = report.frozen_flushed;

  std::shared_ptr<VectorIndex> vindex = vector_index();
  if (TimeBucketedHnsw* hnsw = vindex->time_bucketed()) {
    const HnswSnapshot snap = hnsw->snapshot();
    for (const auto& bucket : snap) cp.hnsw_entry_count += bucket.entries.size();
    cp.hnsw_saved = save_snapshot(data_dir_ / kHnswSnapshotFileName, snap).has_value();
  }

  const std::uint64_t drawn = manifest_->allocate_seq();
  cp.sstable_seq = drawn == 0 ? 0 : drawn - 1;

  {
    // Freed before the next snapshot is taken: drain's peak holds one.
    const std::vector<DagNodeSnapshot> nodes = dag_->snapshot();
    cp.dag_node_count = nodes.size();
    cp.dag_saved = save_dag(data_dir_ / "dag.snap", nodes, cp.sstable_seq).has_value();
  }

  std::shared_ptr<EmbeddingCache> cache = embedding_cache();
  cp.embedding_cache_size = cache->size();
  cp.embedding_cache_saved =
      cp.embedding_cache_size == 0 || cache->save(data_dir_ / "embedding.cache").has_value();

  // The mark of the manifest on disk: the flusher may have registered a
  // table meanwhile whose manifest is not written yet, and the log segments
  // below the mark are deleted next.
  const HybridTimestamp mark = manifest_->durable_high_water_mark();
  cp.hwm_wall_ms = mark.wall_ms;
  cp.hwm_logical = mark.logical;

  auto previous = checkpoint::load_manifest(data_dir_);
  cp.checkpoint_id = (previous && *previous) ? (*previous)->checkpoint_id + 1 : 1;

  // Durable before any log segment it makes redundant is deleted.
  HV_TRY(checkpoint::save_manifest(data_dir_, cp));
  if (mark.wall_ms != 0) {
    seal_flushed_log(mark);
    // What is left to remove in the background waits for the next write,
    // so that the directory stays as it is for a copy taken now.
    (void)wal_->gc_segments_before(mark, /*hold_removals=*/true);
  }
  HV_TRY(persistent_clock_->sync());

  const std::uint64_t flushes_after = stats_->sstable_flushes.get();
  report.flushes = flushes_after > flushes_before ? flushes_after - flushes_before : 0;
  return report;
}

}  // namespace halvane
