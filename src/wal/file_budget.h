// WalFileBudget: the bound on the descriptors the log holds open at once,
// whatever the number of partitions. Every descriptor of a segment (an
// active segment opened for appending, a next segment prepared ahead) takes
// one slot for as long as it is open; a partition that needs a file while
// every slot is taken closes the files of the partition used least recently
// whose files nobody is using at that moment. A closed partition reopens its
// active segment by name when it is next appended to or synced.
//
// Ownership: shared by the manager and its partitions (a partition may
// outlive the manager). The budget keeps raw pointers to the partitions that
// hold files; a partition leaves the budget (forget) before it is destroyed.
//
// Thread-safety: every method may be called from any thread. mu_ guards the
// least-recently-used list and the count; it is taken before a partition's
// file lock (WalPartition::file_mu_) and never while a caller holds one, and
// no descriptor is closed under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/error.h"

namespace halvane {

class WalPartition;

class WalFileBudget {
 public:
  explicit WalFileBudget(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  WalFileBudget(const WalFileBudget&) = delete;
  WalFileBudget& operator=(const WalFileBudget&) = delete;

  // Takes one slot for a descriptor `self` is about to open, closing idle
  // partitions' files (least recently used first, never `self`'s) when none
  // is free. With `wait`, waits for a file in use elsewhere to be released
  // when every open file is in use; without, returns false then. Returns true
  // once the slot is taken; the caller gives it back with release() when the
  // descriptor closes (or could not be opened).
  bool acquire(WalPartition* self, bool wait);
  void release();
  // Marks `p` (which holds at least one open file) as just used.
  void touch(WalPartition* p);
  // Takes `p` off the list (its files are closed or about to be).
  void forget(WalPartition* p);

  std::size_t capacity() const { return capacity_; }
  // Descriptors open (or about to be) right now.
  std::size_t open_files() const { return open_.load(std::memory_order_relaxed); }
  // Files closed to make room since the budget was made.
  std::uint64_t closed_for_room() const { return evictions_.load(std::memory_order_relaxed); }

 private:
  // The list links of one partition (WalPartition::lru_), guarded by mu_.
  void unlink_locked(WalPartition* p);
  void push_front_locked(WalPartition* p);

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable released_;
  WalPartition* head_ = nullptr;  // most recently used; guarded by mu_
  WalPartition* tail_ = nullptr;  // least recently used; guarded by mu_
  std::atomic<std::size_t> open_{0};  // written under mu_
  // Bumped at every move to the front: a partition moved within the last
  // half of the capacity is near the front and is not moved again, so an
  // append to a busy partition mostly costs no lock here.
  std::atomic<std::uint64_t> clock_{0};
  std::atomic<std::uint64_t> evictions_{0};
};

}  // namespace halvane
