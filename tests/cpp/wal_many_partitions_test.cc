// The log with many partitions: a bounded number of open files whatever the
// number of partitions (idle ones closed and reopened on demand), durability
// across a close and reopen, one directory listing for the life of the log,
// and syncs that visit only the partitions with unsynced appends.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/open_fds.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"
#include "wal/manager.h"
#include "wal/partition.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t W = 1'700'000'000'000;

using test::open_fds;

std::string tenant(std::size_t i) { return "t" + std::to_string(i); }

WalEntry entry_of(const std::string& t, std::uint64_t ts, const std::string& text) {
  WalEntry e;
  e.timestamp = HybridTimestamp{W + ts, 0};
  e.event_id = EventId::random_v4();
  e.tenant_id = TenantId(t);
  e.scope = MemoryScope::User;
  e.operation = WalOperation::Insert;
  e.data = text;
  return e;
}

// The payloads replayed for each tenant, in replay order.
std::map<std::string, std::vector<std::string>> replayed(WalManager& wal) {
  std::map<std::string, std::vector<std::string>> out;
  auto all = wal.replay_all();
  EXPECT_TRUE(all.has_value());
  if (!all) return out;
  for (const WalEntry& e : *all) out[e.tenant_id.value].push_back(e.data);
  return out;
}

// The real file system, counting the calls the log makes through the seam.
class CountingFs final : public FileSystem {
 public:
  std::atomic<int> lists{0};
  std::atomic<int> syncs{0};

  Result<std::unique_ptr<File>> open(const fs::path& path, const OpenOptions& options) override {
    HV_TRY_ASSIGN(std::unique_ptr<File> f, base().open(path, options));
    return std::unique_ptr<File>(new Counted(*this, std::move(f)));
  }
  Result<void> rename(const fs::path& from, const fs::path& to) override {
    return base().rename(from, to);
  }
  Result<void> remove(const fs::path& path) override { return base().remove(path); }
  Result<std::vector<std::string>> list(const fs::path& dir) override {
    ++lists;
    return base().list(dir);
  }
  Result<void> sync_dir(const fs::path& dir) override { return base().sync_dir(dir); }
  Result<void> create_dirs(const fs::path& dir) override { return base().create_dirs(dir); }
  Result<bool> exists(const fs::path& path) override { return base().exists(path); }
  Result<std::uint64_t> file_size(const fs::path& path) override { return base().file_size(path); }

 private:
  class Counted final : public File {
   public:
    Counted(CountingFs& fs, std::unique_ptr<File> f) : fs_(fs), f_(std::move(f)) {}
    Result<void> write(std::string_view data) override { return f_->write(data); }
    Result<std::string> read_all() override { return f_->read_all(); }
    Result<void> sync() override {
      ++fs_.syncs;
      return f_->sync();
    }
    Result<void> sync_data() override {
      ++fs_.syncs;
      return f_->sync_data();
    }
    Result<void> truncate(std::uint64_t size) override { return f_->truncate(size); }
    Result<std::uint64_t> size() override { return f_->size(); }
    int native_handle() const override { return f_->native_handle(); }

   private:
    CountingFs& fs_;
    std::unique_ptr<File> f_;
  };
  static FileSystem& base() { return posix_file_system(); }
};

// ---------------------------------------------------------------------------
// A bound of 8 files and 200 partitions: rounds of appends to every
// partition, with and without the log-sync thread and with segments small
// enough to rotate; the descriptors never pass the bound, and every entry
// comes back in order after a reopen.

struct BoundCase {
  const char* name;
  std::uint64_t background_sync_bytes;
  std::uint64_t rotation_bytes;
};

class WalOpenFileBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(WalOpenFileBound, DescriptorsStayWithinTheBoundAndNothingIsLost) {
  test::TempDir tmp;
  const BoundCase& c = GetParam();
  WalOptions options;
  options.max_open_files = 8;
  options.background_sync_bytes = c.background_sync_bytes;
  options.rotation_bytes = c.rotation_bytes;
  constexpr std::size_t kPartitions = 200;
  constexpr std::size_t kRounds = 4;
  const std::size_t before = open_fds();
  std::size_t most = 0;
  {
    auto wal = WalManager::open(tmp / "wal", std::nullopt, options);
    ASSERT_TRUE(wal.has_value()) << wal.error().message();
    std::uint64_t ts = 0;
    for (std::size_t round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i < kPartitions; ++i) {
        const std::string text = "r" + std::to_string(round) + std::string(40, 'x');
        ASSERT_TRUE((*wal)->append(entry_of(tenant(i), ++ts, text)));
        most = std::max(most, open_fds() - before);
        ASSERT_LE((*wal)->open_files(), 8u);
      }
      ASSERT_TRUE((*wal)->sync());
      EXPECT_EQ((*wal)->unsynced_partitions(), 0u);
      most = std::max(most, open_fds() - before);
    }
    EXPECT_EQ((*wal)->partition_count(), kPartitions);
  }
  EXPECT_LE(most, 8u);
  EXPECT_EQ(open_fds(), before);

  auto wal = WalManager::open(tmp / "wal", std::nullopt, options);
  ASSERT_TRUE(wal.has_value()) << wal.error().message();
  EXPECT_EQ((*wal)->open_files(), 0u);
  const auto got = replayed(**wal);
  ASSERT_EQ(got.size(), kPartitions);
  for (const auto& [t, texts] : got) {
    ASSERT_EQ(texts.size(), kRounds) << t;
    for (std::size_t r = 0; r < kRounds; ++r) EXPECT_EQ(texts[r].substr(0, 2), "r" + std::to_string(r));
  }
  // Appends after the reopen continue each partition's sequence.
  ASSERT_TRUE((*wal)->append(entry_of(tenant(7), 10'000, "after")));
  EXPECT_EQ((*wal)->partition({tenant(7), MemoryScope::User})->next_sequence(), kRounds + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WalOpenFileBound,
    ::testing::Values(BoundCase{"plain", 0, 64ull << 20},
                      BoundCase{"sync_thread", 256, 64ull << 20},
                      BoundCase{"rotating", 0, 100},
                      BoundCase{"rotating_sync_thread", 64, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Power loss with partitions closed and reopened between their appends and
// the sync: what a returned sync covered survives, also for a partition
// whose descriptor was closed (to make room) before the sync.

TEST(WalManyPartitions, ASyncCoversAppendsMadeThroughAClosedDescriptor) {
  test::TempDir tmp;
  test::FaultFs faults(tmp.path());
  ScopedFileSystem installed(faults);
  WalOptions options;
  options.max_open_files = 3;
  constexpr std::size_t kPartitions = 12;
  {
    auto wal = WalManager::open(tmp / "wal", std::nullopt, options);
    ASSERT_TRUE(wal.has_value()) << wal.error().message();
    std::uint64_t ts = 0;
    // Synced: two rounds, each partition closed by the later ones' appends
    // before the sync reaches it.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < kPartitions; ++i) {
        ASSERT_TRUE((*wal)->append(entry_of(tenant(i), ++ts, "synced")));
      }
    }
    for (std::size_t i = 0; i < kPartitions; ++i) {
      EXPECT_LE((*wal)->partition({tenant(i), MemoryScope::User})->open_files(), 1u);
    }
    ASSERT_TRUE((*wal)->sync());
    // Not synced: lost with the power, and nothing else with them.
    for (std::size_t i = 0; i < kPartitions; ++i) {
      ASSERT_TRUE((*wal)->append(entry_of(tenant(i), ++ts, "unsynced")));
    }
    faults.cut_power();
  }
  faults.power_loss();
  auto wal = WalManager::open(tmp / "wal", std::nullopt, options);
  ASSERT_TRUE(wal.has_value()) << wal.error().message();
  const auto got = replayed(**wal);
  ASSERT_EQ(got.size(), kPartitions);
  for (const auto& [t, texts] : got) {
    EXPECT_EQ(texts, (std::vector<std::string>{"synced", "synced"})) << t;
  }
}

// ---------------------------------------------------------------------------
// The directory is listed once, at opening: creating partitions (one with a
// legacy file to rename), syncing, sealing, collecting and replaying list
// it no more.

TEST(WalManyPartitions, TheDirectoryIsListedOnlyByTheOpening) {
  test::TempDir tmp;
  fs::create_directories(tmp / "wal");
  // An unnumbered segment of an older store: it creates no partition at
  // opening, and becomes segment 0 of its partition when that is created.
  {
    auto legacy = WalManager::open(tmp / "old", std::nullopt);
    ASSERT_TRUE(legacy.has_value());
    ASSERT_TRUE((*legacy)->append(entry_of("legacy", 1, "from before")));
  }
  fs::rename(tmp / "old" / "legacy_user.000000.wal", tmp / "wal" / "legacy_user.wal");

  CountingFs counting;
  ScopedFileSystem installed(counting);
  WalOptions options;
  options.max_open_files = 4;
  options.rotation_bytes = 200;
  auto wal = WalManager::open(tmp / "wal", std::nullopt, options);
  ASSERT_TRUE(wal.has_value()) << wal.error().message();
  EXPECT_EQ(counting.lists.load(), 1);
  EXPECT_EQ((*wal)->partition_count(), 0u);

  std::uint64_t ts = 10;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < 50; ++i) {
      ASSERT_TRUE((*wal)->append(entry_of(tenant(i), ++ts, std::string(60, 'y'))));
    }
  }
  ASSERT_TRUE((*wal)->append(entry_of("legacy", ++ts, "after")));
  ASSERT_TRUE((*wal)->sync());
  ASSERT_TRUE((*wal)->seal_segments_at_or_below({W + ts, 0}));
  auto collected = (*wal)->gc_segments_before({W + ts, 0});
  ASSERT_TRUE(collected.has_value());
  EXPECT_GT(*collected, 50u);
  EXPECT_EQ(counting.lists.load(), 1);

  // The legacy file's entry comes first in its partition, as segment 0.
  auto legacy = (*wal)->partition({"legacy", MemoryScope::User});
  ASSERT_NE(legacy, nullptr);
  EXPECT_EQ(legacy->next_sequence(), 2u);
  EXPECT_FALSE(fs::exists(tmp / "wal" / "legacy_user.wal"));
  wal->reset();

  // What the log kept of its segments is what the directory holds.
  auto again = WalManager::open(tmp / "wal", std::nullopt, options);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(counting.lists.load(), 2);
  for (std::size_t i = 0; i < 50; ++i) {
    const PartitionKey key{tenant(i), MemoryScope::User};
    auto listed = WalPartition::list_segments(tmp / "wal", key, false);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, (*again)->partition(key)->segments()) << key.tenant_id;
  }
  // Both entries were at or below the mark: the log holds none of them now.
  EXPECT_EQ(replayed(**again).count("legacy"), 0u);
  EXPECT_EQ(again->get()->partition({"legacy", MemoryScope::User})->segments().size(), 1u);
}

// ---------------------------------------------------------------------------
// sync() visits the partitions with unsynced appends only: one busy among a
// hundred idle ones costs one fdatasync, and a sync with nothing appended
// costs none.

TEST(WalManyPartitions, SyncTouchesOnlyPartitionsWithUnsyncedAppends) {
  test::TempDir tmp;
  CountingFs counting;
  ScopedFileSystem installed(counting);
  WalOptions options;
  options.max_open_files = 16;
  auto wal = WalManager::open(tmp / "wal", std::nullopt, options);
  ASSERT_TRUE(wal.has_value()) << wal.error().message();
  std::uint64_t ts = 0;
  for (std::size_t i = 0; i < 100; ++i) {
    ASSERT_TRUE((*wal)->append(entry_of(tenant(i), ++ts, "first")));
  }
  ASSERT_TRUE((*wal)->sync());
  EXPECT_EQ(counting.syncs.load(), 100);

  struct Step {
    const char* what;
    std::vector<std::size_t> appended;
    int syncs;
  };
  const std::vector<Step> steps = {
      {"nothing appended", {}, 0},
      {"one busy partition", {42}, 1},
      {"the same one twice", {42, 42}, 1},
      {"three, one of them closed meanwhile", {3, 60, 99}, 3},
  };
  for (const Step& s : steps) {
    for (std::size_t i : s.appended) ASSERT_TRUE((*wal)->append(entry_of(tenant(i), ++ts, "more")));
    const int before = counting.syncs.load();
    ASSERT_TRUE((*wal)->sync()) << s.what;
    EXPECT_EQ(counting.syncs.load() - before, s.syncs) << s.what;
  }
}

}  // namespace
}  // namespace halvane
