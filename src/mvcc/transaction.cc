#include "mvcc/transaction.h"

#include <algorithm>
#include <optional>

namespace halvane {

std::string TxnId::debug_string() const { return "TxnId(" + std::to_string(value) + ")"; }

namespace {

OrviError not_found(TxnId id) {
  return OrviError::internal("Transaction " + id.debug_string() + " not found");
}
OrviError not_active(TxnId id) {
  return OrviError::internal("Transaction " + id.debug_string() + " is not active");
}

// The first id of `mine` (ascending) that `theirs` (ascending) also holds.
std::optional<EventId> first_common(std::span<const EventId> mine,
                                    std::span<const EventId> theirs) {
  const auto& small = mine.size() <= theirs.size() ? mine : theirs;
  const auto& large = mine.size() <= theirs.size() ? theirs : mine;
  for (const EventId& id : small) {
    if (std::binary_search(large.begin(), large.end(), id)) return id;
  }
  return std::nullopt;
}

}  // namespace

TransactionManager::TransactionManager(std::shared_ptr<HlcClock> clock,
                                       std::size_t prune_threshold)
    : clock_(std::move(clock)), prune_threshold_(prune_threshold) {}

TxnId TransactionManager::begin() {
  const TxnId id{next_id_.fetch_add(1, std::memory_order_relaxed)};
  // The start timestamp is taken while the entry's shard is held, so a
  // concurrent prune either sees this transaction or ran before its start
  // was taken (and then removed only write sets older than it).
  transactions_.upsert(id, [&](Transaction& t) {
    t.write_set.clear();
    t.id = id;
    t.start_ts = clock_->now();
    t.state = TxnState::Active;
  });
  return id;
}

Result<void> TransactionManager::record_write(TxnId id, const EventId& event_id) {
  return transactions_.modify(id, [&](Transaction* t) -> Result<void> {
    if (t == nullptr) return unexpected(not_found(id));
    if (t->state != TxnState::Active) return unexpected(not_active(id));
    // Ids arrive mostly in ascending order: the common case appends.
    auto& ids = t->write_set;
    if (ids.empty() || ids.back() < event_id) {
      ids.push_back(event_id);
    } else if (auto at = std::lower_bound(ids.begin(), ids.end(), event_id);
               at == ids.end() || *at != event_id) {
      ids.insert(at, event_id);
    }
    return {};
  });
}

Result<TxnCommit> TransactionManager::commit(TxnId id) {
  // The write set is copied before the commit lock is taken, so commits of
  // other transactions do not wait for the copies. Write sets only grow: the
  // copy is still the whole set when its size has not changed meanwhile.
  TxnCommit out;
  transactions_.read(id, [&](const Transaction* t) {
    if (t != nullptr) out.write_set = t->write_set;
  });

  Result<TxnCommit> result = commit_checked(id, out);
  // The closed transaction leaves the table outside the commit lock: it is
  // no longer active, so no check or prune counts it meanwhile.
  if (result) transactions_.erase(id);
  return result;
}

Result<TxnCommit> TransactionManager::commit_checked(TxnId id, TxnCommit& out) {
  std::lock_guard<SpinMutex> commit_lock(commit_mu_);
  std::vector<EventId> kept;
  Result<void> checked = transactions_.modify(id, [&](Transaction* t) -> Result<void> {
    if (t == nullptr) return unexpected(not_found(id));
    if (t->state != TxnState::Active) return unexpected(not_active(id));
    if (t->write_set.size() != out.write_set.size()) out.write_set = t->write_set;
    if (!out.write_set.empty()) {
      // Only write sets committed after this transaction began can conflict;
      // they sit at the back of the commit-ordered list.
      for (auto it = committed_.rbegin(); it != committed_.rend(); ++it) {
        if (it->commit_ts <= t->start_ts) break;
        if (auto hit = first_common(out.write_set, it->ids())) {
          return unexpected(OrviError(OrviError::WriteConflict{*hit}));
        }
      }
    }
    out.commit_ts = clock_->now();
    t->state = TxnState::Committed;
    // Closed: no write joins the set any more, and commit removes it next.
    kept = std::move(t->write_set);
    return {};
  });
  if (!checked) return unexpected(std::move(checked).error());
  if (!out.write_set.empty()) {
    CommittedWriteSet& set = committed_.emplace_back();
    set.id = id;
    set.commit_ts = out.commit_ts;
    set.write_set = std::move(kept);
  }
  if (committed_.size() > prune_threshold_) prune_locked();
  return std::move(out);
}

void TransactionManager::abort(TxnId id) { transactions_.erase(id); }

AutoTxn TransactionManager::begin_auto() {
  AutoTxn txn;
  // Each thread starts at a slot of its own, so claims rarely collide.
  thread_local std::size_t hint = next_auto_slot_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t k = 0; k < kAutoSlots; ++k) {
    const std::size_t slot = (hint + k) % kAutoSlots;
    std::uint64_t free = 0;
    // Announced before the start is taken: a prune that does not see the
    // claim read its slots before this clock reading, so every write set it
    // drops committed before this start (and cannot conflict with it).
    if (!auto_slots_[slot].start.compare_exchange_strong(free, kAnnouncing,
                                                         std::memory_order_seq_cst)) {
      continue;
    }
    hint = slot;
    txn.id = TxnId{next_id_.fetch_add(1, std::memory_order_relaxed)};
    txn.start_ts = clock_->now();
    txn.slot = slot;
    auto_slots_[slot].start.store(std::max(txn.start_ts.to_packed(), kAnnouncing),
                                  std::memory_order_seq_cst);
    return txn;
  }
  return txn;
}

Result<HybridTimestamp> TransactionManager::commit_auto(const AutoTxn& txn,
                                                        const EventId& event_id) {
  std::lock_guard<SpinMutex> commit_lock(commit_mu_);
  for (auto it = committed_.rbegin(); it != committed_.rend(); ++it) {
    if (it->commit_ts <= txn.start_ts) break;
    const auto ids = it->ids();
    if (std::binary_search(ids.begin(), ids.end(), event_id)) {
      return unexpected(OrviError(OrviError::WriteConflict{event_id}));
    }
  }
  const HybridTimestamp commit_ts = clock_->now();
  CommittedWriteSet& set = committed_.emplace_back();
  set.id = txn.id;
  set.commit_ts = commit_ts;
  set.only = event_id;
  // Closed: its start no longer holds back pruning.
  end_auto(txn);
  if (committed_.size() > prune_threshold_) prune_locked();
  return commit_ts;
}

void TransactionManager::end_auto(const AutoTxn& txn) {
  if (txn.ok()) auto_slots_[txn.slot].start.store(0, std::memory_order_seq_cst);
}

std::optional<HybridTimestamp> TransactionManager::start_ts(TxnId id) const {
  return transactions_.read(id, [](const Transaction* t) -> std::optional<HybridTimestamp> {
    if (t == nullptr) return std::nullopt;
    return t->start_ts;
  });
}

std::size_t TransactionManager::committed_write_set_count() const {
  std::lock_guard<SpinMutex> lock(commit_mu_);
  return committed_.size();
}

// Keeps exactly the write sets that a conflict check of a still open
// transaction can match: those committed after the oldest open start.
void TransactionManager::prune_locked() {
  std::optional<HybridTimestamp> oldest_start;
  transactions_.for_each([&](const TxnId&, const Transaction& t) {
    if (t.state == TxnState::Active && (!oldest_start || t.start_ts < *oldest_start)) {
      oldest_start = t.start_ts;
    }
  });
  for (const AutoSlot& slot : auto_slots_) {
    const std::uint64_t packed = slot.start.load(std::memory_order_seq_cst);
    if (packed == 0) continue;
    // A start still being taken counts as the earliest possible one.
    const HybridTimestamp start =
        packed == kAnnouncing ? HybridTimestamp{} : HybridTimestamp::from_packed(packed);
    if (!oldest_start || start < *oldest_start) oldest_start = start;
  }
  if (!oldest_start) {
    committed_.clear();
    return;
  }
  while (!committed_.empty() && committed_.front().commit_ts <= *oldest_start) {
    committed_.pop_front();
  }
}

}  // namespace halvane
