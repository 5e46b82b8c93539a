// StorageEngine: the engine over one data directory. It owns, for its whole
// life, the directory lock, the persistent clock, the transaction manager,
// the write-ahead log, the active and frozen memtables, the table manifest
// with a cache of opened table readers, the causal graph, the time, tag and
// vector indexes, the idempotency filter, the per-tenant chain tips, the
// policy evaluator, the embedder with its cache, the memory accountant, the
// counters and the configuration.
//
// Every operation runs on the calling thread, with these exceptions: a write
// that rotates a large memtable hands its flush to the engine's flusher
// thread, which hands the rewrite of the table manifest (and the log
// collection that follows it) to the manifest writer thread and the level-0
// compaction on to the compactor thread (the flushed memtable is freed by
// the writes that follow, a slice each, or by the compactor when writes
// stop); and the log's sync thread fdatasyncs growing log segments, drops
// their synced pages and makes the next segment ahead. Writers wait for
// flushes only when frozen memtables pile up beyond a bound, and for the
// log's collection only when the whole log passes its bound; drain flushes
// everything itself (waiting for a flush in progress), and destruction
// joins the threads before the clock is synced and the lock released. No
// lock is held when an operation returns.
//
// Durability rules the engine keeps:
//  - A write that reports failure leaves nothing behind: every check runs
//    before the record is stored, the record is stored before its log entry
//    is appended (and removed again when the append fails), and the chain tip
//    moves only once both succeeded. A transaction that fails after storing
//    records is aborted: its records leave the memtables, an abort mark in
//    the log keeps recovery from bringing them back, and its index entries
//    (which are only made at commit) never exist.
//  - Stamping, chaining, storing and logging a record happen while the
//    active-memtable slot is held shared, so a rotation never separates a
//    record from the older records it was stamped after: every record of a
//    younger memtable is stamped later than every record of an older one.
//    The flushed high-water mark (the newest write time of the flushed
//    tables) therefore never passes a record that is not in a table file.
//  - Marks (soft delete, supersession) and flushes do not race: a flush seals
//    the memtable it copies, and a mark that meets a sealed memtable stores a
//    marked copy in the active memtable instead.
//
// The interface. This header (with the type headers of the folder that it
// includes: config, lifecycle, recall, recall_text, cycle_archive,
// snapshots, portability, temporal_index) is what the services (src/skills,
// retention, intentions, hypotheses, working_context, metamemory, reports),
// the database (src/database) and the binding include. It offers writes,
// the typed epistemic write, marks (soft_delete, supersede,
// update_importance), reads and scans, find_by_idempotency_key, the
// lifecycle queries, recall, snapshots, import, durability (sync, drain),
// counters, the causal graph (dag), the clock, the configuration and the
// lifecycle lock. The memtable, log and table-file types are only declared
// here; the engine's own files and the tests that look inside it complete
// them through engine/engine_internal.h. Members
// whose types stay incomplete here (update_record, wal, manifest,
// active_snapshot, frozen_snapshot, load_sstable_reader, the flush steps)
// are the engine's own: a service has no use for them.
//
// Thread-safety. StorageEngine is thread-safe: every public member may be
// called from any thread at any time, concurrently with the others, after
// open returned and until the last shared pointer goes (install_vector_index
// and install_embedder included, though the database calls them before it
// shares the engine). Components returned by reference (dag, wal, manifest,
// indexes, stats, policy evaluator, memory accountant, lifecycle lock) live
// as long as the engine and are thread-safe themselves; the embedder, its
// cache and the vector index come as shared pointers that keep a replaced
// component alive for whoever still holds it.
//
// fork(). The engine belongs to the process that opened it. A child made by
// fork() has a copy of it but none of its threads, and its mutexes in
// whatever state the parent's threads left them: the child must not use it.
// When the child drops the last shared pointer to its copy, the engine is
// not destroyed: only the child's descriptor of the directory lock is closed
// (the lock itself stays the parent's), and everything else is left as it is
// (no thread joined, no watermark written, no file synced, written or
// removed) until the child exits. Opening a new engine in the child works as
// in any process.
//
// Locks, and what each guards:
//  - lifecycle_mu_ (lifecycle_lock()): no data of its own. It serializes the
//    check-then-write procedures over the record lifecycle (supersession,
//    retention and intention transitions, reconsolidation, replay cycles,
//    promotions), so that two of them cannot both pass their checks on one
//    state; callers hold it around their reads and their typed writes.
//  - drain_mu_: one drain at a time (drain writes one temporary checkpoint).
//  - flush_mu_: one memtable flush at a time, with the log collection after
//    it (and the compaction, for a flush on a caller's thread).
//  - compact_mu_: one level-0 compaction at a time.
//  - idem_stripes_[i].mu: the idempotency keys of writes between their check
//    and their arrival in a memtable.
//  - delete_stripes_[i]: no data of its own; one conditional soft delete of
//    an id at a time, from its test to its mark (soft_delete_if_live).
//  - slots_->active_mu (SlotLock): which memtable is active. Writes, marks
//    and imports hold it shared from stamping to storing and logging;
//    rotation and seal_flushed_log hold it exclusively.
//  - tenant_stripes_[i].mu: one tenant's stamping, chaining, storing and
//    logging (held by the group's leader; TenantStripe below).
//  - tenant_stripes_[i].queue_mu: the stripe's queue of waiting writes and
//    its leader flag; a leaf.
//  - slots_->frozen_mu: the list of frozen memtables.
//  - chain_mu_: chain_tips_ and cleared_tips_.
//  - bloom_mu_: idempotency_bloom_.
//  - reader_cache_mu_: reader_cache_, reader_lru_, reader_cache_bytes_,
//    tenant_records_.
//  - components_mu_: embedder_, embedding_cache_, vector_index_.
//  - flusher_mu_: the flusher's and the manifest writer's flags
//    (flush_wanted_, persist_wanted_ and the rest).
// Order: a thread that holds one of these takes only locks further down:
//   lifecycle_mu_ -> drain_mu_ -> flush_mu_ -> compact_mu_ -> idempotency stripe ->
//   delete stripe -> active slot -> tenant stripe -> frozen_mu -> chain_mu_ -> a memtable's
//   shard locks (memtable.h) -> the leaves: bloom_mu_, reader_cache_mu_,
//   components_mu_, flusher_mu_, compactor_mu_, the search arenas' locks (search_arena.h)
//   (reader_cache_mu_ and an arena's mutex may be held around the search
//   cache's own mutex, which is the innermost)
//   and the locks inside the log, the manifest, the indexes, the causal
//   graph and the purged-link log, under which nothing else is taken. The active slot is not recursive: a thread that
//   holds it shared must not take it again (SlotLock).
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "causal/dag.h"
#include "core/epistemic.h"
#include "core/error.h"
#include "core/process_owner.h"
#include "core/record.h"
#include "core/spin_mutex.h"
#include "core/types.h"
#include "embedding/cache.h"
#include "embedding/embedder.h"
#include "index/sharded_map.h"
#include "index/tag_index.h"
#include "index/vector_index.h"
#include "memory_mgmt/accountant.h"
#include "mvcc/clock.h"
#include "engine/purged_links.h"
#include "mvcc/transaction.h"
#include "policy/evaluator.h"
#include "engine/config.h"
#include "engine/cycle_archive.h"
#include "engine/embed_ahead.h"
#include "engine/lifecycle.h"
#include "engine/lockfile.h"
#include "engine/portability.h"
#include "engine/recall.h"
#include "engine/recall_text.h"
#include "engine/search_arena.h"
#include "engine/search_cache.h"
#include "engine/snapshots.h"
#include "index/temporal_index.h"
#include "trust/chain.h"

namespace halvane {

// The engine's parts that its interface names but that only the engine's own
// files (and their tests) use, through engine/engine_internal.h: memtables,
// log entries and the table files with their manifest and readers.
class BloomFilter;
class L0Merge;
class Manifest;
class MemTable;
class SstPointReader;
class SstReader;
class WalManager;
enum class MarkResult : std::uint8_t;
struct SeedRow;
struct SstEntry;
struct WalEntry;

// The environment variable that sets EngineOptions::reader_cache_bytes, in
// MiB (parse_cache_mb), when an engine opens.
inline constexpr std::string_view kReaderCacheEnv = "HALVANE_READER_CACHE_MB";

// Engine settings that are not part of OrviConfig: knobs for tests and
// benchmarks, with the production values as defaults.
struct EngineOptions {
  // Size at which a log segment is sealed and a new one started.
  std::uint64_t wal_segment_bytes = 64ull * 1024 * 1024;
  // Bound of the table-reader cache, in estimated decoded bytes (see
  // StorageEngine::estimate_reader_bytes): the table files read whole (all
  // tenants' records, decoded; for the checks and lookups that walk every
  // record) and the files' point readers. The most recently used reader
  // always stays. HALVANE_READER_CACHE_MB (whole MiB) replaces it when the
  // engine opens.
  std::uint64_t reader_cache_bytes = 1024ull * 1024 * 1024;
  // Bound of the search cache (search_cache.h): the tenants' search arenas
  // and the tenants' table records kept to serve their reads and recalls;
  // past it the least recently used tenant state is released, and rebuilt
  // when that tenant is read again. HALVANE_SEARCH_CACHE_MB (whole MiB)
  // replaces it when the engine opens. 64 MiB keeps the prepared texts of
  // some 150,000 records of ~300-byte payloads (about 450 bytes each), the
  // tenants in service of a busy store, while 100,000 idle tenants cost
  // nothing here.
  std::uint64_t search_cache_bytes = 64ull * 1024 * 1024;
  // Level-0 file count at which a flush compacts level 0 into level 1.
  std::uint64_t l0_compaction_threshold = 4;
  // A compaction merges the oldest level-0 files, as many as hold at most
  // this many records (at least the threshold's count of files): a backlog
  // of level-0 files, such as a process killed again and again leaves, is
  // merged a bounded batch per compaction, each of which can finish.
  std::uint64_t l0_compaction_max_records = 250'000;
  // Opening reads a row-layout table file in parts of at least this many
  // records, on as many threads as there are CPUs.
  std::uint64_t open_records_per_part = 16384;
  // Age at which compaction may drop a tombstoned record.
  std::uint64_t tombstone_retention_secs = 86'400;
  // A memtable a write rotates is flushed by the flusher thread when its
  // size estimate is at least this (0: always) or the log drove the
  // rotation, otherwise by the writing thread; small flushes cost little
  // more than their fsyncs.
  std::uint64_t background_flush_min_bytes = 1024 * 1024;
  // A rotating writer that finds more frozen memtables than this waits for
  // the flush in progress and flushes the oldest itself (back-pressure).
  std::uint64_t max_frozen_memtables = 2;
  // Log back-pressure: a write that finds the whole log (every segment of
  // every partition, the active ones included: what a crash leaves behind,
  // WalManager::log_bytes) at this many bytes or more while a flush or a
  // manifest rewrite is asked for or running waits, before it returns, for
  // the next log collection, or until neither has work left. 0 means half
  // again the log rotation trigger (OrviConfig::wal_rotation_bytes) plus one
  // full segment (wal_segment_bytes) per partition: 192 + 4 x 64 = 448 MiB for
  // four partitions by default. The log a crash leaves behind stays near
  // the bound; no wait when wal_rotation_bytes is 0.
  std::uint64_t log_hold_bytes = 0;
  // The log's sync thread fdatasyncs a partition's active segment after
  // every this many appended bytes (WalOptions::background_sync_bytes; 0:
  // no sync thread).
  std::uint64_t wal_background_sync_bytes = 4 * 1024 * 1024;
  // The most files the store holds open at once, whatever the number of
  // tenants, scopes and log partitions: idle partitions' log segments are
  // closed, least recently used first, and reopened when next used. 0 means
  // the environment variable HALVANE_MAX_OPEN_FILES, read when the store
  // opens, or 256 when it is unset or empty. Whatever its source, the bound
  // is at most half the process's soft limit on open files
  // (max_open_files()). The log gets all of it but a reserve for the
  // store's other files (a quarter of the bound, at most 32).
  std::size_t max_open_files = 0;
  // Wall clock (ms since the epoch) read by compaction's tombstone cut-off;
  // empty means the system clock.
  std::function<std::uint64_t()> compaction_wall_clock;

  // Test hooks (empty in production): called with the record right after a
  // write stamped it, still inside the write's critical section; and right
  // after a flush took its copy of a memtable, before the table is written
  // (on the flusher thread for background flushes).
  std::function<void(const CausalRecord&)> after_stamp_hook;
  std::function<void()> after_flush_copy_hook;
  // Called with the records a scan (StorageEngine::scan) returns, on the
  // scanning thread after the scan let go of every lock and before its
  // caller sees them: it may call into the engine (delete what was scanned).
  std::function<void(const std::vector<CausalRecord>&)> after_scan_hook;
  // Called on a scanning thread right after the scan listed the table files
  // it will read, before it reads any, with no lock held: it may call into
  // the engine (a drain whose compaction merges the files listed).
  std::function<void()> after_table_list_hook;
  // Called on a writer's thread when it starts to wait for the log's
  // collection (hold_for_log_collection), under the flusher's mutex: it must
  // not call into the engine.
  std::function<void()> log_hold_hook;
};

// The environment variable that sets the store's bound on open files
// (EngineOptions::max_open_files), its default and its smallest value.
inline constexpr const char* kMaxOpenFilesEnv = "HALVANE_MAX_OPEN_FILES";
inline constexpr std::size_t kDefaultMaxOpenFiles = 256;
inline constexpr std::size_t kMinMaxOpenFiles = 8;
// Half the process's soft limit on open files, never below
// kMinMaxOpenFiles; nothing when the limit is infinite or cannot be read.
std::optional<std::size_t> open_files_cap();
// The bound in force: the option when set, otherwise the environment
// variable (unset or empty: the default), capped at open_files_cap()
// whichever of the three it comes from. InputValidation when the variable
// is not a whole number of at least kMinMaxOpenFiles.
Result<std::size_t> max_open_files(const EngineOptions& options);

// The per-tenant chain check, as the statistics and Python layers report it.
using ChainCheckReport = ChainConsistencyReport;

// What drain did, as recorded in checkpoint.json.
struct DrainReport {
  // Memtable flushes the engine performed while the drain ran (the flush of
  // the forced rotation and those of other threads included).
  std::uint64_t flushes = 0;
  // Successful flushes of the drain's own flush loop.
  std::uint64_t frozen_flushed = 0;
};

// A reader-writer lock that prefers writers, so a rotation waiting for the
// active slot is not starved by a stream of writers holding it shared. It is
// not recursive: a thread holding it shared must not take it again.
class SlotLock {
 public:
  SlotLock();
  ~SlotLock();
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

// The active-memtable slot and the frozen list, shared with the memory
// reporter of the memtables. `active` is read and replaced under active_mu,
// `frozen` under frozen_mu (the engine's lock order applies); the snapshot
// functions take the lock themselves and may be called from any thread.
struct MemTableSlots {
  // Writers hold it shared from stamping to storing; rotation exclusively.
  SlotLock active_mu;
  std::shared_ptr<MemTable> active;
  std::shared_mutex frozen_mu;
  std::vector<std::shared_ptr<MemTable>> frozen;  // oldest first

  std::shared_ptr<MemTable> active_snapshot();
  std::vector<std::shared_ptr<MemTable>> frozen_snapshot();
  // f(active memtable) under active_mu held shared: the write path's
  // peeks, without a copy of the pointer, whose count every writer's core
  // would otherwise change. f may take the memtable's own locks, nothing
  // that comes before active_mu.
  template <class F>
  decltype(auto) with_active(F&& f) {
    std::shared_lock lock(active_mu);
    return f(*active);
  }
  // Size estimates of every frozen memtable plus the active one.
  std::uint64_t total_bytes();
};

// The memory reporter "memtable_pool" over the engine's memtables; callable
// from any thread (it reads through the slots' snapshot functions).
class MemTablePoolReporter final : public MemoryReporter {
 public:
  explicit MemTablePoolReporter(std::shared_ptr<MemTableSlots> slots) : slots_(std::move(slots)) {}
  std::string_view name() const override { return "memtable_pool"; }
  std::uint64_t current_bytes() const override;

 private:
  std::shared_ptr<MemTableSlots> slots_;
};

class StorageEngine {
 public:
  // Estimated memory of a decoded table: per record its structure and the
  // heap behind its fields, plus its vector, plus a multiple of the
  // (compressed) file for the payloads and texts. Measured on row files of
  // ~1 KiB records this comes within 15 % of the resident growth.
  static std::uint64_t estimate_reader_bytes(const SstReader& reader, std::uint64_t file_bytes);
  // Abort marks in the log: SoftDelete entries whose data carries this key.
  static constexpr std::string_view kAbortMarkKey = "aborted";

  // Opens (creating when missing) the data directory of `config`: takes the
  // directory lock, restores the clock, opens the log, the manifest and
  // every component, recovers, and seeds the filter and the indexes from the
  // table files. The engine starts with the no-op embedder and the
  // brute-force vector index.
  static Result<std::shared_ptr<StorageEngine>> open(OrviConfig config,
                                                     EngineOptions options = {});
  // Whether the calling process is the one that opened the engine (false in
  // a child made by fork(), where the engine must not be used).
  bool opened_in_this_process() const noexcept { return owner_.here(); }
  // The id of the process that opened the engine.
  pid_t owner_pid() const noexcept { return owner_.pid(); }

  // Persists and syncs the clock watermark, closes the log, then releases
  // the directory lock. Memtables are not flushed: the log brings them back.
  ~StorageEngine();

  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;

  // ---------------------------------------------------------------- writes

  TxnId begin_txn();
  // The full write path for one record inside an open transaction: limits,
  // storable check, epistemic envelope, causal parents, policy, idempotency
  // key, clock stamp, embedding, chain, memory budget, memtable, log, then
  // the rotation check. The record stays uncommitted (and unindexed) until
  // commit_txn. A failure leaves nothing behind and aborts the transaction.
  Result<EventId> write(TxnId txn, CausalRecord record);
  // begin, write, commit.
  Result<EventId> write_auto(CausalRecord record);
  // First committer wins; stamps the commit time on the transaction's
  // records and indexes them. A write conflict aborts the transaction (its
  // records are removed, see abort_txn).
  Result<void> commit_txn(TxnId txn);
  // Ends an open transaction unsuccessfully: removes its uncommitted records
  // from the memtables and marks their log entries aborted. Unknown ids are
  // ignored.
  void abort_txn(TxnId txn);
  // The typed epistemic write: envelope, parents and targets checked, the
  // envelope stored in the payload, three tags, one transaction.
  Result<EventId> write_epistemic(const TenantId& tenant_id, MemoryScope scope,
                                  JsonValue payload, const EpistemicEnvelope& envelope,
                                  std::string actor, std::vector<EventId> causal_parents,
                                  std::optional<std::string> idempotency_key);

  // Embeds the record's payload text when it has no embedding (see the write
  // path); errors are dropped. With `ahead`, a loop's batched look-ahead
  // (embed_ahead over the records it visits), the vector comes from there.
  void maybe_embed(CausalRecord& record, EmbedAhead* ahead = nullptr) const;
  EmbedAhead embed_ahead(std::span<const CausalRecord> records) const;
  // The payload text maybe_embed would embed: the first configured field
  // holding a non-blank string, trimmed and cut to embed_max_chars.
  std::optional<std::string_view> embed_text(const CausalRecord& record) const;
  // Whether some table file holds a record with this idempotency key.
  bool sstable_has_idempotency_key(std::string_view key);
  // The id of the first record (level 0 in manifest order, then level 1)
  // that a table file holds with this idempotency key.
  std::optional<EventId> sstable_idempotency_owner(std::string_view key);
  // visit(r) for every record of every table file, level 0 then level 1 (both
  // lists from one copy of the manifest, so a compaction cannot slip in
  // between them), in file order; files whose summary names no record of
  // `tenant` are passed over when a tenant is given. Stops at the first
  // visit that returns false, and then returns false.
  bool visit_table_records(const TenantId* tenant,
                           const std::function<bool(const CausalRecord&)>& visit);
  // Appends the log entry that marks a logged insert as aborted, so that
  // recovery drops it; an append failure is ignored (the insert was never
  // acknowledged).
  void append_abort_mark(const EventId& event_id, const TenantId& tenant, MemoryScope scope);
  // Logs a record whose embedding was replaced (an Insert entry with a fresh
  // clock time); memtables and indexes are left alone.
  Result<void> wal_append_reembed(const CausalRecord& record);

  // ----------------------------------------------------------------- marks

  // The one way a stored record changes after its write (tombstone,
  // supersession, recall feedback, a new embedding). Holds the active slot
  // shared throughout (as the write path does): takes a clock reading t; logs
  // `entry(t, newest copy)` when that gives an entry; then changes the newest
  // memtable copy in place with `in_place`, or, when the record is held only
  // in table files or in a memtable its flush has sealed, stores the newest
  // copy changed by `to_copy` in the active memtable (logged as an Insert at
  // t when no entry was logged). Every logged time is noted in the active
  // memtable, whose flush raises the flushed mark past it: the change is
  // replayed until a table file holds it, never after, and no table copy is
  // written twice for it. Returns t; EventNotFound when no copy exists.
  using UpdateEntryFn = std::function<std::optional<WalEntry>(HybridTimestamp, const CausalRecord&)>;
  Result<HybridTimestamp> update_record(const EventId& id, const UpdateEntryFn& entry,
                                        const std::function<MarkResult(MemTable&)>& in_place,
                                        const std::function<void(CausalRecord&)>& to_copy);

  // Tombstones a record (any tenant) at a fresh clock time and logs it; the
  // result is the record's deletion time. A deletion time never moves later:
  // a record already deleted keeps its tombstone, nothing is logged, and the
  // result is that earlier time (a read that began after the first deletion
  // never sees the record live again). Of concurrent deletions of one record
  // the earliest time stays, in memory as after the log's replay.
  Result<HybridTimestamp> soft_delete(const EventId& id);
  // soft_delete, unless the record's newest copy already carries a
  // tombstone: then nothing is logged or changed and the result is nothing.
  // Of concurrent calls on one id, at most one deletes it (they take the
  // id's delete stripe); against a concurrent soft_delete the test and the
  // mark are still one step, though both may log an entry (the earlier time
  // stays).
  Result<std::optional<HybridTimestamp>> soft_delete_if_live(const EventId& id);
  // Marks `old_id` as superseded by `successor` (the checks of the
  // supersession procedure, under the lifecycle lock) and logs it.
  Result<HybridTimestamp> supersede(const EventId& old_id, const EventId& successor);
  // Sets a record's importance and access count (recall feedback). A copy
  // held in a memtable changes in place and is not logged; a record held
  // only in table files (or in a memtable a flush has sealed) gets a changed
  // copy in the active memtable, logged. EventNotFound when no copy exists.
  Result<HybridTimestamp> update_importance(const EventId& id, double importance,
                                            std::uint64_t access_count);

  // ------------------------------------------------ lifecycle and recall
  // (lifecycle.cc, recall.cc, cycle_archive.cc, snapshots.cc)

  // The record's direct causal effects that are stored records of the
  // tenant without a tombstone, in graph order; empty when the record itself
  // is missing, foreign or deleted.
  std::vector<EventId> effects_of_scoped(const EventId& id, std::string_view tenant_id);
  // The state named by the newest retention-lifecycle record among the
  // record's scoped effects; active without one. EventNotFound when the
  // record is missing, foreign or deleted; an effect's unreadable envelope
  // fails the call.
  Result<RetentionState> retention_state(const EventId& id, std::string_view tenant_id);
  // The scoped effects whose envelope supersedes, corrects or names as
  // current head the record, each once, in effect order (an effect deleted
  // while the call runs is left out).
  Result<std::vector<EventId>> authoritative_successors(const CausalRecord& record,
                                                        std::string_view tenant_id);
  // Records among the chain members' scoped effects that contradict a
  // member, ascending, each once (an effect deleted while the call runs is
  // left out).
  Result<std::vector<EventId>> dissent_for_chain(const std::vector<EventId>& chain,
                                                 std::string_view tenant_id);
  // Follows successors from `event_id` to the record that has none (at most
  // 1,024 links) and gathers the head's evidence and the chain's dissent.
  Result<CurrentHeadResolution> resolve_current_head(const EventId& event_id,
                                                     const TenantId& tenant_id);
  // Whether the record is current at `at`: written by then (only with
  // `event_time_test`) and not superseded by then, by its successor mark or
  // by a live authoritative successor of its tenant. Never fails.
  bool tv_visible(const CausalRecord& record, HybridTimestamp at, bool event_time_test);

  // The tenant's records most relevant to `query`, ranked and cut to the
  // token budget (recall.h). `completion_scan_cap` is the value of
  // ORVI_RECALL_COMPLETION_SCAN_CAP read by the caller (see
  // completion_scan_cap_from_env); nothing means the configured cap.
  std::vector<RankedMemory> recall(std::string_view query, const TenantId& tenant_id,
                                   std::uint64_t top_k, std::uint64_t budget_tokens,
                                   const std::optional<std::vector<std::string>>& tag_filter,
                                   bool include_pinned, const std::optional<std::string>& trace_id,
                                   std::optional<HybridTimestamp> as_of,
                                   std::optional<std::uint64_t> completion_scan_cap);
  // recall with top_k 50, the tag filter ["skill"], pinned on, no as-of time.
  std::vector<RankedMemory> recall_skills(std::string_view query, const TenantId& tenant_id,
                                          std::uint64_t budget_tokens,
                                          const std::optional<std::string>& trace_id,
                                          std::optional<std::uint64_t> completion_scan_cap);

  // The root's tenant's records within max_depth causal hops of it (both
  // directions), by write time; nothing when the root is stored nowhere.
  std::optional<CycleArchive> load_cycle(const EventId& root, std::uint32_t max_depth);
  ReplayResult replay_cycle(const CycleArchive& archive) const;
  // A causal walk that keeps only links between live records of the tenant;
  // empty when the start is not one.
  std::vector<CausalLink> trace_scoped(const EventId& start, std::string_view tenant_id,
                                       TraceDirection direction, std::uint32_t max_depth,
                                       const std::optional<TraceWindow>& window);

  // Writes snapshots/<id>.json for the tenant at a fresh clock time and
  // returns the new id (snapshots.h). Failures of the file steps read
  // "failed to save snapshot: {}".
  Result<std::string> create_snapshot(const TenantId& tenant_id, std::string_view name,
                                      const std::optional<std::string>& description);
  // Soft-deletes every record of the snapshot's tenant written after the
  // snapshot's time and visible at a clock reading taken when the rollback
  // starts (records written after that reading are left alone), in one pass
  // over the tenant's records; returns how many this call turned from
  // visible to deleted (a record another call deleted first is not counted,
  // so concurrent rollbacks of one snapshot add up to the records deleted).
  Result<std::uint64_t> rollback_to_snapshot(std::string_view snapshot_id);

  // ------------------------------------------------ portability
  // (portability.cc)

  // Restores exported records with their ids, timestamps, causal links and
  // chain hashes; records whose id is already stored are skipped. The whole
  // list is checked first (tenant ids, dates within the clock-skew guard,
  // storable values): one bad record refuses the import before anything is
  // written. `links`: the chain links of records the export left out
  // (chain_links.log), kept so that the chain stays whole.
  Result<ImportReport> import_records(std::vector<CausalRecord> records,
                                      std::vector<PurgedLink> links = {});
  // Attaches embeddings to the tenant's live records that have none.
  ReembedReport reembed(const TenantId& tenant_id);

  // ----------------------------------------------------------------- reads

  // The first stored copy: active memtable, frozen memtables newest first,
  // then the newest table copy. Any state, any tenant.
  std::optional<CausalRecord> get(const EventId& id);
  std::optional<CausalRecord> sstable_get(const EventId& id);
  // `get`, when the copy belongs to the tenant and carries no tombstone.
  std::optional<CausalRecord> get_scoped(const EventId& id, std::string_view tenant_id);
  // The tenant's records committed by the scan time and not deleted by then
  // (one copy per id, the newest copy deciding), the newest `limit` by
  // event time, newest first.
  std::vector<CausalRecord> scan(std::string_view tenant_id, std::optional<MemoryScope> scope,
                                 const std::optional<ScanWindow>& window, std::size_t limit);
  std::vector<CausalRecord> scan_tags_any(std::string_view tenant_id,
                                          const std::vector<std::string>& tags,
                                          std::size_t limit);
  std::optional<CausalRecord> get_visible_scoped_at(const EventId& id,
                                                    std::string_view tenant_id,
                                                    HybridTimestamp at);
  // The opened reader of a table file (through the bounded cache), or null.
  // `file` is a copy of the file's manifest entry, whose hold keeps the file
  // on disk meanwhile. The reader of a file a compaction merged away (its
  // hold retired) is returned but not cached: no one looks that name up
  // again, and it would stay until the cache's bound pushed it out.
  std::shared_ptr<const SstReader> load_sstable_reader(const SstEntry& file);
  // Number of readers the cache holds.
  std::size_t reader_cache_entries() const;
  // The table files of which the cache holds anything (a reader, a point
  // reader or a tenant's records), each named once, sorted.
  std::vector<std::string> cached_table_files() const;
  // The records of a table file a scan of `tenant` walks, in file order: the
  // cached reader's when the file has one (all tenants), else the tenant's
  // records alone, built through the file's point reader and cached beside
  // the readers under the same bound. Nothing when the file cannot be read.
  struct TableRecords {
    std::shared_ptr<const void> owner;  // keeps `records` alive
    std::span<const CausalRecord> records;
  };
  // `keep`: the tenant's records stay in the reader cache for the next
  // reader (a one-off pass over every file leaves the cache to the files'
  // point readers instead). As for load_sstable_reader, nothing of a retired
  // file is cached.
  std::optional<TableRecords> load_table_records_for(const SstEntry& file,
                                                     const TenantId& tenant, bool keep = true);

  // The tenant's first live record (stored, not deleted) that carries the
  // idempotency key: the active memtable, the frozen ones oldest first, then
  // the table files (level 0, then level 1, from one reading of the manifest). Every hit is read again
  // through `get`, so a later deletion mark wins.
  std::optional<CausalRecord> find_by_idempotency_key(const TenantId& tenant_id,
                                                      std::string_view key);

  // The newest stored copy of the record within the memtables only.
  std::optional<CausalRecord> memtable_get(const EventId& id) const;

  // ------------------------------------------------------------ durability

  // Freezes the active memtable (when full, or when `forced` and not empty)
  // and flushes the oldest frozen memtable on the calling thread.
  void rotate_memtable(bool forced);
  // Seals every log segment whose newest entry is at or below `mark` (the
  // tables hold everything up to it), so that collection can delete it and
  // the next open has no log to read. Only while no memtable holds a record,
  // checked and done under the exclusive slot so that no write is logged
  // meanwhile. Failures leave the segments as they are.
  void seal_flushed_log(HybridTimestamp mark);
  // True when a level-0 file was written and registered.
  Result<bool> flush_oldest_frozen_memtable();
  // Blocks until the flusher thread has no flush requested or running, the
  // manifest writer no rewrite, and the compactor thread has nothing queued
  // or running.
  void wait_for_background_flush();
  // fsyncs every log partition's active segment, then the clock watermark.
  Result<void> sync();
  // The clean shutdown procedure: flush what can be flushed, sync the log
  // (what could not be flushed stays durable there), save the snapshots,
  // write checkpoint.json, collect the log, sync the watermark.
  Result<DrainReport> drain();

  // ------------------------------------------------------ counters, queries

  std::uint64_t total_memory_records() const;
  std::uint64_t sstable_count() const;
  std::uint64_t sstable_record_count() const;
  std::uint64_t total_records() const;
  std::uint64_t wal_partition_count() const;
  bool has_policy() const;
  std::uint64_t tenant_policy_count() const;
  // The policy dry run; nothing is stored or counted.
  Result<PolicyDecision> check_policy(const CausalRecord& record, const PolicyContext& ctx) const;
  // Verifies the tenant's hash chain over every stored copy of its records.
  ChainCheckReport recall_consistency_check(const TenantId& tenant,
                                            std::optional<std::uint64_t> cap = std::nullopt);
  // Every link of the tenant's chain that the check walks, in chain order:
  // one per chained record (any state, from its earliest stored copy) and
  // the links of records compaction removed. An export carries those of the
  // records it leaves out, so that an import keeps the chain whole.
  std::vector<PurgedLink> chain_links(const TenantId& tenant);
  // Keeps chain links of records this store does not hold (an import's
  // left-out records) as links of removed records: durable before return;
  // links already known, or of a record stored here, are passed over.
  // Returns the links added.
  Result<std::vector<PurgedLink>> adopt_chain_links(const std::vector<PurgedLink>& links);

  std::uint64_t total_memory_bytes() const;
  std::shared_ptr<MemTable> active_snapshot() const;
  // Copies of the frozen list, oldest first.
  std::vector<std::shared_ptr<MemTable>> frozen_snapshot() const;

  // The observed time of the record, into the observed-time index.
  void index_observed_time(const CausalRecord& record);

  // ------------------------------------------------------------ components

  const OrviConfig& config() const { return config_; }
  const EngineOptions& options() const { return options_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  EngineStats& stats() { return *stats_; }
  const EngineStats& stats() const { return *stats_; }
  const std::shared_ptr<HlcClock>& clock() const { return clock_; }
  const std::shared_ptr<PersistentHlcClock>& persistent_clock() const { return persistent_clock_; }
  TransactionManager& txn_manager() { return *txn_manager_; }
  WalManager& wal() { return *wal_; }
  Manifest& manifest() { return *manifest_; }
  const Manifest& manifest() const { return *manifest_; }
  CausalDag& dag() { return *dag_; }
  const std::shared_ptr<CausalDag>& dag_handle() const { return dag_; }
  TemporalIndex& temporal_index() { return temporal_index_; }
  ObservedTimeIndex& observed_time_index() { return observed_time_index_; }
  TagIndex& tag_index() { return tag_index_; }
  // Ids of pinned records per tenant (recall's pinned completion); noted
  // wherever a record is stored or indexed.
  PinnedIndex& pinned_index() { return pinned_index_; }
  // The tenants' prepared search texts (recall's lexical completion); told
  // of every change to a record.
  SearchArenas& search_arenas() { return search_arenas_; }
  // The bound and order over the tenants' search arenas and table records.
  SearchCache& search_cache() { return search_cache_; }
  const SearchCache& search_cache() const { return search_cache_; }
  // Releases the least recently used tenant state while the search cache
  // is over its bound, never that of `serving`. Takes the leaf locks of
  // the reader cache and the search arenas: call with none of them held.
  void trim_search_cache(std::string_view serving);
  // The same once a read of `tenant` that kept table records has ended: its
  // table records go too, but for those of `first_file` (the newest file the
  // read walked, where the tenant's next read starts). Same locks.
  void trim_search_cache_after_read(const TenantId& tenant, const std::string& first_file);
  PolicyEvaluator& policy_evaluator() { return *policy_evaluator_; }
  const PolicyEvaluator& policy_evaluator() const { return *policy_evaluator_; }
  MemoryAccountant& memory_accountant() { return *memory_accountant_; }
  std::mutex& lifecycle_lock() { return lifecycle_mu_; }

  std::shared_ptr<VectorIndex> vector_index() const;
  std::shared_ptr<Embedder> embedder() const;
  std::shared_ptr<EmbeddingCache> embedding_cache() const;
  // Installed by the database constructor before the engine is shared. The
  // vector index takes over the vectors recovery restored; a new embedder
  // keeps the cache when it owns it, adopts a cache loaded from
  // embedding.cache (whose owner the file does not record) when the vector
  // lengths agree, and otherwise gets an empty cache of its own.
  void install_vector_index(std::shared_ptr<VectorIndex> index);
  void install_embedder(std::shared_ptr<Embedder> embedder);

  // The owner given to a cache read back from embedding.cache.
  static constexpr std::string_view kLoadedCacheOwner = "";

 private:
  StorageEngine(OrviConfig config, EngineOptions options);

  // ---- write path helpers
  struct PendingIndex {
    EventId event_id;
    TenantId tenant_id;
    std::vector<EventId> caused_by;
    HybridTimestamp timestamp;
    std::vector<std::string> tags;
    std::optional<std::vector<float>> embedding;
    std::optional<std::uint64_t> observed_ms;
  };
  struct StoredWrite {
    EventId event_id;
    TenantId tenant_id;
    MemoryScope scope = MemoryScope::User;
    std::optional<ChainHash> chain_hash;
    std::optional<ChainHash> prev_chain_hash;
    PendingIndex index;
  };
  struct TxnLocal {
    std::vector<StoredWrite> writes;
  };

  // `direct`: the caller commits or aborts with the stored write itself
  // (write_auto) instead of through the transaction's entry in txn_local_.
  // `auto_txn`: `txn` is that auto-commit transaction (write_auto).
  Result<EventId> write_impl(TxnId txn, CausalRecord record, bool rotation_check,
                             StoredWrite* direct, const AutoTxn* auto_txn = nullptr);
  Result<void> commit_impl(TxnId txn, const StoredWrite* direct);
  Result<void> commit_auto(const AutoTxn& txn, const StoredWrite& stored);
  // Stamps `commit_ts` on each record wherever it now sits among the memtables.
  void stamp_committed(HybridTimestamp commit_ts, std::span<const EventId> ids);
  void abort_impl(TxnId txn, const StoredWrite* direct);
  Result<void> check_limits(const CausalRecord& record) const;
  // The same with the payload's compact text (render_payload) already made.
  Result<void> check_limits(const CausalRecord& record, std::string_view payload_text) const;
  static std::string_view render_payload(const CausalRecord& record);
  Result<void> check_parents(const CausalRecord& record);
  // The checks an imported record passes before an import applies anything.
  Result<void> check_imported_record(const CausalRecord& record) const;
  // Reserves the idempotency key for `id` after checking every place the
  // key may already live; released by release_idempotency_key.
  Result<void> reserve_idempotency_key(const std::string& key, const EventId& id);
  void release_idempotency_key(const std::string& key, const EventId& id);
  // Stamp, chain, budget, memtable, log: the stored part of a write.
  Result<StoredWrite> store_record(CausalRecord& record, std::string_view payload_text);
  void apply_index(const PendingIndex& p);
  void maybe_rotate_after_write();
  // Log back-pressure (EngineOptions::log_hold_bytes): when the whole log
  // is at or over the bound and the flusher or the manifest writer has work
  // asked for or running, waits until the next log collection, until the
  // log is under the bound, or until neither has work left. So a flush that
  // cannot free anything (an uncommitted record pins the oldest memtable)
  // never blocks a writer for good. Call with no lock held.
  void hold_for_log_collection();
  // Whether the flusher or the manifest writer has work asked for or
  // running. Call with flusher_mu_ held.
  bool background_busy() const;
  // The whole-log size at which writers are held (log_hold_bytes, or its
  // default from the rotation trigger and the partitions' active segments).
  std::uint64_t log_hold_bound() const;
  // The frozen memtable, or null when nothing was rotated. `logged_up_to`,
  // when given, receives a time at or after every entry logged for the
  // frozen memtable and before every entry logged for the new one.
  std::shared_ptr<MemTable> freeze_active(bool forced, HybridTimestamp* logged_up_to = nullptr);
  // The rotation the log drives: freezes the active memtable (even a small
  // one) and seals the active log segments that are at least half full and
  // hold nothing logged after the freeze, so that its flush collects them
  // with the sealed ones. The frozen memtable, or null.
  std::shared_ptr<MemTable> freeze_for_log();
  // The rotation of a write, of a full memtable or (`log_driven`) the one
  // the log's trigger calls for: the flush goes to the flusher thread when
  // the memtable is large or the log drove it; `log_driven` rotations re-arm
  // the log trigger after their flush.
  void rotate_for_write(bool log_driven);
  // The flushed memtables handed to writes (writer_frees_), for the caller
  // to free on its own thread. Takes compactor_mu_.
  std::vector<std::shared_ptr<MemTable>> take_writer_frees();
  // Frees, on this thread, a slice of the records of the flushed memtables
  // handed to writes, and each memtable once it is empty (one atomic load
  // when there are none). Call after a write with no lock held.
  void free_flushed_memtables();
  // Gives the free pages of the process's heap back to the system (after a
  // flushed memtable is freed); on the compactor thread, no lock held.
  static void trim_heap();
  // Whether the sealed log has reached the log-driven rotation trigger and
  // this caller took that rotation (the trigger is then out of reach until
  // rearm_wal_rotation sets the next one).
  bool claim_log_rotation();
  // Sets the sealed-log size of the next log-driven rotation; `flushed`:
  // the flushes of that rotation wrote at least one table.
  void rearm_wal_rotation(bool flushed);
  // At the end of a flush pass for a log-driven rotation: when the sealed
  // log has already passed the next trigger, takes that rotation (freezing
  // the active memtable) as a write would; returns whether a memtable was
  // frozen for another pass. No lock held.
  bool rotate_for_sealed_log();
  void request_background_flush(bool rearm);
  void flusher_loop();
  // Asks the manifest writer thread to persist the manifest and collect the
  // log after it; false (nothing asked) without that thread.
  bool request_manifest_persist();
  void manifest_writer_loop();
  // After the manifest a log-driven flush pass registered its tables in is
  // durable and the log collected: sets the next trigger (`flushed`: a table
  // was written) and takes the rotation the sealed log may already call for.
  // Called with flusher_mu_ held by `lock`, which it releases meanwhile.
  void rearm_after_collection(std::unique_lock<std::mutex>& lock, bool flushed);
  // Stops and joins the flusher, then the manifest writer, then the
  // compactor.
  void stop_flusher();
  // The flush of flush_oldest_frozen_memtable; `hand_off`: the compaction
  // and the release of the flushed memtable go to the compactor thread
  // (when there is one) instead of running on this thread.
  Result<bool> flush_oldest(bool hand_off);
  // Compacts level 0 when it has reached the threshold (under compact_mu_).
  void compact_l0_if_due();
  // Queues the release of `flushed` and, when `compact`, a compaction check
  // for the compactor thread; false (nothing queued) without one.
  bool hand_to_compactor(std::shared_ptr<MemTable> flushed, bool compact);
  void compactor_loop();
  // Blocks until the compactor has nothing queued or running.
  void wait_for_compactor();
  void forget_txn(TxnId txn);
  // Removes one uncommitted record of an aborted transaction.
  void undo_stored_write(const StoredWrite& w);

  // A copy of a record that its holder read from the table files when the
  // record lived only there, and record_changes_ as read before that
  // reading, plus two for every change_record the holder made since.
  struct KnownCopy {
    const CausalRecord* record = nullptr;
    std::uint64_t changes = 0;
  };
  // update_record, with two additions: when `unchanged` says the newest copy
  // needs no change, or `in_place` answers Unchanged, nothing (or, in a race
  // with another change after the entry was logged, nothing more) is done
  // and the result is nothing; and `known`, when no change of a stored
  // record began or ended since its reading and no memtable holds the
  // record, stands for the table files' newest copy (no point read).
  Result<std::optional<HybridTimestamp>> change_record(
      const EventId& id, const UpdateEntryFn& entry,
      const std::function<MarkResult(MemTable&)>& in_place,
      const std::function<void(CausalRecord&)>& to_copy,
      const std::function<bool(const CausalRecord&)>* unchanged, const KnownCopy* known);
  Result<std::optional<HybridTimestamp>> soft_delete_if_live(const EventId& id,
                                                             const KnownCopy* known);
  // The tombstone of soft_delete (and, `only_live`, of soft_delete_if_live,
  // without its stripe). Every copy it marks or stores keeps an earlier
  // tombstone (set_tombstone); the result is the record's deletion time
  // (only_live: this call's time, or nothing when the record was deleted
  // before).
  Result<std::optional<HybridTimestamp>> tombstone(const EventId& id, bool only_live,
                                                   const KnownCopy* known);
  // What a rollback deletes: the tenant's records with a write_ts after
  // `cut` that are visible at `at`, each once, the newest stored copy of a
  // record deciding, read in one pass over the memtables and the table files
  // whose write times reach past `cut`.
  struct LaterRecords {
    // Records whose newest copy is in a memtable.
    std::vector<EventId> in_memtables;
    // The newest copies of the others, held in table files only; they point
    // into the tables' records that keep_alive holds.
    std::vector<const CausalRecord*> in_tables;
    std::vector<std::shared_ptr<const void>> keep_alive;
  };
  LaterRecords later_records(const TenantId& tenant, HybridTimestamp cut, HybridTimestamp at);

  // ---- flush
  void compact_l0(const std::vector<SstEntry>& l0_copy);
  // `merged`: the level-0 files the merge reads.
  void drop_expired_tombstones(L0Merge& merge, const std::vector<std::filesystem::path>& merged);
  // Deletes the log segments that the flushed high-water mark covers.
  void collect_log();
  void clear_reader_cache();
  std::uint64_t compaction_now_ms() const;

  // ---- reads
  std::optional<CausalRecord> best_table_copy(const EventId& id);

  // ---- open and recovery
  // The deleter of the shared pointer open() returns: deletes the engine in
  // the process that opened it; in a forked child, closes the child's
  // descriptor of the directory lock and leaves the rest (see fork() above).
  static void release(StorageEngine* engine) noexcept;
  Result<void> open_components();
  // Work of opening that runs beside the rest (recovery.cc): the snapshots
  // named by checkpoint.json start loading (the causal graph's on a thread of
  // its own), then, on another thread while the opening one opens the log,
  // the manifest is read and the table files start being read (only that
  // thread touches manifest_ and the table reads until it is joined);
  // recover() and seed_from_sstables() wait for what they need of it.
  // Destroying it stops and joins its threads.
  struct OpenWork;
  struct OpenWorkDeleter {
    void operator()(OpenWork* work) const;
  };
  void start_snapshot_loads();
  void start_table_reads();
  // Reads table i of the open work's list into its slot (any thread).
  void read_table(std::size_t i, unsigned cpus);
  // Rebuilds the in-memory state from checkpoint.json, the snapshots and
  // the log entries above the flushed high-water mark.
  Result<void> recover();
  // Seeds the idempotency filter, the tag and observed-time indexes, the
  // causal graph, the vectors and the chain tips from every table record
  // (the last three only where recovery did not restore them).
  // A listed table file that cannot be read fails opening (SstableError).
  Result<void> seed_from_sstables();
  // Puts one table's seed rows (recovery.cc) into the indexes, in order,
  // on up to `threads` threads.
  void apply_table_seeds(const std::vector<std::vector<SeedRow>>& runs,
                         const std::unordered_set<EventId>& snapshot_vectors,
                         std::unordered_set<EventId>& table_vectors, TableChainTipSeeder& seeder,
                         unsigned threads);
  void remove_orphan_tables();

  // The stripe serializing one tenant's stamping and chaining.
  SpinMutex& tenant_stripe(std::string_view tenant_id);

  // The process that opened the engine; only it destroys it (release).
  const ProcessOwner owner_;
  const OrviConfig config_;
  const EngineOptions options_;
  const std::filesystem::path data_dir_;

  // Owned components, in the order of their creation. Release order is set
  // by the destructor.
  std::optional<DataDirLock> data_dir_lock_;
  std::shared_ptr<PersistentHlcClock> persistent_clock_;
  std::shared_ptr<CausalDag> dag_;
  std::shared_ptr<EngineStats> stats_;
  std::unique_ptr<WalManager> wal_;
  std::shared_ptr<HlcClock> clock_;
  std::shared_ptr<TransactionManager> txn_manager_;

  std::shared_ptr<MemTableSlots> slots_;

  // Embedder, cache and vector index: replaced by install_*.
  mutable std::shared_mutex components_mu_;
  std::shared_ptr<Embedder> embedder_;
  std::shared_ptr<EmbeddingCache> embedding_cache_;
  std::shared_ptr<VectorIndex> vector_index_;

  std::shared_ptr<PolicyEvaluator> policy_evaluator_;
  std::unique_ptr<Manifest> manifest_;
  // Chain links of records compaction removed; set at open, then immutable
  // (the log is thread-safe itself).
  std::unique_ptr<PurgedLinkLog> purged_links_;

  // Table-reader cache: least recently used first in lru_.
  // Under the file's name its reader; under "<file>\np" its point reader.
  // The tenants' records of a file live in tenant_records_ under
  // "<file>\nt<tenant>", bounded by the search cache instead.
  struct CachedReader {
    std::shared_ptr<const SstReader> reader;
    std::shared_ptr<const SstPointReader> point;
    std::uint64_t bytes = 0;
    std::list<std::string>::iterator pos;
  };
  struct CachedTenantRecords {
    std::shared_ptr<const std::vector<CausalRecord>> records;
    std::uint64_t cache_id = 0;  // its search-cache entry
  };
  // Drops the tenant records under `key` when they are still the entry
  // registered as `cache_id`.
  void release_tenant_records(const std::string& key, std::uint64_t cache_id);
  // Releases what the search cache handed out.
  void release_search_state(const std::vector<SearchCache::Victim>& victims);
  // Adds (or replaces) a cache entry of `file` and evicts down to the
  // bound; nothing when the file's hold is retired. The test is made under
  // reader_cache_mu_, and a compaction retires its merged files before it
  // clears the cache under that lock: an insertion either comes before the
  // clear, which removes it, or sees the file retired. So the cache never
  // holds anything of a merged file once the compaction is done.
  void cache_reader(const std::string& key, CachedReader entry, const SstEntry& file);
  // The cached entry under `key` (marked most recently used), or nothing.
  std::optional<CachedReader> cached_reader(const std::string& key);
  // The point reader of a table file (through the cache), or null.
  std::shared_ptr<const SstPointReader> load_point_reader(const SstEntry& file);
  // The first copy of `id` in a table file: from its cached reader when it
  // has one, else built through its point reader. Nothing when the file
  // cannot be read or holds no copy.
  std::optional<CausalRecord> table_copy(const SstEntry& file, const EventId& id);
  mutable std::mutex reader_cache_mu_;
  std::unordered_map<std::string, CachedReader> reader_cache_;
  std::list<std::string> reader_lru_;
  std::uint64_t reader_cache_bytes_ = 0;
  std::unordered_map<std::string, CachedTenantRecords> tenant_records_;

  std::shared_ptr<MemoryAccountant> memory_accountant_;
  std::mutex bloom_mu_;
  std::unique_ptr<BloomFilter> idempotency_bloom_;  // guarded by bloom_mu_
  TemporalIndex temporal_index_;
  ObservedTimeIndex observed_time_index_;
  TagIndex tag_index_;
  PinnedIndex pinned_index_;
  SearchCache search_cache_{options_.search_cache_bytes};
  SearchArenas search_arenas_{*this};
  // Short sections taken by every write: waiters spin before they sleep.
  SpinMutex chain_mu_;
  TenantChainTips chain_tips_;
  // Tenants whose tip went back to "none" (their only record was aborted);
  // TenantChainTips itself cannot forget a tip.
  std::unordered_set<TenantId> cleared_tips_;

  std::mutex flush_mu_;
  std::mutex compact_mu_;
  std::mutex lifecycle_mu_;
  std::mutex drain_mu_;

  // One tenant's writes are stamped, chained, stored and logged one at a
  // time, under the stripe's `mu`. Writers do not take `mu` one after
  // another: they queue up (under `queue_mu`), and one of them, the leader,
  // takes `mu` and does the step for the run of queued writes of one
  // partition at the head of the queue, with one log append for the run,
  // then wakes them (store_record, lead_tenant_writes). The leader hands
  // the queue to its head; `leading` says a leader exists.
  struct WriteTicket;
  static constexpr std::size_t kTenantStripes = 256;
  struct alignas(64) TenantStripe {
    SpinMutex mu;
    SpinMutex queue_mu;
    WriteTicket* head = nullptr;  // guarded by queue_mu
    WriteTicket* tail = nullptr;  // guarded by queue_mu
    bool leading = false;         // guarded by queue_mu
  };
  TenantStripe& stripe_of(std::string_view tenant_id);
  // The leader's part: one run of queued writes, then the hand-over.
  void lead_tenant_writes(TenantStripe& stripe);
  // The tenant step of a run of writes of one partition, in queue order,
  // with `mu` and the active slot held; fills each ticket's outcome.
  void store_group(std::span<WriteTicket* const> group);
  std::array<TenantStripe, kTenantStripes> tenant_stripes_;

  // Idempotency keys of writes between their check and their insertion.
  static constexpr std::size_t kIdemStripes = 16;
  struct IdemStripe {
    std::mutex mu;
    std::unordered_map<std::string, EventId> pending;
  };
  std::array<IdemStripe, kIdemStripes> idem_stripes_;

  // Conditional soft deletes of one id, one at a time (soft_delete_if_live).
  static constexpr std::size_t kDeleteStripes = 64;
  std::array<std::mutex, kDeleteStripes> delete_stripes_;
  // Changes of stored records (change_record) begun plus those ended: equal
  // readings mean that no such change began or ended in between.
  std::atomic<std::uint64_t> record_changes_{0};

  // Records stored by each open transaction (for its commit and its abort).
  ShardedMap<TxnId, TxnLocal> txn_local_;

  // Recovery's bookkeeping for the seeding that follows it.
  std::unordered_set<EventId> recovered_vectors_;  // ids the vector index holds
  std::unordered_map<TenantId, std::pair<std::uint64_t, ChainHash>> recovered_tips_;

  // Collectable log bytes at which the next log-driven rotation happens;
  // out of reach while such a rotation's flush is pending.
  std::atomic<std::uint64_t> wal_rotation_next_{0};

  // The flusher thread: flushes frozen memtables oldest first when a write
  // asks for it, registering each table in the manifest and asking the
  // manifest writer for the rewrite.
  std::mutex flusher_mu_;
  // Shared by the flusher, the manifest writer and the writers held for the
  // log: each waits on its own condition.
  std::condition_variable flusher_cv_;
  bool flush_wanted_ = false;   // guarded by flusher_mu_
  bool rearm_wanted_ = false;   // guarded by flusher_mu_
  bool flush_running_ = false;  // guarded by flusher_mu_
  bool flusher_stop_ = false;   // guarded by flusher_mu_
  // The next pass follows a rotation the engine took itself (after a
  // log-driven pass): its memtable may hold a write between store and
  // commit. Guarded by flusher_mu_.
  bool self_rotated_ = false;
  std::thread flusher_;

  // The manifest writer thread: rewrites manifest.json after the flusher's
  // registrations and then collects the log up to the new durable mark, so
  // that neither the flusher's next table nor a writer ever waits for a
  // rewrite that grows with the store (tens of MiB at a million records).
  // Registrations made while a rewrite runs are written by the next one,
  // together. A log-driven pass re-arms the log trigger only after its
  // tables are durable and the log collected (rearm_after_persist_).
  bool persist_wanted_ = false;        // guarded by flusher_mu_
  bool persist_running_ = false;       // guarded by flusher_mu_
  bool manifest_writer_stop_ = false;  // guarded by flusher_mu_
  // A log-driven pass ended with its rewrite still to come; `true` when it
  // wrote a table. Guarded by flusher_mu_.
  std::optional<bool> rearm_after_persist_;
  std::uint64_t log_collections_ = 0;  // collections ended; guarded by flusher_mu_
  std::thread manifest_writer_;

  // The compactor thread: takes the memtables the flusher flushed off the
  // flusher's hands and runs the level-0 compactions its flushes make due,
  // so that neither delays the next flush and the log collection writers
  // may be waiting for. The retired memtables are no longer in any list:
  // nothing reads them. Their records came from the writers' heaps: freed
  // on another thread, every free would meet the writers' allocations on
  // the allocator's lock, so the compactor hands them to the next write
  // (writer_frees_, freed a slice per write by free_flushed_memtables); what
  // the writes leave for a second is freed by the compactor.
  std::mutex compactor_mu_;
  std::condition_variable compactor_cv_;
  std::vector<std::shared_ptr<MemTable>> retired_;  // guarded by compactor_mu_
  std::vector<std::shared_ptr<MemTable>> writer_frees_;  // guarded by compactor_mu_
  // writer_frees_ is not empty: the one test a write makes.
  std::atomic<bool> writer_frees_pending_{false};
  bool compaction_wanted_ = false;                  // guarded by compactor_mu_
  bool compactor_busy_ = false;                     // guarded by compactor_mu_
  bool compactor_stop_ = false;                     // guarded by compactor_mu_
  // A write freed the last record of a flushed memtable: the compactor gives
  // the heap's free pages back to the system (trim_heap), off the writes.
  bool trim_wanted_ = false;                        // guarded by compactor_mu_
  std::thread compactor_;

  // Opening's work in flight; only during open_components. Declared last,
  // so that it is joined before anything its threads use is destroyed.
  std::unique_ptr<OpenWork, OpenWorkDeleter> open_work_;
};

// The tenant's records observed (payload "observed_at_ms", else the
// envelope's observation time) within the window, newest observation first,
// at most `limit`; each read as visible to the tenant at a fresh clock
// reading. Counts one `reads_scan`.
std::vector<CausalRecord> query_observed_time(StorageEngine& engine, const TenantId& tenant,
                                              const ObservedTimeQuery& query);

}  // namespace halvane
