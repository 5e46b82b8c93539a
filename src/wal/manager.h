// WalManager: every log partition of one data directory. The engine appends
// each write, soft delete, supersession, re-embedding and import through it,
// asks it how many bytes the log holds, has it collect segments the table
// files made redundant, fsyncs it on request and replays it at recovery.
//
// Typical use by the engine:
//   HV_TRY_ASSIGN(auto key, WalHmacKey::parse(config.wal_hmac_key));  // before the dir exists
//   HV_TRY_ASSIGN(auto wal, WalManager::open(data_dir / "wal", key));
//   HV_TRY_ASSIGN(auto entries, wal->replay_all());                   // recovery
//   HV_TRY_ASSIGN(auto seq, wal->append(entry));                      // each write
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/error.h"
#include "index/sharded_map.h"
#include "wal/entry.h"
#include "wal/hmac_key.h"
#include "wal/partition.h"

namespace halvane {

class WalManager {
 public:
  static constexpr std::string_view kDirName = "wal";

  // Creates the log directory (mode 0700), lists it once and opens one
  // partition for every (tenant, scope) found among well-formed segment
  // names; other names are ignored. From then on the log keeps the list of
  // each partition's segments itself and never lists the directory again.
  // No segment stays open: a partition's active segment is opened when it
  // is first written or synced. Errors: Io (directory), Internal "Failed to
  // reopen WAL: ..." (a partition cannot be opened), WalCorruption (a
  // segment was written under another key setting: opening must not
  // silently drop it).
  static Result<std::unique_ptr<WalManager>> open(const std::filesystem::path& wal_dir,
                                                  std::optional<WalHmacKey> key,
                                                  const WalOptions& options = {});

  // Stops the background remover (segments it has not removed yet stay on
  // disk for the next opening to collect), stops and joins the log-sync
  // thread (when running); closes the partitions without an fsync.
  ~WalManager();
  WalManager(const WalManager&) = delete;
  WalManager& operator=(const WalManager&) = delete;

  // Appends to the partition of the entry's tenant and scope (created on
  // first use, without listing the directory) and returns the entry's
  // sequence number there. The tenant id and scope are validated before any
  // path is built from them. No fsync. A segment that cannot be opened
  // (such as when the process has no descriptor left) fails this append
  // only. Once a partition failed (a failed fsync, or a failed write that
  // could not be cut back) every append and sync of the log fails with that
  // partition's reason until the log is opened again.
  // The entry is not moved from: its caller may take its buffers back.
  Result<std::uint64_t> append(WalEntry&& entry);
  // Appends entries of one partition (one tenant and scope, all alike) as a
  // group (WalPartition::append_group): in order, with consecutive sequence
  // numbers (the first is returned), all written or none. Entries of
  // different partitions: InputValidation, nothing written.
  Result<std::uint64_t> append_group(std::span<WalEntry> entries);
  // For a caller that frames a group on several threads: the partition of
  // (tenant, scope), created on first use, once the log is known to work
  // (its reserve_sequences and frame are then used directly); and the write
  // of its frames laid back to back (WalPartition::append_frames), with the
  // failure bookkeeping of append.
  Result<std::shared_ptr<WalPartition>> writable_partition(const TenantId& tenant,
                                                           MemoryScope scope);
  Result<void> append_frames(WalPartition& part, std::string_view frames, HybridTimestamp newest);
  // The failure that stopped the log's writes, or nothing while it works.
  std::optional<OrviError> failure() const;

  // Bytes in all segments of all partitions (walks the partitions).
  std::uint64_t total_bytes() const;
  // The same sum, kept as appends, torn-tail cuts and collections happen:
  // one atomic load, for a check on every write. It counts the active
  // segments too: it is what a crash would leave behind. Equal to
  // total_bytes() whenever no append, cut or collection is under way.
  // Thread-safe.
  std::uint64_t log_bytes() const { return shared_->log_bytes.load(std::memory_order_relaxed); }
  // Bytes the active segments that hold entries can hold at most: one full
  // segment (WalOptions::rotation_bytes) per partition whose active segment
  // holds an entry. Partitions with nothing in their active segment (idle
  // ones after a drain or a reopen) count nothing. Thread-safe.
  std::uint64_t active_capacity() const {
    return shared_->holding.load(std::memory_order_relaxed) * shared_->options.rotation_bytes;
  }
  // Bytes in sealed segments only: what collection after a flush can free.
  // The active segment of each partition is never collected, so a rotation
  // trigger should look at this, not at total_bytes. One atomic load, kept
  // as segments are sealed and collected. Thread-safe.
  std::uint64_t collectable_bytes() const {
    return shared_->sealed_bytes.load(std::memory_order_relaxed);
  }
  // Forces every acknowledged append to stable storage: fdatasyncs the
  // active segment of each partition appended to since its last sync (a
  // segment closed meanwhile is reopened for it), then the directory when a
  // segment was created since. Partitions with nothing unsynced are not
  // visited. The first failure ends the pass (Internal, the operating
  // system's text).
  Result<void> sync();
  // Collects, in every partition that holds sealed segments, those whose
  // newest entry is at or below `mark`; returns the count. From then on the
  // log neither lists nor counts them. The files of the first partitions'
  // segments are removed before this returns (a small log's directory holds
  // none of them afterwards); for a pass over more partitions than that, the
  // rest are handed to the background remover (SegmentRemover), removed
  // after the return, and left on disk if the log is closed first: the next
  // opening finds them (their entries all at or below the tables' mark) and
  // collects them again (seal_found_at_or_below, then this).
  // With `hold_removals` (a drain), what goes to the background remover
  // waits there until the log is next appended to: a drained store's
  // directory stays as the drain left it while nothing is written.
  Result<std::size_t> gc_segments_before(HybridTimestamp mark, bool hold_removals = false);
  // After the opening's replay: seals, in every partition whose active
  // segment was found at opening holding entries and nothing was appended
  // since, that segment when its newest entry is at or below `mark` (see
  // WalPartition::seal_found_at_or_below), so that collection takes it;
  // returns the count. No file is made or synced here.
  std::size_t seal_found_at_or_below(HybridTimestamp mark);
  // Segments handed to the background remover and not removed yet; waiting
  // until there are none (tools and tests).
  std::size_t pending_removals() const;
  void wait_for_removals();
  // Seals, in every partition, the active segment when it holds entries (at
  // least `min_bytes` of them) and its newest one is at or below `mark` (see
  // WalPartition::seal_if_at_or_below); returns the count. Visits only the
  // partitions whose active segment holds entries (at least half a segment
  // of them when `min_bytes` asks for that much). The first failure ends
  // the pass.
  Result<std::size_t> seal_segments_at_or_below(HybridTimestamp mark, std::uint64_t min_bytes = 0);
  // Every decodable entry of every partition: each partition's entries by
  // sequence, then all of them stably by timestamp. Fails with Io when a
  // segment cannot be read and with WalCorruption on a key mismatch.
  // With `above`, only the entries whose timestamp is later than it (what
  // the tables do not hold), left out before the sort.
  Result<std::vector<WalEntry>> replay_all(std::optional<HybridTimestamp> above = {}) const;

  std::size_t partition_count() const { return partition_count_.load(); }
  std::shared_ptr<WalPartition> partition(const PartitionKey& key) const;
  // Descriptors the log holds open now, and the most it may.
  std::size_t open_files() const { return shared_->budget.open_files(); }
  std::size_t max_open_files() const { return shared_->budget.capacity(); }
  // Partitions with an unsynced append (what the next sync() visits).
  std::size_t unsynced_partitions() const { return shared_->listed(WalShared::List::Dirty); }
  // Segments found torn or damaged by the opening (torn tails cut back,
  // damaged active segments left behind a new one).
  const std::vector<WalSegmentIssue>& issues_at_open() const { return issues_; }
  const std::filesystem::path& directory() const { return shared_->dir; }
  bool has_key() const { return shared_->hmac.has_value(); }

 private:
  explicit WalManager(std::shared_ptr<WalShared> shared);
  std::vector<std::shared_ptr<WalPartition>> snapshot() const;
  // The partitions on `list`, taken off it (each one's flag cleared): a
  // pass puts back (WalPartition::relist) those that still have work.
  std::vector<std::shared_ptr<WalPartition>> take(WalShared::List list);
  // Takes over a partition's failure (the first one wins).
  void note_failure(const WalPartition& part);
  void note_failure(std::string why);
  // Runs one append on `part` with the failure bookkeeping.
  template <class Append>
  auto after_append(WalPartition& part, Append&& append) -> decltype(append());
  void sync_loop();

  const std::shared_ptr<WalShared> shared_;
  // Its nodes are allocated in a pool of their own (see WalShared::partition_pool).
  using PartitionAlloc = BlockAllocator<std::pair<const PartitionKey, std::shared_ptr<WalPartition>>>;
  ShardedMap<PartitionKey, std::shared_ptr<WalPartition>, PartitionKeyHash,
             std::equal_to<PartitionKey>, 64, PartitionAlloc>
      partitions_{PartitionAlloc(std::make_shared<BlockPool>())};
  std::mutex create_mu_;  // one partition object per key
  // Legacy files of keys that had no numbered segment at opening, renamed
  // when their partition is created. Guarded by create_mu_.
  std::map<PartitionKey, std::vector<std::string>> legacy_;
  std::vector<WalSegmentIssue> issues_;
  std::atomic<bool> failed_{false};  // set once, under fail_mu_
  mutable std::mutex fail_mu_;
  std::string failure_;              // guarded by fail_mu_
  std::atomic<std::size_t> partition_count_{0};

  // The log-sync thread (WalOptions::background_sync_bytes): syncs the
  // partitions whose appends asked for it. A failed fsync there stops the
  // log's writes (see append); the next append or sync reports it.
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  bool sync_wanted_ = false;  // guarded by sync_mu_
  bool sync_stop_ = false;    // guarded by sync_mu_
  std::thread syncer_;
};

}  // namespace halvane
