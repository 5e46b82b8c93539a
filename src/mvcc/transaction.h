// Write transactions: the event ids each engine operation writes, and the
// first-committer-wins check at commit. Transactions live in memory only; ids
// start at 1 in every engine life.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/spin_mutex.h"
#include "core/types.h"
#include "index/sharded_map.h"
#include "mvcc/clock.h"

namespace halvane {

struct TxnId {
  std::uint64_t value = 0;

  // "TxnId(42)".
  std::string debug_string() const;

  friend bool operator==(const TxnId&, const TxnId&) = default;
  friend auto operator<=>(const TxnId&, const TxnId&) = default;
};

}  // namespace halvane

template <>
struct std::hash<halvane::TxnId> {
  std::size_t operator()(const halvane::TxnId& id) const noexcept {
    return std::hash<std::uint64_t>()(id.value);
  }
};

namespace halvane {

enum class TxnState : std::uint8_t { Active, Committed };

struct Transaction {
  std::vector<EventId> write_set;  // ascending, no repeats
  TxnId id;
  HybridTimestamp start_ts;
  TxnState state = TxnState::Active;
};

// What a successful commit hands back: the commit timestamp to stamp as
// `commit_ts`, and the write set (ascending) as it stood when commit began.
struct TxnCommit {
  HybridTimestamp commit_ts;
  std::vector<EventId> write_set;
};

// An auto-commit transaction: exactly one write, committed by the thread
// that began it right after the write (StorageEngine::write_auto). It has no
// entry in the open-transactions table; its start is announced in a slot of
// its own so pruning keeps every write set its commit check can meet.
// `slot` is kNoSlot when every slot was taken: the caller then uses an
// ordinary transaction.
struct AutoTxn {
  static constexpr std::size_t kNoSlot = SIZE_MAX;
  TxnId id;
  HybridTimestamp start_ts;
  std::size_t slot = kNoSlot;
  bool ok() const { return slot != kNoSlot; }
};

class TransactionManager {
 public:
  static constexpr std::size_t kDefaultPruneThreshold = 10000;

  explicit TransactionManager(std::shared_ptr<HlcClock> clock,
                              std::size_t prune_threshold = kDefaultPruneThreshold);

  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  // Opens a transaction with the next id and a start timestamp from the
  // clock. Cannot fail.
  TxnId begin();
  // Adds an event id to an open transaction's write set.
  // Internal "Transaction TxnId(n) not found" / "... is not active".
  Result<void> record_write(TxnId id, const EventId& event_id);
  // First committer wins: fails with WriteConflict when the write set meets
  // that of a transaction that committed after this one began (the
  // transaction then stays open); otherwise takes the commit timestamp,
  // closes the transaction and remembers its write set for the checks of
  // transactions still open. The check and the recording are one step with
  // respect to other commits.
  Result<TxnCommit> commit(TxnId id);
  // Forgets an open transaction; unknown ids are ignored.
  void abort(TxnId id);

  // Auto-commit transactions (see AutoTxn): the same start, conflict check,
  // commit time and recorded write set as begin, record_write and commit of
  // a one-write transaction, without the table entry. Every begun AutoTxn
  // ends with exactly one successful commit_auto or one end_auto.
  AutoTxn begin_auto();
  // Fails with WriteConflict (the transaction stays begun) as commit does.
  Result<HybridTimestamp> commit_auto(const AutoTxn& txn, const EventId& event_id);
  void end_auto(const AutoTxn& txn);

  // The start timestamp of an open transaction.
  std::optional<HybridTimestamp> start_ts(TxnId id) const;
  // Number of open transactions.
  std::size_t open_count() const { return transactions_.size(); }
  // Number of committed write sets kept for conflict checks.
  std::size_t committed_write_set_count() const;
  std::size_t prune_threshold() const { return prune_threshold_; }
  const std::shared_ptr<HlcClock>& clock() const { return clock_; }

 private:
  struct CommittedWriteSet {
    TxnId id;
    HybridTimestamp commit_ts;
    std::vector<EventId> write_set;  // ascending; empty: `only` is the set
    EventId only;                    // the one id of an auto-commit write
    std::span<const EventId> ids() const {
      return write_set.empty() ? std::span<const EventId>(&only, 1)
                               : std::span<const EventId>(write_set);
    }
  };
  // The committed write sets, oldest first, in a vector whose dropped front
  // part is reclaimed in bulk: commits and prunes reuse its storage (a deque
  // allocates and frees a block every few commits).
  class CommittedSets {
   public:
    std::size_t size() const { return items_.size() - head_; }
    bool empty() const { return size() == 0; }
    const CommittedWriteSet& front() const { return items_[head_]; }
    CommittedWriteSet& emplace_back() { return items_.emplace_back(); }
    void pop_front() {
      items_[head_].write_set = {};
      if (2 * ++head_ >= items_.size()) {
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
    }
    void clear() {
      items_.clear();
      head_ = 0;
    }
    // Newest first.
    auto rbegin() const { return items_.rbegin(); }
    auto rend() const { return items_.rend() - static_cast<std::ptrdiff_t>(head_); }

   private:
    std::vector<CommittedWriteSet> items_;
    std::size_t head_ = 0;  // items_[0, head_) are dropped
  };
  // The announced start of an auto-commit transaction: 0 when the slot is
  // free, kAnnouncing while its start is being taken, else the packed start.
  struct alignas(64) AutoSlot {
    std::atomic<std::uint64_t> start{0};
  };
  static constexpr std::size_t kAutoSlots = 128;
  static constexpr std::uint64_t kAnnouncing = 1;

  void prune_locked();
  // The part of commit under the commit lock: the state and conflict checks,
  // the commit time, the recording of the write set (moved out of the
  // closed transaction; out.write_set is the caller's copy).
  Result<TxnCommit> commit_checked(TxnId id, TxnCommit& out);

  std::shared_ptr<HlcClock> clock_;
  ShardedMap<TxnId, Transaction> transactions_;
  std::atomic<std::uint64_t> next_id_{1};
  std::size_t prune_threshold_;

  // The commit step's lock, taken by every write's commit; the step is short,
  // so waiters spin before they sleep (a hand-over through a sleep costs
  // more than the step). committed_ is guarded by it; kept in commit order,
  // which is commit_ts order.
  mutable SpinMutex commit_mu_;
  CommittedSets committed_;

  // Lock-free: a slot is claimed by compare-and-swap from 0 and freed by
  // its owner (seq_cst, see begin_auto).
  std::array<AutoSlot, kAutoSlots> auto_slots_;
  std::atomic<std::size_t> next_auto_slot_{0};
};

}  // namespace halvane
