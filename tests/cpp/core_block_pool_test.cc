// BlockPool and BlockAllocator: objects shared across threads, reuse of freed
// blocks, and pools outliving their owner while a block is still held.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/block_pool.h"

namespace halvane {
namespace {

class Private {
 public:
  std::uint64_t tag() const { return tag_; }
  bool intact() const {
    for (std::uint64_t w : fill_)
      if (w != tag_) return false;
    return true;
  }

 private:
  template <class>
  friend class ::halvane::BlockAllocator;
  explicit Private(std::uint64_t tag) : tag_(tag) { fill_.fill(tag); }
  std::uint64_t tag_;
  std::array<std::uint64_t, 20> fill_;
};

TEST(BlockPool, ObjectsMadeOnManyThreadsAreDistinctAndFreedBlocksAreReused) {
  auto pool = std::make_shared<BlockPool>();
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<std::shared_ptr<Private>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      BlockAllocator<Private> alloc(pool);
      for (int i = 0; i < kEach; ++i) {
        made[t].push_back(std::allocate_shared<Private>(alloc, t * kEach + i));
        if (i % 3 == 0) made[t].pop_back();  // frees while others allocate
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<const void*> seen;
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& p : made[t]) {
      EXPECT_TRUE(p->intact()) << p->tag();
      EXPECT_TRUE(seen.insert(p.get()).second);
    }
  }
  const std::size_t chunks = pool->chunks();
  EXPECT_GT(chunks, 0u);
  // Freed blocks serve new objects before any new chunk is taken.
  const std::size_t dropped = made[0].size();
  made[0].clear();
  BlockAllocator<Private> alloc(pool);
  for (std::size_t i = 0; i < dropped; ++i) made[0].push_back(std::allocate_shared<Private>(alloc, i));
  EXPECT_EQ(pool->chunks(), chunks);
}

TEST(BlockPool, ABlockStillHeldKeepsItsPoolAfterEveryOwnerLetGo) {
  std::weak_ptr<Private> weak;
  std::shared_ptr<Private> kept;
  {
    auto pool = std::make_shared<BlockPool>();
    kept = std::allocate_shared<Private>(BlockAllocator<Private>(pool), 7);
    weak = kept;
  }
  EXPECT_TRUE(kept->intact());
  kept.reset();  // the object goes; the block stays for the weak pointer
  EXPECT_TRUE(weak.expired());
  weak.reset();  // the block goes back to its pool, then the pool goes
}

TEST(BlockPool, ContainersKeepTheirPoolWhenMovedAndSwapped) {
  using Alloc = BlockAllocator<std::pair<const std::string, int>>;
  using Map = std::unordered_map<std::string, int, std::hash<std::string>,
                                 std::equal_to<std::string>, Alloc>;
  auto pool = std::make_shared<BlockPool>();
  Map a;  // no pool yet: given one by assignment, as ShardedMap's shards are
  a = Map(Alloc(pool));
  Map b;
  for (int i = 0; i < 1000; ++i) a.emplace("key-" + std::to_string(i), i);
  const std::size_t chunks = pool->chunks();
  EXPECT_GT(chunks, 0u);
  std::swap(a, b);
  for (int i = 0; i < 1000; i += 2) b.erase("key-" + std::to_string(i));
  for (int i = 0; i < 500; ++i) b.emplace("new-" + std::to_string(i), i);
  EXPECT_EQ(pool->chunks(), chunks);
  a = std::move(b);
  EXPECT_EQ(a.size(), 1000u);
  for (int i = 1; i < 1000; i += 2) EXPECT_EQ(a.at("key-" + std::to_string(i)), i);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(a.at("new-" + std::to_string(i)), i);
}

#if defined(HALVANE_SANITIZE_ADDRESS)
// Under AddressSanitizer (HALVANE_SANITIZE=address) a freed block stays
// poisoned until the pool hands it out again: a use after free of a pooled
// object is reported as one of operator new would be, on its first word (the
// pool's link) as on the rest; so is a touch of the chunk's uncarved tail.
// The block handed out again is whole.
TEST(BlockPoolDeathTest, AUseOfAFreedPooledBlockIsReportedUnderAddressSanitizer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BlockPool pool;
  constexpr std::size_t kBytes = 48;
  auto* block = static_cast<std::uint64_t*>(pool.allocate(kBytes, alignof(std::uint64_t)));
  volatile std::uint64_t* words = block;
  EXPECT_DEATH(words[kBytes / 8] = 1, "use-after-poison");  // not carved yet
  for (std::size_t i = 0; i < kBytes / 8; ++i) words[i] = i;
  pool.deallocate(block, kBytes, alignof(std::uint64_t));
  EXPECT_DEATH(words[0] = 7, "use-after-poison");
  EXPECT_DEATH(static_cast<void>(words[kBytes / 8 - 1]), "use-after-poison");

  auto* again = static_cast<std::uint64_t*>(pool.allocate(kBytes, alignof(std::uint64_t)));
  ASSERT_EQ(again, block);
  for (std::size_t i = 0; i < kBytes / 8; ++i) again[i] = ~i;
  for (std::size_t i = 0; i < kBytes / 8; ++i) EXPECT_EQ(words[i], ~i);
  pool.deallocate(again, kBytes, alignof(std::uint64_t));
}
#endif

}  // namespace
}  // namespace halvane
