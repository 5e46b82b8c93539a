// The write path, commit and abort, and the typed epistemic write.
#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/json.h"
#include "embedding/cache.h"
#include "engine/engine_internal.h"
#include "core/text_util.h"
#include "trust/chain.h"

namespace halvane {

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

// The first `max_bytes` bytes of a UTF-8 text, cut back to a whole character.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

OrviError idempotency_conflict(const std::string& key, std::optional<EventId> existing) {
  return OrviError::IdempotencyConflict{key, existing};
}

}  // namespace

TxnId StorageEngine::begin_txn() { return txn_manager_->begin(); }

// ---------------------------------------------------------------------------
// Checks before anything is stored

// The payload's compact text, made in a buffer each thread keeps between
// writes (unless a rare large payload made it big), so it costs no
// allocation. A write makes it once, for its size check, its chain hash and
// its log entry; valid until the thread's next call.
std::string_view StorageEngine::render_payload(const CausalRecord& r) {
  thread_local std::string text;
  if (text.capacity() > 256 * 1024) std::string().swap(text);
  text.clear();
  json_append_value(text, r.payload);
  return text;
}

Result<void> StorageEngine::check_limits(const CausalRecord& r) const {
  return check_limits(r, render_payload(r));
}

Result<void> StorageEngine::check_limits(const CausalRecord& r,
                                         std::string_view payload_text) const {
  const std::size_t payload_len = payload_text.size();
  if (payload_len > config_.max_payload_bytes) {
    return unexpected(OrviError::input_validation("payload size " + num(payload_len) +
                                                  " bytes exceeds limit of " +
                                                  num(config_.max_payload_bytes) + " bytes"));
  }
  if (r.tags.size() > config_.max_tags) {
    return unexpected(OrviError::input_validation("tag count " + num(r.tags.size()) +
                                                  " exceeds limit of " + num(config_.max_tags)));
  }
  for (const std::string& tag : r.tags) {
    if (tag.size() > config_.max_tag_len) {
      return unexpected(OrviError::input_validation(
          "tag length " + num(tag.size()) + " exceeds limit of " + num(config_.max_tag_len) +
          " chars: " + debug_quote(utf8_prefix(tag, 50))));
    }
  }
  if (r.embedding && r.embedding->size() > config_.max_embedding_dim) {
    return unexpected(OrviError::input_validation(
        "embedding dimension " + num(r.embedding->size()) + " exceeds limit of " +
        num(config_.max_embedding_dim)));
  }
  if (r.caused_by.size() > config_.max_causal_parents) {
    return unexpected(OrviError::input_validation(
        "causal parent count " + num(r.caused_by.size()) + " exceeds limit of " +
        num(config_.max_causal_parents)));
  }
  // The record must read back as it is written: no value the format cannot
  // hold, no payload deeper than the readers accept.
  HV_TRY(r.check_storable());
  if (r.importance_hint && !std::isfinite(*r.importance_hint)) {
    return unexpected(OrviError::input_validation("importance_hint must be a finite number"));
  }
  // A payload that claims an epistemic envelope must carry a valid one:
  // retention, recall and replay read it for every record it points at.
  if (const JsonObject* obj = r.payload.as_object();
      obj != nullptr && obj->contains("_orvi_epistemic")) {
    auto env = r.epistemic_envelope();
    if (!env) {
      if (const auto* ser = env.error().get_if<OrviError::Serialization>()) {
        return unexpected(
            OrviError::input_validation("invalid _orvi_epistemic: " + ser->error.to_string()));
      }
      return unexpected(std::move(env).error());
    }
  }
  return {};
}

Result<void> StorageEngine::check_parents(const CausalRecord& r) {
  for (const EventId& parent : r.caused_by) {
    if (!get(parent)) return unexpected(OrviError::event_not_found(parent));
  }
  return {};
}

Result<void> StorageEngine::reserve_idempotency_key(const std::string& key, const EventId& id) {
  IdemStripe& stripe = idem_stripes_[std::hash<std::string>()(key) % kIdemStripes];
  std::lock_guard lock(stripe.mu);
  auto fail = [&](std::optional<EventId> existing) {
    stats_->writes_rejected_idempotency.inc();
    return unexpected(idempotency_conflict(key, existing));
  };
  if (auto it = stripe.pending.find(key); it != stripe.pending.end()) return fail(it->second);
  bool maybe;
  {
    std::lock_guard bl(bloom_mu_);
    maybe = idempotency_bloom_->may_contain(key);
  }
  if (maybe) {
    // Records move from the active memtable to the frozen list to the table
    // files; asking in that order cannot miss one that moves meanwhile.
    if (auto found = active_snapshot()->lookup_idempotency_key(key)) return fail(found);
    for (const auto& m : frozen_snapshot()) {
      if (auto found = m->lookup_idempotency_key(key)) return fail(found);
    }
    if (auto found = sstable_idempotency_owner(key)) return fail(found);
  }
  stripe.pending.emplace(key, id);
  return {};
}

void StorageEngine::release_idempotency_key(const std::string& key, const EventId& id) {
  IdemStripe& stripe = idem_stripes_[std::hash<std::string>()(key) % kIdemStripes];
  std::lock_guard lock(stripe.mu);
  auto it = stripe.pending.find(key);
  if (it != stripe.pending.end() && it->second == id) stripe.pending.erase(it);
}

std::optional<EventId> StorageEngine::sstable_idempotency_owner(std::string_view key) {
  std::optional<EventId> owner;
  visit_table_records(nullptr, [&](const CausalRecord& r) {
    if (!r.idempotency_key || *r.idempotency_key != key) return true;
    owner = r.event_id;
    return false;
  });
  return owner;
}

bool StorageEngine::sstable_has_idempotency_key(std::string_view key) {
  return sstable_idempotency_owner(key).has_value();
}

void StorageEngine::append_abort_mark(const EventId& event_id, const TenantId& tenant,
                                      MemoryScope scope) {
  const HybridTimestamp t = clock_->now();
  WalEntry entry;
  entry.timestamp = t;
  entry.event_id = event_id;
  entry.tenant_id = tenant;
  entry.scope = scope;
  entry.operation = WalOperation::SoftDelete;
  JsonWriter jw(entry.data);
  jw.begin_object();
  jw.key(kAbortMarkKey).boolean(true);
  jw.key("deleted_at");
  jw.begin_object().key("logical").u64(t.logical).key("wall_ms").u64(t.wall_ms).end_object();
  jw.key("event_id").string(event_id.to_string());
  jw.end_object();
  (void)wal_->append(std::move(entry));
}

// ---------------------------------------------------------------------------
// Embedding

std::optional<std::string_view> StorageEngine::embed_text(const CausalRecord& record) const {
  const JsonObject* obj = record.payload.as_object();
  if (obj == nullptr || obj->empty() || config_.embed_text_fields.empty()) return std::nullopt;
  for (const std::string& field : config_.embed_text_fields) {
    const JsonValue* v = obj->find(field);
    if (v == nullptr || !v->is_string()) continue;
    std::string_view text = trim_unicode_whitespace(*v->as_string());
    if (text.empty()) continue;
    return utf8_first_chars(text, config_.embed_max_chars);  // later fields are never tried
  }
  return std::nullopt;
}

void StorageEngine::maybe_embed(CausalRecord& record, EmbedAhead* ahead) const {
  if (!config_.auto_embed || record.embedding) return;
  const std::optional<std::string_view> text = embed_text(record);
  if (!text) return;
  if (ahead != nullptr) {
    if (auto got = ahead->take(record.event_id)) {
      if (*got) record.embedding = std::move(**got);
      return;
    }
  }
  std::shared_ptr<Embedder> emb = embedder();
  std::shared_ptr<EmbeddingCache> cache = embedding_cache();
  auto vec = embed_cached(*emb, cache.get(), *text);
  if (vec) record.embedding = std::move(*vec);
}

EmbedAhead StorageEngine::embed_ahead(std::span<const CausalRecord> records) const {
  return EmbedAhead(
      records, [this](const CausalRecord& r) { return embed_text(r); }, embedder(), embedding_cache());
}

// ---------------------------------------------------------------------------
// The write

Result<EventId> StorageEngine::write(TxnId txn, CausalRecord record) {
  return write_impl(txn, std::move(record), /*rotation_check=*/true, nullptr);
}

Result<EventId> StorageEngine::write_impl(TxnId txn, CausalRecord record, bool rotation_check,
                                          StoredWrite* direct, const AutoTxn* auto_txn) {
  const EventId id = record.event_id;
  // The transaction must be open; the id joins its write set first, so
  // nothing is stored for a transaction that cannot commit it. (An
  // auto-commit transaction's write set is this one id, given at commit.)
  if (auto_txn == nullptr) HV_TRY(txn_manager_->record_write(txn, id));
  auto fail = [&](OrviError e) -> Result<EventId> {
    if (auto_txn != nullptr) {
      txn_manager_->end_auto(*auto_txn);
      stats_->txns_aborted.inc();
    } else {
      abort_txn(txn);
    }
    return unexpected(std::move(e));
  };

  const std::string_view payload_text = render_payload(record);
  if (auto ok = check_limits(record, payload_text); !ok) return fail(std::move(ok).error());
  if (auto ok = check_parents(record); !ok) return fail(std::move(ok).error());

  // Policy, with an empty context. Any violated rule refuses the write.
  auto judged = policy_evaluator_->judge(record, PolicyContext{});
  if (!judged) {
    if (judged.error().is<OrviError::PolicyViolation>()) stats_->writes_rejected_other.inc();
    return fail(std::move(judged).error());
  }
  record.decision = *judged;

  // The idempotency key is checked and reserved in one step.
  const std::optional<std::string> idem_key = record.idempotency_key;
  if (idem_key) {
    if (auto ok = reserve_idempotency_key(*idem_key, id); !ok) return fail(std::move(ok).error());
  }

  maybe_embed(record);

  // Memory pressure: free memory before storing (the refusal comes later,
  // with the record's final size).
  if (config_.total_memory_budget_bytes != 0 &&
      total_memory_bytes() >= config_.memory_pressure_threshold_bytes()) {
    rotate_memtable(true);
  }

  auto stored = store_record(record, payload_text);
  if (!stored) {
    if (idem_key) release_idempotency_key(*idem_key, id);
    return fail(std::move(stored).error());
  }
  if (idem_key) {
    {
      std::lock_guard bl(bloom_mu_);
      idempotency_bloom_->insert(*idem_key);
    }
    release_idempotency_key(*idem_key, id);
  }
  stats_->writes_accepted.inc();
  if (direct != nullptr) {
    *direct = std::move(*stored);
  } else {
    txn_local_.upsert(txn, [&](TxnLocal& local) { local.writes.push_back(std::move(*stored)); });
  }

  if (rotation_check) maybe_rotate_after_write();
  return id;
}

// The most writes one group takes.
constexpr std::size_t kMaxWriteGroup = 64;

// What the writers of one group share while their step runs: the memtable
// and log partition they go to, and how many of them are still finishing.
struct GroupTarget {
  MemTable* active = nullptr;
  WalPartition* part = nullptr;
  std::atomic<int> finishing{0};
};

// A list of at most kMaxWriteGroup tickets, without allocation.
template <class Ticket>
class TicketList {
 public:
  void push_back(Ticket* t) { items_[size_++] = t; }
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  Ticket* operator[](std::size_t i) const { return items_[i]; }
  Ticket* back() const { return items_[size_ - 1]; }
  Ticket* const* begin() const { return items_.data(); }
  Ticket* const* end() const { return items_.data() + size_; }

 private:
  std::array<Ticket*, kMaxWriteGroup> items_;
  std::size_t size_ = 0;
};

// A write waiting in its tenant's queue. The writer owns it (on its stack);
// the leader reads and fills it, and after `turn` is set to kDone touches it
// no more.
struct StorageEngine::WriteTicket {
  static constexpr std::uint32_t kWaiting = 0;
  static constexpr std::uint32_t kDone = 1;     // the leader logged (or refused) it
  static constexpr std::uint32_t kLead = 2;     // its writer leads the next group
  static constexpr std::uint32_t kStamped = 3;  // its writer finishes it (finish())

  CausalRecord* record = nullptr;
  std::string_view payload_text;
  std::string* frame = nullptr;  // the writer's buffer for its log frame
  WriteTicket* next = nullptr;   // guarded by the stripe's queue_mu
  TurnWord turn{kWaiting};
  // Whoever sets it runs finish(): the writer when it wakes for its turn in
  // time, else the leader, which never waits for a writer that is not on a
  // processor.
  std::atomic<bool> claimed{false};

  // The outcome: the stored write, or why it was refused.
  StoredWrite stored;
  std::optional<OrviError> error;

  // Set by the leader with the stamp, for finish().
  GroupTarget* target = nullptr;
  std::uint64_t sequence = 0;
  // Bytes held in memory before it: the memtables' size when its group was
  // stamped and the writes stamped ahead of it in the group.
  std::uint64_t memory_before = 0;
  std::optional<SearchArenas::Prepared> searchable;

  // What follows the stamp and does not depend on the order of the group:
  // the record's text, the memory budget, the log frame (under the sequence
  // the leader gave). Run by the writer itself while the leader waits for
  // the group, or by the leader. No lock needed: the leader holds the slot
  // and the tenant.
  void finish(StorageEngine& engine) {
    // The record's text goes straight into its frame; its length is the
    // record's share of the memory budget.
    frame->clear();
    std::size_t text_bytes = 0;
    auto framed = append_insert_frame(*record, payload_text, stored.index.timestamp, sequence,
                                      target->part->hmac_key(), *frame, text_bytes);
    const OrviConfig& config = engine.config_;
    if (config.total_memory_budget_bytes != 0 &&
        memory_before + text_bytes > config.total_memory_budget_bytes) {
      error = OrviError::MemoryBudgetExceeded{memory_before, config.total_memory_budget_bytes, 250};
      return;
    }
    if (!framed) {
      error = std::move(framed).error();
      return;
    }
    searchable = engine.search_arenas_.prepare(*record);
  }

  // Into the memtable, after finish(), in the group's order (the leader).
  // Under the shared slot no rotation can freeze the active memtable, so
  // the frozen-memtable retry of an unguarded insert is never needed here.
  bool insert(StorageEngine& engine) {
    if (auto ins = target->active->insert(std::move(*record), payload_text.size(),
                                          /*refuse_held_id=*/true);
        !ins) {
      searchable.reset();
      if (ins.error().is<OrviError::WriteConflict>()) {
        error = std::move(ins).error();  // the id is held already: see store_group
      } else if (is_memtable_frozen_error(ins.error())) {
        engine.stats_->writes_rejected_other.inc();
        error = OrviError::internal(
            "Exceeded max retries inserting into active memtable during rotation");
      } else {
        if (ins.error().is<OrviError::IdempotencyConflict>()) {
          engine.stats_->writes_rejected_idempotency.inc();
        } else {
          engine.stats_->writes_rejected_other.inc();
        }
        error = std::move(ins).error();
      }
      return false;
    }
    return true;
  }
};

Result<StorageEngine::StoredWrite> StorageEngine::store_record(CausalRecord& record,
                                                                std::string_view payload_text) {
  // The log frame goes into a buffer each thread keeps between writes
  // (unless a rare large record made it big).
  thread_local std::string frame;
  if (frame.capacity() > 256 * 1024) std::string().swap(frame);
  frame.clear();

  WriteTicket ticket;
  ticket.record = &record;
  ticket.payload_text = payload_text;
  ticket.frame = &frame;
  // What does not depend on the tenant's order is set up before queueing.
  StoredWrite& w = ticket.stored;
  w.event_id = record.event_id;
  w.tenant_id = record.tenant_id;
  w.scope = record.scope;
  w.index.event_id = record.event_id;
  w.index.tenant_id = record.tenant_id;
  w.index.caused_by = record.caused_by;
  w.index.tags = record.tags;
  w.index.embedding = record.embedding;
  w.index.observed_ms = observed_time_ms(record.payload);

  TenantStripe& stripe = stripe_of(record.tenant_id.view());
  bool lead;
  {
    std::lock_guard q(stripe.queue_mu);
    if (stripe.tail != nullptr) {
      stripe.tail->next = &ticket;
    } else {
      stripe.head = &ticket;
    }
    stripe.tail = &ticket;
    lead = !stripe.leading;
    stripe.leading = true;
  }
  if (!lead) {
    std::uint32_t turn = ticket.turn.wait_while(WriteTicket::kWaiting);
    if (turn == WriteTicket::kStamped) {
      if (!ticket.claimed.exchange(true, std::memory_order_acq_rel)) {
        ticket.finish(*this);
        GroupTarget* target = ticket.target;  // the leader may redo the ticket from here
        target->finishing.fetch_sub(1, std::memory_order_acq_rel);
      }
      turn = ticket.turn.wait_while(WriteTicket::kStamped);
    }
    lead = turn == WriteTicket::kLead;
  }
  if (lead) lead_tenant_writes(stripe);
  if (ticket.error) return unexpected(std::move(*ticket.error));
  stats_->wal_appends.inc();
  return std::move(ticket.stored);
}

void StorageEngine::lead_tenant_writes(TenantStripe& stripe) {
  // A group is the queue's head and the writes of the same partition queued
  // right behind it: they share one log append.
  std::array<WriteTicket*, kMaxWriteGroup> group;
  std::size_t n = 0;
  {
    // The slot is held shared from the stamp to the log append: a rotation
    // cannot come between a record's stamp and its arrival in the memtable,
    // so every record of a younger memtable is younger than every record of
    // an older one. `mu` makes stamping and chaining one step, so each
    // tenant's chain follows write_ts.
    std::shared_lock slot(slots_->active_mu);
    std::lock_guard held(stripe.mu);
    {
      std::lock_guard q(stripe.queue_mu);
      WriteTicket* t = stripe.head;
      const StoredWrite& first = t->stored;
      while (t != nullptr && n < kMaxWriteGroup && t->stored.scope == first.scope &&
             t->stored.tenant_id == first.tenant_id) {
        group[n++] = t;
        t = t->next;
      }
      stripe.head = t;
      if (t == nullptr) stripe.tail = nullptr;
    }
    store_group(std::span<WriteTicket* const>(group.data(), n));
  }
  // The leader's own ticket heads the group; the others learn their outcome.
  for (std::size_t i = 1; i < n; ++i) group[i]->turn.set(WriteTicket::kDone);
  std::lock_guard q(stripe.queue_mu);
  if (stripe.head == nullptr) {
    stripe.leading = false;
  } else {
    stripe.head->turn.set(WriteTicket::kLead);
  }
}

void StorageEngine::store_group(std::span<WriteTicket* const> group) {
  // The group's records move into the memtable on the way: the tenant is
  // read from the stored writes.
  const TenantId& tenant = group.front()->stored.tenant_id;
  auto part = wal_->writable_partition(tenant, group.front()->stored.scope);
  if (!part) {
    for (WriteTicket* t : group) t->error = part.error();
    return;
  }
  std::optional<ChainHash> tip;
  {
    std::lock_guard lock(chain_mu_);
    if (cleared_tips_.count(tenant) == 0) tip = chain_tips_.tip(tenant);
  }
  GroupTarget target;
  target.active = slots_->active.get();
  target.part = part->get();

  // Stamped in order, then finished together, then stored in order; the
  // writes chained after one that failed are stamped again.
  TicketList<WriteTicket> todo, stamped, logged;
  for (WriteTicket* t : group) todo.push_back(t);
  bool first_pass = true;
  while (!todo.empty()) {
    stamped.clear();
    std::uint64_t unstored_bytes = 0;  // stamped in this pass, not yet in the memtable
    std::uint64_t memory_used = 0;
    if (config_.total_memory_budget_bytes != 0) {
      memory_used = target.active->size_bytes();
      std::shared_lock fl(slots_->frozen_mu);
      for (const auto& m : slots_->frozen) memory_used += m->size_bytes();
    }
    for (WriteTicket* t : todo) {
      CausalRecord& record = *t->record;
      StoredWrite& w = t->stored;
      // An id already held in memory is not written again: two copies of
      // one id in the memtables, one of which a failed commit would then
      // remove, would hide the other from reads. The active memtable refuses
      // it at the insert, which also catches a repeat within the group (the
      // first copy is stored first); the frozen ones are asked here.
      // The id's slots in the memtable's id index and the causal graph,
      // which its insert and commit write, load while it is stamped,
      // written out and logged.
      target.active->prefetch_id(record.event_id);
      dag_->prefetch(record.event_id);
      bool held = false;
      {
        std::shared_lock fl(slots_->frozen_mu);
        for (const auto& m : slots_->frozen) {
          if (m->contains(record.event_id)) {
            held = true;
            break;
          }
        }
      }
      if (held) {
        t->error = OrviError::WriteConflict{record.event_id};
        continue;
      }

      const HybridTimestamp ts = clock_->now();
      record.timestamp = ts;
      record.write_ts = ts;
      if (options_.after_stamp_hook) options_.after_stamp_hook(record);
      // Chained to the write before it in the group, the first to the tip.
      record.prev_chain_hash = tip;
      record.chain_hash = compute_record_hash_of(record, record.write_ts, t->payload_text);
      w.chain_hash = record.chain_hash;
      w.prev_chain_hash = record.prev_chain_hash;
      w.index.timestamp = ts;

      // What the memtable will count for the writes stamped ahead of this one
      // (reckoned only when there are some: a lone write needs none).
      if (config_.total_memory_budget_bytes != 0 && !stamped.empty()) {
        unstored_bytes += MemTable::record_size_estimate(*stamped.back()->record,
                                                          stamped.back()->payload_text.size());
      }
      t->memory_before = memory_used + unstored_bytes;
      pinned_index_.note(record);
      tip = w.chain_hash;
      stamped.push_back(t);
    }
    if (stamped.empty()) break;

    const std::uint64_t first_seq = target.part->reserve_sequences(stamped.size());
    int handed = 0;
    for (std::size_t i = 0; i < stamped.size(); ++i) {
      stamped[i]->target = &target;
      stamped[i]->sequence = first_seq + i;
      // A writer still waiting for its first turn finishes its own write.
      if (first_pass && stamped[i] != group.front()) ++handed;
    }
    target.finishing.store(handed, std::memory_order_relaxed);
    for (WriteTicket* t : stamped) {
      if (first_pass && t != group.front()) t->turn.set(WriteTicket::kStamped);
    }
    for (WriteTicket* t : stamped) {
      if (!first_pass || t == group.front()) {
        t->finish(*this);
      } else if (!t->claimed.exchange(true, std::memory_order_acq_rel)) {
        t->finish(*this);  // its writer has not woken yet
        target.finishing.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    // The writers that claimed theirs are running finish(): short, so spin,
    // then yield.
    for (int spins = 0; target.finishing.load(std::memory_order_acquire) != 0; ++spins) {
      if (spins < 256) {
        SpinMutex::pause();
      } else {
        std::this_thread::yield();
      }
    }
    first_pass = false;

    // Into the memtable in order, up to the first write that failed: a
    // record that cannot be stored is never logged.
    auto failed = stamped.begin();
    while (failed != stamped.end() && !(*failed)->error && (*failed)->insert(*this)) {
      logged.push_back(*failed++);
    }
    todo.clear();
    if (failed == stamped.end()) break;
    // The writes after the failed one were chained to it: stamp them again.
    tip = (*failed)->stored.prev_chain_hash;
    for (auto it = std::next(failed); it != stamped.end(); ++it) {
      (*it)->error.reset();
      (*it)->searchable.reset();
      todo.push_back(*it);
    }
  }
  for (WriteTicket* t : group) {
    if (t->error && t->error->is<OrviError::MemoryBudgetExceeded>()) {
      stats_->writes_rejected_budget.inc();
    }
  }
  if (logged.empty()) return;

  // One append for the group: every frame is in the log, in order, or none.
  thread_local std::string joined;
  std::string_view frames = *logged[0]->frame;
  if (logged.size() > 1) {
    if (joined.capacity() > 1024 * 1024) std::string().swap(joined);
    joined.clear();
    for (const WriteTicket* t : logged) joined += *t->frame;
    frames = joined;
  }
  auto appended =
      wal_->append_frames(*target.part, frames, logged.back()->stored.index.timestamp);
  if (!appended) {
    // The log leaves no part of a failed group behind; the memtable copies
    // go too, so each failed write leaves nothing.
    for (WriteTicket* t : logged) {
      target.active->remove_uncommitted(t->stored.event_id);
      t->searchable.reset();
      t->error = appended.error();
    }
    return;
  }
  // The tenant's search arena takes its records in event-time order.
  for (WriteTicket* t : logged) {
    if (t->searchable) search_arenas_.add(std::move(*t->searchable));
  }
  std::lock_guard lock(chain_mu_);
  chain_tips_.set_tip(tenant, *logged.back()->stored.chain_hash);
  cleared_tips_.erase(tenant);
}

void StorageEngine::maybe_rotate_after_write() {
  free_flushed_memtables();
  hold_for_log_collection();
  if (slots_->with_active([](const MemTable& m) { return m.is_full(); })) {
    rotate_for_write(/*log_driven=*/false);
    return;
  }
  if (config_.wal_rotation_bytes == 0) return;
  if (claim_log_rotation()) rotate_for_write(/*log_driven=*/true);
}

Result<EventId> StorageEngine::write_auto(CausalRecord record) {
  StoredWrite stored;
  const AutoTxn auto_txn = txn_manager_->begin_auto();
  if (auto_txn.ok()) {
    HV_TRY_ASSIGN(EventId id, write_impl(auto_txn.id, std::move(record),
                                         /*rotation_check=*/false, &stored, &auto_txn));
    HV_TRY(commit_auto(auto_txn, stored));
    maybe_rotate_after_write();
    return id;
  }
  const TxnId txn = begin_txn();
  HV_TRY_ASSIGN(EventId id, write_impl(txn, std::move(record), /*rotation_check=*/false, &stored));
  HV_TRY(commit_impl(txn, &stored));
  // The rotation check comes after the commit, so the flush it triggers is
  // not held back by this very record.
  maybe_rotate_after_write();
  return id;
}

// ---------------------------------------------------------------------------
// Commit and abort

void StorageEngine::apply_index(const PendingIndex& p) {
  dag_->register_event(p.event_id, p.caused_by, p.timestamp);
  temporal_index_.insert(p.event_id, p.timestamp.wall_ms);
  if (p.observed_ms) observed_time_index_.insert(p.tenant_id.view(), p.event_id, *p.observed_ms);
  tag_index_.insert(p.tenant_id.view(), p.event_id, p.tags);
  if (p.embedding) {
    vector_index()->insert(p.tenant_id.view(), *p.embedding, p.event_id, p.timestamp.wall_ms,
                           p.timestamp.logical);
  }
}

Result<void> StorageEngine::commit_txn(TxnId txn) { return commit_impl(txn, nullptr); }

Result<void> StorageEngine::commit_impl(TxnId txn, const StoredWrite* direct) {
  auto committed = txn_manager_->commit(txn);
  if (!committed) {
    if (committed.error().is<OrviError::WriteConflict>()) abort_impl(txn, direct);
    return unexpected(std::move(committed).error());
  }
  const HybridTimestamp commit_ts = committed->commit_ts;
  stamp_committed(commit_ts, committed->write_set);
  if (direct != nullptr) {
    search_arenas_.on_commit(direct->tenant_id, direct->event_id, commit_ts);
    apply_index(direct->index);
    return {};
  }
  std::optional<TxnLocal> local;
  txn_local_.modify(txn, [&](TxnLocal* l) {
    if (l) local = std::move(*l);
  });
  txn_local_.erase(txn);
  if (local) {
    for (const StoredWrite& w : local->writes) {
      search_arenas_.on_commit(w.tenant_id, w.event_id, commit_ts);
      apply_index(w.index);
    }
  }
  return {};
}

Result<void> StorageEngine::commit_auto(const AutoTxn& txn, const StoredWrite& stored) {
  auto committed = txn_manager_->commit_auto(txn, stored.event_id);
  if (!committed) {
    if (committed.error().is<OrviError::WriteConflict>()) {
      undo_stored_write(stored);
      txn_manager_->end_auto(txn);
      stats_->txns_aborted.inc();
    }
    return unexpected(std::move(committed).error());
  }
  stamp_committed(*committed, std::span<const EventId>(&stored.event_id, 1));
  search_arenas_.on_commit(stored.tenant_id, stored.event_id, *committed);
  apply_index(stored.index);
  return {};
}

void StorageEngine::stamp_committed(HybridTimestamp commit_ts, std::span<const EventId> ids) {
  stats_->txns_committed.inc();
  bool unpinned = false;
  for (const EventId& id : ids) {
    // Stamp the copy wherever the record now sits: a rotation may have moved
    // it to the frozen list since the write.
    if (slots_->with_active([&](MemTable& m) { return m.set_commit_ts(id, commit_ts); }) ==
        MarkResult::Applied) {
      continue;
    }
    auto frozen = frozen_snapshot();
    for (auto it = frozen.rbegin(); it != frozen.rend(); ++it) {
      const MarkResult r = (*it)->set_commit_ts(id, commit_ts);
      if (r == MarkResult::NotFound) continue;
      unpinned = unpinned || (r == MarkResult::Applied &&
                              (*it)->size_bytes() >= options_.background_flush_min_bytes);
      break;
    }
  }
  // A large frozen memtable this commit completed may be what held the
  // flusher back.
  if (unpinned && flusher_.joinable()) request_background_flush(false);
}

void StorageEngine::abort_txn(TxnId txn) { abort_impl(txn, nullptr); }

void StorageEngine::abort_impl(TxnId txn, const StoredWrite* direct) {
  std::optional<TxnLocal> local;
  txn_local_.modify(txn, [&](TxnLocal* l) {
    if (l) local = std::move(*l);
  });
  txn_local_.erase(txn);
  if (direct != nullptr) {
    if (!local) local.emplace();
    local->writes.push_back(*direct);
  }
  if (local) {
    // Newest first, so chain tips can step back one record at a time.
    for (auto it = local->writes.rbegin(); it != local->writes.rend(); ++it) undo_stored_write(*it);
  }
  txn_manager_->abort(txn);
  stats_->txns_aborted.inc();
}

void StorageEngine::undo_stored_write(const StoredWrite& w) {
  // Same lock order as the write: slot (shared), then the tenant's stripe.
  std::shared_lock slot(slots_->active_mu);
  std::lock_guard stripe(tenant_stripe(w.tenant_id.view()));
  if (!slots_->active->remove_uncommitted(w.event_id)) {
    for (const auto& m : slots_->frozen_snapshot()) {
      if (m->remove_uncommitted(w.event_id)) break;
    }
  }
  search_arenas_.on_removed(w.tenant_id, w.event_id);
  // The insert is in the log: mark it aborted so recovery drops it.
  append_abort_mark(w.event_id, w.tenant_id, w.scope);
  // The chain steps back when nothing was chained after the record.
  std::lock_guard lock(chain_mu_);
  auto tip = cleared_tips_.count(w.tenant_id) ? std::nullopt : chain_tips_.tip(w.tenant_id);
  if (tip && w.chain_hash && *tip == *w.chain_hash) {
    if (w.prev_chain_hash) {
      chain_tips_.set_tip(w.tenant_id, *w.prev_chain_hash);
    } else {
      cleared_tips_.insert(w.tenant_id);
    }
  }
}

// ---------------------------------------------------------------------------
// Log entry of a re-embedding

Result<void> StorageEngine::wal_append_reembed(const CausalRecord& record) {
  std::string data;
  record.serialize(data);
  std::shared_lock slot(slots_->active_mu);
  HV_TRY(wal_->append(WalEntry::insert_of(record, clock_->now(), std::move(data))));
  return {};
}

// ---------------------------------------------------------------------------
// Typed epistemic write

Result<EventId> StorageEngine::write_epistemic(const TenantId& tenant_id, MemoryScope scope,
                                               JsonValue payload,
                                               const EpistemicEnvelope& envelope,
                                               std::string actor,
                                               std::vector<EventId> causal_parents,
                                               std::optional<std::string> idempotency_key) {
  HV_TRY(envelope.validate(std::nullopt));
  auto live_same_tenant = [&](const EventId& id) -> Result<void> {
    auto r = get(id);
    if (!r || r->tenant_id != tenant_id || r->deleted_at) {
      return unexpected(OrviError::event_not_found(id));
    }
    return {};
  };
  for (const EventId& p : causal_parents) HV_TRY(live_same_tenant(p));
  for (const MemoryRelationship& rel : envelope.relationships) {
    HV_TRY(live_same_tenant(rel.target));
    if (std::find(causal_parents.begin(), causal_parents.end(), rel.target) ==
        causal_parents.end()) {
      causal_parents.push_back(rel.target);
    }
  }
  if (!payload.is_object()) {
    return unexpected(OrviError::input_validation("epistemic payload must be a JSON object"));
  }
  HV_TRY(envelope.store_in_payload(payload));
  const MemoryType mem_type = (envelope.kind == MemoryKind::Skill ||
                               envelope.kind == MemoryKind::ContextMap)
                                  ? MemoryType::Artifact
                                  : MemoryType::LongTerm;
  CausalRecord record = CausalRecord::make_new(tenant_id, scope, mem_type, std::move(payload));
  record.actor = std::move(actor);
  record.caused_by = std::move(causal_parents);
  record.idempotency_key = std::move(idempotency_key);
  record.tags = {"epistemic", memory_kind_tag(envelope.kind), "subject:" + envelope.subject};
  return write_auto(std::move(record));
}

}  // namespace halvane
