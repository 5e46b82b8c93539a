// Memory accounting: the engine's large in-memory components describe
// themselves through MemoryReporter and are registered, by priority, in the
// MemoryAccountant.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane {

// A component that can estimate and (optionally) shed the memory it holds.
// Implementations are shared with their owners and must be thread-safe.
class MemoryReporter {
 public:
  virtual ~MemoryReporter() = default;

  // A short constant text naming the component ("vector_index", ...).
  virtual std::string_view name() const = 0;

  // Estimate of the bytes currently held.
  virtual uint64_t current_bytes() const = 0;

  // Asks the component to free at least `target_bytes`; returns the bytes
  // actually freed. The default frees nothing.
  virtual uint64_t evict(uint64_t target_bytes) {
    (void)target_bytes;
    return 0;
  }
};

// The registry of reporters, kept sorted by priority (lowest first); equal
// priorities keep their registration order. A registered reporter stays alive
// as long as the accountant does.
class MemoryAccountant {
 public:
  using Entry = std::pair<uint32_t, std::shared_ptr<MemoryReporter>>;

  MemoryAccountant() = default;
  MemoryAccountant(const MemoryAccountant&) = delete;
  MemoryAccountant& operator=(const MemoryAccountant&) = delete;

  // Appends (priority, reporter) and re-sorts stably on the priority alone.
  // (`register` is a reserved word in C++, hence the longer name.)
  void register_reporter(uint32_t priority, std::shared_ptr<MemoryReporter> reporter);

  // A copy of the list in its current (priority) order.
  std::vector<Entry> reporters() const;

  // Number of registered reporters.
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace halvane
