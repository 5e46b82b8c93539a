// Search arenas: the lexical completion of recall over prepared texts.
//
// For each tenant whose lexical completion has run, a search arena holds one
// entry per record the tenant's scan can return: the event id, the event
// time, the commit and deletion marks of the copy that decides the record's
// visibility (its newest stored copy), the importance signal, the pinning
// hint, the length of the payload's JSON text, and the record's search text
// (append_search_text) in one contiguous buffer. Entries are kept in event
// time order, oldest first, so the scan's order (newest event time first) is
// the entries read backwards, and a query is a walk over the marks, one
// linear substring search per term over the texts, and a scoring pass; only
// the results the ranking reaches are read through the engine's reads.
//
// Filling. An arena is built from the engine's scan (with no limit) the first
// time a tenant's lexical completion runs, and from then on the engine tells
// it of every change: a stored record (prepare, then add after the log
// append), a commit, an abort, a mark (soft deletion, supersession,
// importance, embedding), an import. A change that arrives while the arena is
// being built is noted and applied (by reading the record again) before the
// arena is published. An arena that cannot place a change (a record that
// arrives out of event-time order once published, an import) turns stale and
// the next query rebuilds it; records with equal event times or times beyond
// the packable range make it inexact, and queries then take the engine's scan
// (equal times order the scan by where the copies lie, which the arena does
// not track).
//
// Keeping. Each arena is an entry of the engine's search cache (search_cache.h),
// sized by the bytes it allocated and used by every query of its tenant; when
// the cache passes its bound the least recently used arenas are released
// (release) and the next query of their tenant builds them again, from the
// same scan, so a query answers alike whether its arena was kept or rebuilt.
// A build allocates what the tenant's records need and no more.
//
// Thread-safety: every operation may be called from any thread. An arena's
// mutex guards its entries' layout and index; writers hold it for one
// append or one update, readers only to take a snapshot of the columns and
// the count. The marks and the importance are atomics, so a query reads them
// without the mutex while writers go on; growing the columns or the text
// buffer copies them into new buffers and leaves the old ones to the
// snapshots that hold them. The registry's lock guards the map of arenas.
// Lock order: registry -> arena. No engine lock is taken under an arena's
// mutex: the write path calls in with the active slot held, so records are
// read again outside it (a ticket per reading keeps only the latest).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/record.h"
#include "core/types.h"
#include "engine/recall.h"

namespace halvane {

class StorageEngine;

// One record as the build's scan hands it over: the fields an arena entry
// keeps, and its search text as a range of a buffer the scan fills.
struct SearchRow {
  EventId event_id;
  HybridTimestamp timestamp;
  HybridTimestamp commit_ts;
  std::optional<HybridTimestamp> deleted_at;
  double importance = 0.0;
  std::optional<double> importance_hint;
  std::uint64_t json_bytes = 0;
  std::size_t text_begin = 0;
  std::size_t text_len = 0;
};

// The row of a record; its search text is appended to `texts` (`scratch`
// is a buffer reused from call to call).
SearchRow search_row(const CausalRecord& record, std::string& texts, std::string& scratch);

// Every record of scan(tenant) without a limit, newest event time first, as
// rows whose texts are appended to `texts` (a memtable's records are read
// under its lock). Counts no scan read.
std::vector<SearchRow> search_rows(StorageEngine& engine, std::string_view tenant_id,
                                   std::string& texts);

class SearchArenas {
 public:
  explicit SearchArenas(StorageEngine& engine);
  ~SearchArenas();
  SearchArenas(const SearchArenas&) = delete;
  SearchArenas& operator=(const SearchArenas&) = delete;

  struct Arena;

  // A stamped record about to be stored, as its tenant's arena will take it.
  struct Prepared {
    std::shared_ptr<Arena> arena;
    SearchRow row;
    std::string text;
  };
  // Nothing when the record's tenant has no arena (the usual case: nothing
  // to prepare). Called before the record is moved into the memtable.
  std::optional<Prepared> prepare(const CausalRecord& record) const;
  // The record was stored (its log append succeeded). Called while the
  // tenant's writes are held in order, so appends follow event time.
  void add(Prepared prepared);
  // The stored copy of `id` now carries this commit stamp.
  void on_commit(const TenantId& tenant, const EventId& id, HybridTimestamp commit_ts);
  // The uncommitted record was removed (an abort or a failed write).
  void on_removed(const TenantId& tenant, const EventId& id);
  // A mark changed the record's newest copy: it is read again. Must not be
  // called with the engine's active slot held.
  void on_changed(const TenantId& tenant, const EventId& id) noexcept;
  // Records were stored outside the write path (an import): the tenant's
  // arena is rebuilt on its next use.
  void invalidate(const TenantId& tenant);
  // Drops the tenant's arena when it is still the one registered in the
  // search cache as `cache_id` (the cache's eviction); a query or a writer
  // holding it meanwhile finds it stale.
  void release(std::string_view tenant, std::uint64_t cache_id);

  // The lexical completion of scan(tenant, cap) for `q`, built from the
  // tenant's arena (built first when there is none); nothing when the arena
  // cannot answer exactly (being built by another query, inexact), and the
  // caller then scans. Counts one scan read when it answers.
  std::unique_ptr<LexicalCandidates> candidates(const TenantId& tenant, std::uint64_t cap,
                                                const LexicalQuery& q);

  struct Usage {
    std::size_t arenas = 0;
    std::size_t entries = 0;
    // Allocated bytes: the arenas, their columns, texts and id indexes.
    std::size_t bytes = 0;
  };
  Usage usage() const;
  // Whether the tenant's arena is published and exact (for tests).
  bool ready(std::string_view tenant) const;

 private:
  std::shared_ptr<Arena> find(std::string_view tenant) const;
  // The tenant's arena, built now when there is none or it is stale; null
  // while another query builds it.
  std::shared_ptr<Arena> arena_for(const TenantId& tenant);
  void build(Arena& arena, const TenantId& tenant);
  std::optional<CausalRecord> read_again(const EventId& id) const;
  // Reads the record again and applies its copy to published arena `a`.
  void refresh(Arena& a, const EventId& id);

  StorageEngine& engine_;
  // Whether any arena was ever made: until then a hook costs one load.
  std::atomic<bool> any_{false};
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Arena>> arenas_;
};

}  // namespace halvane
