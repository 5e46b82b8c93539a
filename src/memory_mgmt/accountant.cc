/*
 * Keeps memory reporters in a priority-ordered list behind a shared mutex: registration appends
 * and re-sorts under the exclusive lock, while reads share the lock and return copies.
 */
#include "memory_mgmt/accountant.h"

#include <algorithm>
#include <mutex>

namespace halvane {

void MemoryAccountant::register_reporter(uint32_t priority,
                                         std::shared_ptr<MemoryReporter> reporter) {
  std::unique_lock lock(mu_);
  entries_.emplace_back(priority, std::move(reporter));
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
}

std::vector<MemoryAccountant::Entry> MemoryAccountant::reporters() const {
  std::shared_lock lock(mu_);
  // Copying lets callers use the reporters after the lock is released.
  return entries_;
}

size_t MemoryAccountant::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace halvane
