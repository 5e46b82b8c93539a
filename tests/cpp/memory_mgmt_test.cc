/*
 * Checks a registry of memory reporters: entries come back sorted by priority as unsigned numbers,
 * ties keep registration order, and registered reporters stay alive. A stub reporter with a fixed
 * name and size is registered through shared pointers, and the tests read the list back through
 * reporters(). The last test registers from several threads at once and checks that nothing is
 * lost or misplaced.
 */
#include "memory_mgmt/accountant.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace halvane {
namespace {

class FixedReporter : public MemoryReporter {
 public:
  FixedReporter(std::string name, uint64_t bytes) : name_(std::move(name)), bytes_(bytes) {}
  std::string_view name() const override { return name_; }
  uint64_t current_bytes() const override { return bytes_; }

 private:
  std::string name_;
  uint64_t bytes_;
};

// Joins name and priority as "name@prio", so one vector comparison checks both the order and the
// pairing.
std::vector<std::string> names(const MemoryAccountant& acc) {
  std::vector<std::string> out;
  for (const auto& [prio, rep] : acc.reporters()) out.push_back(std::string(rep->name()) + "@" + std::to_string(prio));
  return out;
}

TEST(MemoryAccountant, KeepsReportersInPriorityOrder) {
  MemoryAccountant acc;
  // The engine's registration order: memtable pool, vector index, causal graph.
  acc.register_reporter(10, std::make_shared<FixedReporter>("memtable_pool", 1));
  acc.register_reporter(0, std::make_shared<FixedReporter>("vector_index", 2));
  acc.register_reporter(5, std::make_shared<FixedReporter>("causal_dag", 3));
  EXPECT_EQ(names(acc), (std::vector<std::string>{"vector_index@0", "causal_dag@5", "memtable_pool@10"}));
}

TEST(MemoryAccountant, EqualPrioritiesKeepRegistrationOrderAndCompareUnsigned) {
  MemoryAccountant acc;
  acc.register_reporter(7, std::make_shared<FixedReporter>("a", 0));
  // Read as a signed 32-bit value this would be -1 and sort before 3; it has to come last.
  acc.register_reporter(0xFFFFFFFFu, std::make_shared<FixedReporter>("max", 0));
  acc.register_reporter(7, std::make_shared<FixedReporter>("b", 0));
  acc.register_reporter(3, std::make_shared<FixedReporter>("c", 0));
  acc.register_reporter(7, std::make_shared<FixedReporter>("d", 0));
  EXPECT_EQ(names(acc), (std::vector<std::string>{"c@3", "a@7", "b@7", "d@7", "max@4294967295"}));
}

TEST(MemoryAccountant, DefaultEvictFreesNothingAndReportersStayAlive) {
  MemoryAccountant acc;
  std::weak_ptr<MemoryReporter> weak;
  {
    auto rep = std::make_shared<FixedReporter>("x", 42);
    weak = rep;
    EXPECT_EQ(rep->evict(0), 0u);
    EXPECT_EQ(rep->evict(1'000'000), 0u);
    acc.register_reporter(1, rep);
  }
  // The local shared_ptr is gone by now, so only the accountant's own reference can keep the
  // reporter alive.
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(acc.reporters().front().second->current_bytes(), 42u);
}

TEST(MemoryAccountant, ConcurrentRegistrationsAreAllKeptInOrder) {
  MemoryAccountant acc;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&acc, t] {
      // t * 50 + i covers 0 to 399, so the 17 priorities each repeat 23 or 24 times across
      // threads.
      for (int i = 0; i < 50; ++i) acc.register_reporter(static_cast<uint32_t>((t * 50 + i) % 17), std::make_shared<FixedReporter>("r", 0));
    });
  }
  for (auto& th : threads) th.join();
  auto list = acc.reporters();
  ASSERT_EQ(list.size(), 400u);
  // Neighbours may be equal, and the order within one priority depends on thread timing, so only
  // the priorities are compared.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].first, list[i].first);
}

}  // namespace
}  // namespace halvane
