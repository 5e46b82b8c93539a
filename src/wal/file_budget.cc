#include "wal/file_budget.h"

#include <chrono>
#include <vector>

#include "wal/partition.h"

namespace halvane {

bool WalFileBudget::acquire(WalPartition* self, bool wait) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (open_.load(std::memory_order_relaxed) < capacity_) {
      open_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    // Least recently used first: the first partition from the tail with a
    // file nobody is using gives it up.
    std::vector<std::shared_ptr<WalPartition::SegmentFile>> closing;
    for (WalPartition* p = tail_; p != nullptr;) {
      WalPartition* const prev = p->lru_prev_;
      if (p != self) {
        std::size_t left = 0;
        closing = p->take_idle_files(left);
        if (left == 0) unlink_locked(p);
        if (!closing.empty()) break;
      }
      p = prev;
    }
    if (!closing.empty()) {
      evictions_.fetch_add(closing.size(), std::memory_order_relaxed);
      // Closed outside the lock: each close gives its slot back (release).
      lock.unlock();
      closing.clear();
      lock.lock();
      continue;
    }
    if (!wait) return false;
    // Every open file is in use: one is given back when its user is done.
    // The timeout covers a file whose user held it while the list was
    // walked and let go without a release (it stays open, now idle).
    released_.wait_for(lock, std::chrono::milliseconds(1));
  }
}

void WalFileBudget::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_.fetch_sub(1, std::memory_order_relaxed);
  }
  released_.notify_one();
}

void WalFileBudget::touch(WalPartition* p) {
  const std::uint64_t now = clock_.load(std::memory_order_relaxed);
  if (p->lru_linked_.load(std::memory_order_acquire) &&
      now - p->lru_stamp_.load(std::memory_order_relaxed) < capacity_ / 2) {
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (p->lru_linked_.load(std::memory_order_relaxed)) {
    if (head_ == p) {
      p->lru_stamp_.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
      return;
    }
    unlink_locked(p);
  }
  push_front_locked(p);
}

void WalFileBudget::forget(WalPartition* p) {
  std::lock_guard<std::mutex> lock(mu_);
  if (p->lru_linked_.load(std::memory_order_relaxed)) unlink_locked(p);
}

void WalFileBudget::unlink_locked(WalPartition* p) {
  if (p->lru_prev_ != nullptr) {
    p->lru_prev_->lru_next_ = p->lru_next_;
  } else {
    head_ = p->lru_next_;
  }
  if (p->lru_next_ != nullptr) {
    p->lru_next_->lru_prev_ = p->lru_prev_;
  } else {
    tail_ = p->lru_prev_;
  }
  p->lru_prev_ = p->lru_next_ = nullptr;
  p->lru_linked_.store(false, std::memory_order_release);
}

void WalFileBudget::push_front_locked(WalPartition* p) {
  p->lru_prev_ = nullptr;
  p->lru_next_ = head_;
  if (head_ != nullptr) head_->lru_prev_ = p;
  head_ = p;
  if (tail_ == nullptr) tail_ = p;
  p->lru_stamp_.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                      std::memory_order_relaxed);
  p->lru_linked_.store(true, std::memory_order_release);
}

}  // namespace halvane
