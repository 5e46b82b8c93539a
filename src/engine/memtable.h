// MemTable: the records written since the last rotation, in memory, ordered
// for scans (tenant, scope, event time, event id), addressable by event id and
// by idempotency key. The engine keeps one active memtable and a list of
// frozen ones waiting for their flush; callers stamp the records and choose
// the memtable, a memtable knows nothing of logs, clocks or transactions.
//
// Locks: `entries`, `by_event_id` and `idempotency_index` are each split into
// shards with a read-write lock of their own (entries by tenant, so one
// tenant's records sit in one ordered map; ids by event id; keys by key), so
// writers of different tenants do not queue behind one lock. Order:
// idempotency shard -> id shard -> entries shard; nothing takes an id or
// idempotency shard while holding an entries shard.
//
// The id index maps each id to the map entry it was last stored as (a
// pointer into its tenant's ordered map, whose nodes never move). An entry
// is erased only while its id shard is held for writing, and insert maps the
// id while holding the id shard across the store, so a pointer found under
// an id shard's lock (either mode) points at a live entry until that lock is
// released; its key never changes, its record only under the entries lock.
// Operations over the whole memtable (freeze, seal, unseal, the full copies
// and counts) hold every entries shard at once, taken in shard order.
//
// Flush protocol. A flush takes its copy with take_flush_copy(), which seals
// the memtable in the same critical section: from then on every point update
// (commit stamp, tombstone, successor, embedding, importance) is refused with
// MarkResult::Sealed instead of being applied to a copy the flush has already
// taken. The caller then stores a marked copy in the active memtable (as for a
// record that lives only in table files), so no mark is lost between the copy
// and the memtable leaving the frozen list. A flush that fails may unseal().
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "core/spin_mutex.h"
#include "core/types.h"
#include "index/flat_id_table.h"
#include "index/temporal_index.h"

namespace halvane {

// The text of the error that insert returns once the memtable is frozen; the
// write path recognises it and retries on the new active memtable.
inline constexpr std::string_view kMemTableFrozenMessage = "MemTable is frozen";

// Bytes the size estimate adds per record on top of its payload text.
inline constexpr std::uint64_t kMemTableRecordOverhead = 256;

// Whether `e` is the frozen-memtable error of MemTable::insert.
bool is_memtable_frozen_error(const OrviError& e);

// The ordering key of a stored record. Tenant ids compare by their bytes (a
// proper prefix first), then the scope code, the packed event time and the
// id's bytes.
struct MemTableKey {
  TenantId tenant_id;
  std::uint8_t scope = 0;
  std::uint64_t ts = 0;  // the record's `timestamp`, packed
  EventId event_id;

  static MemTableKey of(const CausalRecord& r);

  friend bool operator==(const MemTableKey&, const MemTableKey&) = default;
  friend std::strong_ordering operator<=>(const MemTableKey& a, const MemTableKey& b);
};

// Outcome of a point update.
enum class MarkResult : std::uint8_t {
  NotFound,  // no record with that id
  Applied,   // the stored copy was changed
  Sealed,    // the record is here, but a flush has already copied this
             // memtable: nothing was changed (see the flush protocol above)
  Unchanged, // a conditional update found the record already in the state
             // asked for: nothing was changed
};

// Tombstones a copy at `at` unless it already carries a tombstone at or
// before `at`: a deletion time never moves later, so a record deleted again
// keeps its first deletion time, in every copy and after the log's replay
// (which applies each logged deletion through this rule). Whether the copy
// changed.
bool set_tombstone(CausalRecord& r, HybridTimestamp at);

// What take_flush_copy() found.
struct FlushCopy {
  // False when some record is still uncommitted: nothing was copied and the
  // memtable was not sealed.
  bool all_committed = false;
  // Every record in key order (empty for an empty memtable).
  std::vector<CausalRecord> records;
};

// What take_flush_view() found: the same as FlushCopy, without copying.
struct FlushView {
  bool all_committed = false;
  // Every record in key order, pointing into the memtable. A sealed, frozen
  // memtable changes none of its records, so the pointers stay valid while
  // the caller holds the memtable and has not unsealed it.
  std::vector<const CausalRecord*> records;
};

class MemTable {
 public:
  // `expected_records`, when known (the record count of the memtable this
  // one follows), sizes each shard's id index at its first insert, so the
  // writers do not rehash it on the way up; 0 lets it grow from empty.
  explicit MemTable(std::uint64_t capacity_bytes, std::size_t expected_records = 0)
      : ids_per_shard_(expected_records / kShards), capacity_bytes_(capacity_bytes) {}
  MemTable(const MemTable&) = delete;
  MemTable& operator=(const MemTable&) = delete;

  // The estimate one stored record adds: its payload's compact JSON length,
  // 256, and 4 bytes per embedding value. `payload_bytes`, when the caller
  // knows it, is that length (the payload is not rendered again).
  static std::uint64_t record_size_estimate(
      const CausalRecord& r, std::optional<std::uint64_t> payload_bytes = std::nullopt);

  // Stores the record under its key (replacing a record stored under an equal
  // key). Fails with IdempotencyConflict {key, stored id} when its
  // idempotency key is already mapped (checked first, so a frozen memtable
  // reports it too), and with Internal "MemTable is frozen" once frozen. The
  // idempotency check and the storing of the key are one critical section:
  // two concurrent inserts with the same new key cannot both succeed.
  // `payload_bytes`, when the caller knows it, is the length of the
  // payload's compact JSON text (spares rendering it again for the estimate).
  // With `refuse_held_id`, a record whose id is already stored here is
  // refused with WriteConflict {id} (after the idempotency check, before the
  // frozen one); nothing is stored.
  Result<void> insert(CausalRecord record,
                      std::optional<std::uint64_t> payload_bytes = std::nullopt,
                      bool refuse_held_id = false);

  // A copy of the record last stored under this id, whatever its state.
  std::optional<CausalRecord> get(const EventId& id) const;
  // Whether a record is stored under this id: get without the copy, from the
  // id index alone (a record whose removal is under way may still count).
  bool contains(const EventId& id) const;
  // Starts loading the id index's slot for `id`, which a coming insert or
  // contains of that id reads; a hint that takes no lock and changes nothing.
  void prefetch_id(const EventId& id) const;
  // The id last stored with this idempotency key.
  std::optional<EventId> lookup_idempotency_key(std::string_view key) const;

  // The tenant's records visible at `as_of` (committed at or before it, not
  // deleted by then), optionally of one scope and with event time in
  // `window`; in key order (scope, oldest first), at most `limit`.
  std::vector<CausalRecord> scan(std::string_view tenant_id, std::optional<MemoryScope> scope,
                                 const std::optional<ScanWindow>& window, HybridTimestamp as_of,
                                 std::size_t limit) const;

  // As scan, but the `limit` matches with the latest event times across all
  // scopes, newest first (equal times in key order).
  std::vector<CausalRecord> scan_newest(std::string_view tenant_id,
                                        std::optional<MemoryScope> scope,
                                        const std::optional<ScanWindow>& window,
                                        HybridTimestamp as_of, std::size_t limit) const;

  // The records scan_newest would copy, in its order, handed to `visit` in
  // place. `visit` runs under the tenant's entries read lock: it must not
  // call back into this memtable, and the reference is valid only during
  // the call.
  void visit_newest(std::string_view tenant_id, std::optional<MemoryScope> scope,
                    const std::optional<ScanWindow>& window, HybridTimestamp as_of,
                    std::size_t limit,
                    const std::function<void(const CausalRecord&)>& visit) const;

  // Point updates on the copy stored under the id's current key.
  MarkResult set_commit_ts(const EventId& id, HybridTimestamp commit_ts);
  // Tombstones the copy by the rule of set_tombstone (an earlier tombstone
  // stays); `kept`, when given and the mark is Applied, receives the copy's
  // deletion time afterwards.
  MarkResult mark_deleted(const EventId& id, HybridTimestamp deleted_at,
                          HybridTimestamp* kept = nullptr);
  // mark_deleted, unless the copy already carries a tombstone (Unchanged;
  // a later tombstone is still moved back to `deleted_at`, since that mark is
  // logged too); the test and the mark are one critical section.
  MarkResult mark_deleted_if_live(const EventId& id, HybridTimestamp deleted_at);
  MarkResult mark_superseded(const EventId& id, const EventId& successor);
  // Replaces the embedding; a longer vector than before grows the estimate.
  MarkResult set_embedding(const EventId& id, std::vector<float> embedding);
  MarkResult update_importance(const EventId& id, double importance, std::uint64_t access_count);

  // Removes a record that is still uncommitted (the undo of a failed write or
  // an abandoned transaction), with its id and idempotency-key mappings. False
  // when the id is unknown or its record is committed. Works on frozen
  // memtables too, so an abandoned transaction never pins one.
  bool remove_uncommitted(const EventId& id);

  // Frees up to `n` records of a memtable taken out of service (flushed, in
  // no list, held by the caller alone), so that freeing a large one can be
  // spread over many calls; true once nothing is left. The first call
  // empties the id index, so from then on the memtable answers no lookup by
  // id. One caller at a time.
  bool release_records(std::size_t n);

  // Rotation: from now on every insert fails with "MemTable is frozen".
  void freeze();
  bool is_frozen() const { return frozen_.load(std::memory_order_acquire); }

  // Flush: see the protocol at the top of this file.
  FlushCopy take_flush_copy();
  // As take_flush_copy, handing out the stored records instead of copies;
  // for a frozen memtable only (an active one still replaces records).
  FlushView take_flush_view();
  void unseal();
  bool is_sealed() const { return sealed_.load(std::memory_order_acquire); }

  // Whether every stored record carries a commit timestamp.
  bool all_committed() const;
  // Every record in key order.
  std::vector<CausalRecord> records() const;
  std::size_t entry_count() const;

  std::uint64_t size_bytes() const { return size_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t capacity_bytes() const { return capacity_bytes_; }
  bool is_full() const { return size_bytes() >= capacity_bytes_; }

  // The latest log time of a change logged while this memtable was the active
  // one, taken under the engine's shared active slot (a mark, an updated
  // copy, a replayed entry). Its flush raises the flushed mark to it, so such
  // an entry is not replayed once its effect is in a table file. Lock-free.
  void note_log_time(HybridTimestamp t);
  HybridTimestamp log_high_water() const {
    return HybridTimestamp::from_packed(log_high_water_.load(std::memory_order_acquire));
  }

 private:
  static constexpr std::size_t kShards = 64;
  using EntryMap = std::map<MemTableKey, CausalRecord>;
  using Entry = EntryMap::value_type;
  // Each shard on a cache line of its own.
  struct alignas(64) EntryShard {
    mutable SharedSpinMutex mu;
    EntryMap map;
  };
  struct alignas(64) IdShard {
    mutable SharedSpinMutex mu;
    FlatIdTable<Entry*> map;  // see "The id index" above
    // No id stored here ever had a greater id_prefix(): a newer id (event
    // ids begin with their time) is known absent without probing the table.
    std::uint64_t max_prefix = 0;
  };
  struct alignas(64) IdemShard {
    mutable SharedSpinMutex mu;
    std::map<std::string, EventId, std::less<>> map;
  };
  EntryShard& entry_shard(std::string_view tenant_id) const;
  IdShard& id_shard(const EventId& id) const;
  IdemShard& idem_shard(std::string_view key) const;

  template <class F>
  MarkResult update(const EventId& id, F&& change);
  // Under every entries read lock: when every record is committed, tells
  // take.reserve(count), hands each to take.add(record) in key order and
  // seals; otherwise false, nothing taken.
  template <class Take>
  bool seal_for_flush(Take&& take);
  // Calls visit(record) for every record in key order; the caller holds
  // every entries shard.
  template <class Visit>
  void for_each_in_order(Visit&& visit) const;
  template <class Visit>
  static void walk_tenant(const EntryMap& entries, std::string_view tenant_id,
                          std::optional<MemoryScope> scope,
                          const std::optional<ScanWindow>& window, Visit&& visit);

  mutable std::array<EntryShard, kShards> entries_;
  mutable std::array<IdShard, kShards> by_event_id_;
  mutable std::array<IdemShard, kShards> idempotency_index_;

  // Both change only under every entries write lock (sealed_ under every
  // read lock, by the one flush at a time).
  std::atomic<bool> frozen_{false};
  std::atomic<bool> sealed_{false};
  std::atomic<std::uint64_t> size_bytes_{0};
  std::atomic<std::uint64_t> log_high_water_{0};  // packed HybridTimestamp
  // release_records' progress: the entries shards, then the idempotency
  // shards, before this one are empty (0: it has not run yet).
  std::size_t released_shards_ = 0;
  bool ids_released_ = false;
  // The id index room each shard takes at its first insert (0: none).
  const std::size_t ids_per_shard_;
  const std::uint64_t capacity_bytes_;
};

}  // namespace halvane
