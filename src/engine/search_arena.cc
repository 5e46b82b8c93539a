#include "engine/search_arena.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <numeric>
#include <unordered_set>

#include "engine/engine_internal.h"

namespace halvane {

namespace {

constexpr std::uint64_t kNone = UINT64_MAX;  // a deletion mark that is absent
constexpr std::uint64_t kPackableWall = std::uint64_t{1} << 48;
constexpr std::uint8_t kPinnedHint = 1;
constexpr char kSeparator = '\n';  // between two entries' texts; no term holds it

bool packable(HybridTimestamp t) { return t.wall_ms < kPackableWall; }

std::uint32_t float_bits(float f) {
  std::uint32_t u = 0;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float bits_float(std::uint32_t u) {
  float f = 0.0f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// The fixed part of an entry that marks do not change, except importance.
struct Info {
  EventId id;
  std::uint64_t ts = 0;  // packed event time
  std::uint32_t text_len = 0;
  std::uint32_t json_bytes = 0;
  std::atomic<std::uint32_t> importance{0};  // bits of the importance signal
  float hint = 0.0f;                         // the pinning hint as f32
  std::uint8_t flags = 0;
};

// The entries' columns, `capacity` of them. Replaced by a larger copy when
// full; a snapshot keeps the one it read.
struct Columns {
  explicit Columns(std::size_t n)
      : capacity(n),
        commit(new std::atomic<std::uint64_t>[n]),
        deleted(new std::atomic<std::uint64_t>[n]),
        text_begin(new std::uint64_t[n]),
        info(new Info[n]) {}

  std::size_t capacity;
  std::unique_ptr<std::atomic<std::uint64_t>[]> commit;   // packed; all ones: uncommitted
  std::unique_ptr<std::atomic<std::uint64_t>[]> deleted;  // packed; kNone: not deleted
  std::unique_ptr<std::uint64_t[]> text_begin;
  std::unique_ptr<Info[]> info;

  static constexpr std::size_t kBytesPerEntry = 3 * sizeof(std::uint64_t) + sizeof(Info);
};

struct TextBuffer {
  explicit TextBuffer(std::size_t n) : capacity(n), bytes(new char[n]) {}
  std::size_t capacity;
  std::unique_ptr<char[]> bytes;
};

// A first allocation (a build) takes what it needs, so a tenant of a few
// records costs a few hundred bytes; growth after it is geometric.
std::size_t grown(std::size_t have, std::size_t need) {
  if (have == 0) return need;
  return std::max(need, have + have / 2 + 64);
}

}  // namespace

struct SearchArenas::Arena {
  enum class State : std::uint8_t { Building, Ready, Stale };

  explicit Arena(TenantId t) : tenant(std::move(t)) {}

  const TenantId tenant;
  mutable std::mutex mu;
  // Everything below is guarded by mu (the columns' atomics may be read
  // without it through a snapshot).
  State state = State::Building;
  // Ids whose records changed while the arena was being built.
  std::vector<EventId> touched;
  // Records being read again for a published arena (read without the mutex,
  // see refresh), by ticket: only the latest reading of an id is applied.
  std::unordered_map<EventId, std::uint64_t> refreshing;
  std::uint64_t tickets = 0;
  std::shared_ptr<Columns> cols;
  std::shared_ptr<TextBuffer> text;
  std::size_t count = 0;
  std::size_t text_used = 0;
  bool exact = true;
  // Its entry in the engine's search cache (0: none, or released), and the
  // bytes that entry holds.
  std::uint64_t cache_id = 0;
  std::uint64_t charged = 0;
  // Open addressing over entry numbers, keyed by the entry's id.
  std::vector<std::uint32_t> slots;
  std::size_t slots_used = 0;
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  static std::size_t hash(const EventId& id) {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    std::uint64_t x = a ^ (b * 0x9E3779B97F4A7C15ull);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<std::size_t>(x);
  }

  std::optional<std::uint32_t> lookup(const EventId& id) const {
    if (slots.empty()) return std::nullopt;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash(id) & mask;; i = (i + 1) & mask) {
      const std::uint32_t e = slots[i];
      if (e == kEmpty) return std::nullopt;
      if (cols->info[e].id == id) return e;
    }
  }

  // Maps `id` to entry `e` (replacing an entry of the same id).
  void index(const EventId& id, std::uint32_t e) {
    if ((slots_used + 1) * 2 > slots.size()) {
      std::vector<std::uint32_t> old = std::move(slots);
      slots.assign(std::max<std::size_t>(8, old.size() * 2), kEmpty);
      slots_used = 0;
      for (std::uint32_t x : old)
        if (x != kEmpty) place(cols->info[x].id, x);
    }
    place(id, e);
  }

  void place(const EventId& id, std::uint32_t e) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash(id) & mask;; i = (i + 1) & mask) {
      if (slots[i] == kEmpty) {
        slots[i] = e;
        ++slots_used;
        return;
      }
      if (cols->info[slots[i]].id == id) {
        slots[i] = e;
        return;
      }
    }
  }

  // Room for `n` ids in the index without growing it.
  void reserve_index(std::size_t n) {
    std::size_t size = 8;
    while (size < 2 * (n + 1)) size *= 2;
    if (size <= slots.size()) return;
    std::vector<std::uint32_t> old = std::move(slots);
    slots.assign(size, kEmpty);
    slots_used = 0;
    for (std::uint32_t x : old)
      if (x != kEmpty) place(cols->info[x].id, x);
  }

  // With the mutex held: brings the cache entry's size up to date; true
  // when it changed (the caller then trims the cache, without the mutex).
  bool recharge(SearchCache& cache) {
    if (cache_id == 0) return false;
    const std::size_t now = bytes();
    if (now == charged) return false;
    charged = now;
    cache.resize(cache_id, charged);
    return true;
  }

  std::uint64_t newest_ts() const { return count == 0 ? 0 : cols->info[count - 1].ts; }

  void reserve(std::size_t entries, std::size_t text_bytes) {
    if (!cols || cols->capacity < entries) {
      auto next = std::make_shared<Columns>(grown(cols ? cols->capacity : 0, entries));
      for (std::size_t i = 0; i < count; ++i) {
        next->commit[i].store(cols->commit[i].load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
        next->deleted[i].store(cols->deleted[i].load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
        next->text_begin[i] = cols->text_begin[i];
        const Info& a = cols->info[i];
        Info& b = next->info[i];
        b.id = a.id;
        b.ts = a.ts;
        b.text_len = a.text_len;
        b.json_bytes = a.json_bytes;
        b.importance.store(a.importance.load(std::memory_order_relaxed), std::memory_order_relaxed);
        b.hint = a.hint;
        b.flags = a.flags;
      }
      cols = std::move(next);
    }
    if (!text || text->capacity < text_bytes) {
      auto next = std::make_shared<TextBuffer>(grown(text ? text->capacity : 0, text_bytes));
      if (text_used != 0) std::memcpy(next->bytes.get(), text->bytes.get(), text_used);
      text = std::move(next);
    }
  }

  // The marks and importance of entry e from a copy of its record.
  void set_state(std::size_t e, const SearchRow& r) {
    if (!packable(r.commit_ts) || (r.deleted_at && !packable(*r.deleted_at))) exact = false;
    cols->commit[e].store(r.commit_ts.to_packed(), std::memory_order_relaxed);
    cols->deleted[e].store(r.deleted_at ? r.deleted_at->to_packed() : kNone,
                           std::memory_order_relaxed);
    cols->info[e].importance.store(float_bits(importance_signal(r.importance)),
                                   std::memory_order_relaxed);
  }

  // Appends an entry (event time order is the caller's concern).
  void append(const SearchRow& r, std::string_view t) {
    if (!packable(r.timestamp) || r.json_bytes > UINT32_MAX || t.size() >= UINT32_MAX) exact = false;
    const std::uint64_t ts = r.timestamp.to_packed();
    if (count != 0 && ts <= newest_ts()) exact = false;
    reserve(count + 1, text_used + t.size() + 1);
    const std::size_t e = count;
    if (!t.empty()) std::memcpy(text->bytes.get() + text_used, t.data(), t.size());
    cols->text_begin[e] = text_used;
    text_used += t.size();
    text->bytes[text_used++] = kSeparator;
    Info& in = cols->info[e];
    in.id = r.event_id;
    in.ts = ts;
    in.text_len = static_cast<std::uint32_t>(t.size());
    in.json_bytes = static_cast<std::uint32_t>(r.json_bytes);
    in.hint = r.importance_hint ? static_cast<float>(*r.importance_hint) : 0.0f;
    in.flags = (r.importance_hint && *r.importance_hint >= kRecallPinnedThreshold) ? kPinnedHint : 0;
    set_state(e, r);
    if (const auto old = lookup(r.event_id)) {
      // A rewrite of an id whose earlier copy left (an abort): that entry
      // stays, never visible again.
      cols->commit[*old].store(UNCOMMITTED_COMMIT_TS.to_packed(), std::memory_order_relaxed);
    }
    ++count;
    index(r.event_id, static_cast<std::uint32_t>(e));
  }

  // Allocated bytes: columns, texts, id index and the arena itself.
  std::size_t bytes() const {
    return sizeof(Arena) + tenant.value.size() +
           (cols ? sizeof(Columns) + cols->capacity * Columns::kBytesPerEntry : 0) +
           (text ? sizeof(TextBuffer) + text->capacity : 0) +
           slots.capacity() * sizeof(std::uint32_t);
  }
};

SearchRow search_row(const CausalRecord& r, std::string& text, std::string& scratch) {
  SearchRow row;
  row.event_id = r.event_id;
  row.timestamp = r.timestamp;
  row.commit_ts = r.commit_ts;
  row.deleted_at = r.deleted_at;
  row.importance = r.importance;
  row.importance_hint = r.importance_hint;
  row.text_begin = text.size();
  row.json_bytes = append_search_text(text, r, scratch);
  row.text_len = text.size() - row.text_begin;
  return row;
}

namespace {

// The lexical completion read from an arena snapshot.
class ArenaCandidates final : public LexicalCandidates {
 public:
  ArenaCandidates(StorageEngine& engine, std::shared_ptr<Columns> cols,
                  std::shared_ptr<TextBuffer> text, const LexicalQuery& q)
      : engine_(engine), cols_(std::move(cols)), text_(std::move(text)),
        terms_(q.terms.size()), now_ms_(q.now_ms), include_pinned_(q.include_pinned) {}

  // Fills the candidates from the first `count` entries at scan time `s`.
  void run(std::size_t count, std::uint64_t s, std::uint64_t cap, const LexicalQuery& q) {
    // The scan: visible entries, newest first, at most cap.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, count));
    sel_.reserve(want);
    for (std::size_t i = count; i-- > 0 && sel_.size() < want;) {
      const std::uint64_t c = cols_->commit[i].load(std::memory_order_relaxed);
      const std::uint64_t d = cols_->deleted[i].load(std::memory_order_relaxed);
      if (c <= s && d > s) sel_.push_back(static_cast<std::uint32_t>(i));
    }
    if (sel_.empty()) return;
    const Info* info = cols_->info.get();
    if (q.exclude != nullptr && !q.exclude->empty()) {
      std::erase_if(sel_, [&](std::uint32_t e) {
        return (info[e].flags & kPinnedHint) != 0 && q.exclude->count(info[e].id) > 0;
      });
      if (sel_.empty()) return;
    }
    lo_ = sel_.back();
    const std::size_t hi = sel_.front();
    hits_.assign(hi - lo_ + 1, 0);
    count_hits(hi, q.terms);

    // Scores; entries written in the same millisecond share their recency.
    scores_.resize(sel_.size());
    std::uint64_t last_wall = UINT64_MAX;
    float recency = 0.0f;
    for (std::size_t j = 0; j < sel_.size(); ++j) {
      const Info& in = info[sel_[j]];
      const std::uint64_t wall = in.ts >> 16;
      if (wall != last_wall) {
        recency = recency_at(wall, now_ms_);
        last_wall = wall;
      }
      if (include_pinned_ && (in.flags & kPinnedHint) != 0) {
        scores_[j] = pinned_score(static_cast<double>(in.hint));
      } else {
        scores_[j] = breakdown_sum(lexical_breakdown(
            recency, bits_float(in.importance.load(std::memory_order_relaxed)),
            hits_[sel_[j] - lo_], terms_));
      }
    }
  }

  const CausalRecord* resolve(std::size_t i, LexicalHit& hit,
                              std::optional<CausalRecord>& holder) override {
    const Info& in = cols_->info[sel_[i]];
    hit.event_id = in.id;
    hit.timestamp = HybridTimestamp::from_packed(in.ts);
    hit.breakdown = lexical_breakdown(
        recency_at(in.ts >> 16, now_ms_), bits_float(in.importance.load(std::memory_order_relaxed)),
        hits_[sel_[i] - lo_], terms_);
    hit.score = scores_[i];
    hit.pinned = include_pinned_ && (in.flags & kPinnedHint) != 0;
    hit.json_bytes = in.json_bytes;
    hit.borrowed = nullptr;
    holder = engine_.memtable_get(in.id);
    if (!holder) holder = engine_.sstable_get(in.id);
    return holder ? &*holder : nullptr;
  }

 private:
  // For each term, one pass over the texts of entries lo_..hi: each
  // occurrence counts for the entry it lies in, and the search goes on
  // after that entry.
  void count_hits(std::size_t hi, const std::vector<std::string>& terms) {
    const char* base = text_->bytes.get();
    const std::uint64_t* begin = cols_->text_begin.get();
    const Info* info = cols_->info.get();
    const char* end = base + begin[hi] + info[hi].text_len;
    for (const std::string& term : terms) {
      const char* p = base + begin[lo_];
      std::size_t e = lo_;
      while (p < end) {
        const char* f = find_text(p, end, term);
        if (f == nullptr) break;
        const std::uint64_t off = static_cast<std::uint64_t>(f - base);
        // The entry holding `off`: the last one that begins at or before it,
        // found by galloping from the current one.
        std::size_t step = 1, below = e;
        while (below + step <= hi && begin[below + step] <= off) {
          below += step;
          step *= 2;
        }
        const std::size_t top = std::min(hi + 1, below + step);
        e = static_cast<std::size_t>(std::upper_bound(begin + below, begin + top, off) - begin) - 1;
        ++hits_[e - lo_];
        p = base + begin[e] + info[e].text_len;
      }
    }
  }

  StorageEngine& engine_;
  std::shared_ptr<Columns> cols_;
  std::shared_ptr<TextBuffer> text_;
  const std::size_t terms_;
  const std::uint64_t now_ms_;
  const bool include_pinned_;
  std::vector<std::uint32_t> sel_;  // entries in scan order
  std::size_t lo_ = 0;              // the oldest of them
  std::vector<std::uint16_t> hits_;  // terms found, per entry from lo_
};

}  // namespace

SearchArenas::SearchArenas(StorageEngine& engine) : engine_(engine) {}
SearchArenas::~SearchArenas() = default;

std::shared_ptr<SearchArenas::Arena> SearchArenas::find(std::string_view tenant) const {
  if (!any_.load(std::memory_order_acquire)) return nullptr;
  std::shared_lock lock(mu_);
  if (arenas_.empty()) return nullptr;
  auto it = arenas_.find(std::string(tenant));
  return it == arenas_.end() ? nullptr : it->second;
}

std::optional<CausalRecord> SearchArenas::read_again(const EventId& id) const {
  if (auto r = engine_.memtable_get(id)) return r;
  return engine_.sstable_get(id);
}

std::optional<SearchArenas::Prepared> SearchArenas::prepare(const CausalRecord& record) const {
  std::shared_ptr<Arena> arena = find(record.tenant_id.view());
  if (!arena) return std::nullopt;
  Prepared p;
  p.arena = std::move(arena);
  std::string scratch;
  p.row = search_row(record, p.text, scratch);
  p.row.text_begin = 0;
  return p;
}

namespace {

// Applies a copy of a record read again to published arena `a` (its mutex
// held): updates its entry, or adds an entry for a live record it lacks.
// Returns false when that record would land before the newest entry.
bool apply_copy(SearchArenas::Arena& a, const EventId& id, const std::optional<CausalRecord>& copy,
                HybridTimestamp now, std::string& scratch);

// With the arena's mutex held: whether it is published, so the caller
// applies its change; while it is being built the id is noted instead.
bool ready_or_noted(SearchArenas::Arena& a, const EventId& id) {
  if (a.state == SearchArenas::Arena::State::Building) {
    a.touched.push_back(id);
    return false;
  }
  return a.state == SearchArenas::Arena::State::Ready;
}

}  // namespace

void SearchArenas::add(Prepared p) {
  Arena& a = *p.arena;
  bool grew = false;
  {
    std::lock_guard lock(a.mu);
    switch (a.state) {
      case Arena::State::Building:
        a.touched.push_back(p.row.event_id);
        return;
      case Arena::State::Stale:
        return;
      case Arena::State::Ready:
        if (a.count != 0 && p.row.timestamp.to_packed() < a.newest_ts()) {
          a.state = Arena::State::Stale;
          return;
        }
        a.refreshing.erase(p.row.event_id);  // the new copy decides
        a.append(p.row, p.text);
        grew = a.recharge(engine_.search_cache());
        break;
    }
  }
  if (grew) engine_.trim_search_cache(a.tenant.view());
}

void SearchArenas::refresh(Arena& a, const EventId& id) {
  // The record is read without the arena's mutex: a reader of the engine
  // may wait for the active slot, which a writer holds while it waits for
  // this mutex. The ticket makes the last reading of an id the one that
  // counts: each reading starts after its change was made, so the last one
  // started sees every change whose reading started before it.
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(a.mu);
    if (!ready_or_noted(a, id)) return;
    ticket = ++a.tickets;
    a.refreshing[id] = ticket;
  }
  const std::optional<CausalRecord> copy = read_again(id);
  const HybridTimestamp now = engine_.clock()->last();
  std::string scratch;
  bool grew = false;
  {
    std::lock_guard lock(a.mu);
    auto it = a.refreshing.find(id);
    if (it == a.refreshing.end() || it->second != ticket) return;
    a.refreshing.erase(it);
    if (a.state != Arena::State::Ready) return;
    if (!apply_copy(a, id, copy, now, scratch)) a.state = Arena::State::Stale;
    grew = a.recharge(engine_.search_cache());
  }
  if (grew) engine_.trim_search_cache(a.tenant.view());
}

void SearchArenas::on_commit(const TenantId& tenant, const EventId& id, HybridTimestamp commit_ts) {
  std::shared_ptr<Arena> arena = find(tenant.view());
  if (!arena) return;
  Arena& a = *arena;
  {
    std::lock_guard lock(a.mu);
    if (!ready_or_noted(a, id)) return;
    const auto e = a.lookup(id);
    if (e && !a.refreshing.count(id)) {
      if (!packable(commit_ts)) a.exact = false;
      a.cols->commit[*e].store(commit_ts.to_packed(), std::memory_order_relaxed);
      return;
    }
  }
  // A record the arena lacks, or one being read again: read it (again).
  refresh(a, id);
}

void SearchArenas::on_removed(const TenantId& tenant, const EventId& id) {
  std::shared_ptr<Arena> arena = find(tenant.view());
  if (!arena) return;
  Arena& a = *arena;
  std::lock_guard lock(a.mu);
  if (!ready_or_noted(a, id)) return;
  a.refreshing.erase(id);  // a reading in flight is older than this
  if (const auto e = a.lookup(id)) {
    a.cols->commit[*e].store(UNCOMMITTED_COMMIT_TS.to_packed(), std::memory_order_relaxed);
  }
}

void SearchArenas::on_changed(const TenantId& tenant, const EventId& id) noexcept {
  std::shared_ptr<Arena> arena;
  try {
    arena = find(tenant.view());
    if (!arena) return;
    refresh(*arena, id);
  } catch (...) {
    // Whatever could not be applied is rebuilt by the next query.
    if (arena) {
      std::lock_guard lock(arena->mu);
      arena->state = Arena::State::Stale;
    }
  }
}

void SearchArenas::invalidate(const TenantId& tenant) {
  std::shared_ptr<Arena> arena = find(tenant.view());
  if (!arena) return;
  std::lock_guard lock(arena->mu);
  if (arena->state == Arena::State::Building) {
    // The build started before these records arrived: let it finish, then
    // drop it.
    arena->touched.push_back(EventId::nil());
  } else {
    arena->state = Arena::State::Stale;
  }
}

namespace {

bool apply_copy(SearchArenas::Arena& a, const EventId& id, const std::optional<CausalRecord>& copy,
                HybridTimestamp now, std::string& scratch) {
  std::string text;
  if (const auto e = a.lookup(id)) {
    if (!copy) {
      a.cols->commit[*e].store(UNCOMMITTED_COMMIT_TS.to_packed(), std::memory_order_relaxed);
      return true;
    }
    a.set_state(*e, search_row(*copy, text, scratch));
    return true;
  }
  if (!copy || copy->tenant_id != a.tenant) return true;
  // Uncommitted: its commit comes back here. Deleted: never visible again.
  if (copy->commit_ts == UNCOMMITTED_COMMIT_TS) return true;
  if (copy->deleted_at && !(*copy->deleted_at > now)) return true;
  const SearchRow row = search_row(*copy, text, scratch);
  if (a.count != 0 && row.timestamp.to_packed() < a.newest_ts()) return false;
  a.append(row, text);
  return true;
}

}  // namespace

void SearchArenas::build(Arena& a, const TenantId& tenant) {
  // The scan with no limit, outside the arena's mutex: meanwhile changes are
  // only noted. Rows come newest first.
  std::string texts;
  std::vector<SearchRow> rows = search_rows(engine_, tenant.view(), texts);
  std::unordered_map<EventId, std::size_t> at;
  bool sorted = true;
  bool imported = false;
  std::string scratch;
  for (;;) {
    std::vector<EventId> ids;
    {
      std::lock_guard lock(a.mu);
      if (a.touched.empty()) {
        // Published in one step with the last check, so no change falls
        // between the two.
        if (!sorted) {
          std::stable_sort(rows.begin(), rows.end(), [](const SearchRow& x, const SearchRow& y) {
            return x.timestamp > y.timestamp;
          });
        }
        a.reserve(rows.size(), texts.size() + rows.size());
        a.reserve_index(rows.size());
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
          a.append(*it, std::string_view(texts).substr(it->text_begin, it->text_len));
        }
        a.state = imported ? Arena::State::Stale : Arena::State::Ready;
        return;
      }
      ids.swap(a.touched);
    }
    // Each change noted meanwhile is applied to the rows by reading its
    // record again (after the change, so the copy read holds it).
    if (at.empty()) {
      at.reserve(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) at.emplace(rows[i].event_id, i);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const HybridTimestamp now = engine_.clock()->last();
    for (const EventId& id : ids) {
      if (id == EventId::nil()) {
        imported = true;
        continue;
      }
      const std::optional<CausalRecord> copy = read_again(id);
      auto it = at.find(id);
      if (it != at.end()) {
        SearchRow& row = rows[it->second];
        if (!copy) {
          row.commit_ts = UNCOMMITTED_COMMIT_TS;
        } else {
          row.commit_ts = copy->commit_ts;
          row.deleted_at = copy->deleted_at;
          row.importance = copy->importance;
        }
        continue;
      }
      if (!copy || copy->tenant_id != tenant || copy->commit_ts == UNCOMMITTED_COMMIT_TS) continue;
      if (copy->deleted_at && !(*copy->deleted_at > now)) continue;
      at.emplace(id, rows.size());
      rows.push_back(search_row(*copy, texts, scratch));
      sorted = false;
    }
  }
}

std::shared_ptr<SearchArenas::Arena> SearchArenas::arena_for(const TenantId& tenant) {
  std::shared_ptr<Arena> arena = find(tenant.view());
  if (arena) {
    std::lock_guard lock(arena->mu);
    if (arena->state == Arena::State::Ready) {
      engine_.search_cache().touch(arena->cache_id);
      return arena;
    }
    if (arena->state == Arena::State::Building) return nullptr;
  }
  {
    std::unique_lock lock(mu_);
    auto& slot = arenas_[tenant.value];
    if (slot && slot != arena) {
      // Another query replaced it first.
      std::lock_guard al(slot->mu);
      return slot->state == Arena::State::Ready ? slot : nullptr;
    }
    if (slot) {
      // The stale arena leaves the cache with its place.
      std::lock_guard al(slot->mu);
      engine_.search_cache().remove(slot->cache_id);
      slot->cache_id = 0;
    }
    arena = std::make_shared<Arena>(tenant);
    slot = arena;
    any_.store(true, std::memory_order_release);
  }
  build(*arena, tenant);
  bool ready = false;
  {
    std::lock_guard lock(arena->mu);
    // Registered once built, stale or not: its memory counts either way.
    arena->charged = arena->bytes();
    arena->cache_id = engine_.search_cache().add(SearchCache::Kind::Arena, tenant.value,
                                                 tenant.value, arena->charged);
    ready = arena->state == Arena::State::Ready;
  }
  engine_.trim_search_cache(tenant.view());
  return ready ? arena : nullptr;
}

std::unique_ptr<LexicalCandidates> SearchArenas::candidates(const TenantId& tenant,
                                                            std::uint64_t cap,
                                                            const LexicalQuery& q) {
  if (q.terms.empty() || q.terms.size() > UINT16_MAX) return nullptr;
  std::shared_ptr<Arena> arena = arena_for(tenant);
  if (!arena) return nullptr;
  std::shared_ptr<Columns> cols;
  std::shared_ptr<TextBuffer> text;
  std::size_t count = 0;
  {
    std::lock_guard lock(arena->mu);
    if (arena->state != Arena::State::Ready || !arena->exact) return nullptr;
    cols = arena->cols;
    text = arena->text;
    count = arena->count;
  }
  // The scan's time and its read, as the engine's scan takes them.
  const HybridTimestamp s = engine_.clock()->now();
  if (!packable(s)) return nullptr;
  engine_.stats().reads_scan.inc();
  auto out = std::make_unique<ArenaCandidates>(engine_, std::move(cols), std::move(text), q);
  if (cap != 0 && count != 0) out->run(count, s.to_packed(), cap, q);
  return out;
}

void SearchArenas::release(std::string_view tenant, std::uint64_t cache_id) {
  std::shared_ptr<Arena> gone;  // freed after the lock
  std::unique_lock lock(mu_);
  auto it = arenas_.find(std::string(tenant));
  if (it == arenas_.end()) return;
  {
    std::lock_guard al(it->second->mu);
    if (it->second->cache_id != cache_id) return;
    it->second->cache_id = 0;
    // Writers and queries that still hold it leave it alone from now on.
    it->second->state = Arena::State::Stale;
  }
  gone = std::move(it->second);
  arenas_.erase(it);
}

SearchArenas::Usage SearchArenas::usage() const {
  Usage u;
  std::shared_lock lock(mu_);
  for (const auto& [name, arena] : arenas_) {
    std::lock_guard al(arena->mu);
    ++u.arenas;
    u.entries += arena->count;
    u.bytes += arena->bytes();
  }
  return u;
}

bool SearchArenas::ready(std::string_view tenant) const {
  std::shared_ptr<Arena> arena = find(tenant);
  if (!arena) return false;
  std::lock_guard lock(arena->mu);
  return arena->state == Arena::State::Ready && arena->exact;
}

}  // namespace halvane
