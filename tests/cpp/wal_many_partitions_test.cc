// The log with many partitions: a bounded number of open files whatever the
// number of partitions (idle ones closed and reopened on demand), durability
// across a close and reopen, one directory listing for the life of the log,
// and syncs that visit only the partitions with unsynced appends.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <chrono>
#include <thread>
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
  std::atomic<int> creations{0};  // files made by an open
  std::atomic<int> removals{0};

  Result<std::unique_ptr<File>> open(const fs::path& path, const OpenOptions& options) override {
    std::error_code ec;
    const bool existed = fs::exists(path, ec);
    HV_TRY_ASSIGN(std::unique_ptr<File> f, base().open(path, options));
    if (!existed) ++creations;
    return std::unique_ptr<File>(new Counted(*this, std::move(f)));
  }
  Result<void> rename(const fs::path& from, const fs::path& to) override {
    return base().rename(from, to);
  }
  Result<void> remove(const fs::path& path) override {
    ++removals;
    return base().remove(path);
  }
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
    Result<void> read_at(std::uint64_t offset, char* out, std::size_t len) override {
      return f_->read_at(offset, out, len);
    }
    Result<void> sync() override {
      ++fs_.syncs;
      return f_->sync();
    }
    Result<void> sync_data() override {
      ++fs_.syncs;
      return f_->sync_data();
    }
    Result<void> truncate(std::uint64_t size) override { return f_->truncate(size); }
    Result<void> reserve(std::uint64_t len) override { return f_->reserve(len); }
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
    // A partition whose segments were all collected left no file (the seal
    // makes no next segment): the reopened log has no partition for it.
    auto part = (*again)->partition(key);
    EXPECT_EQ(*listed, part ? part->segments() : std::vector<std::uint64_t>{}) << key.tenant_id;
  }
  // Both entries were at or below the mark: the log holds none of them now.
  EXPECT_EQ(replayed(**again).count("legacy"), 0u);
  EXPECT_EQ(again->get()->partition({"legacy", MemoryScope::User}), nullptr);
}

// ---------------------------------------------------------------------------
// Sealing idle partitions (what a drain does once the tables hold their
// entries) makes no file: the next segment of a partition is made by its next
// append. Collecting many partitions' segments returns before their files are
// removed (the rest go to the background remover); the log neither lists nor
// counts them from then on. Appends after that go to the next number and
// survive a reopen.

std::size_t wal_files(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".wal";
  return n;
}

// Appends one entry to each of `n` partitions and syncs; returns the mark
// at or above all of them.
HybridTimestamp append_one_each(WalManager& wal, std::size_t n, std::uint64_t& ts) {
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(wal.append(entry_of(tenant(i), ++ts, "flushed")));
  }
  EXPECT_TRUE(wal.sync());
  return HybridTimestamp{W + ts, 0};
}

TEST(WalManyPartitions, ASealMakesNoFileAndTheNextAppendMakesTheNextSegment) {
  test::TempDir tmp;
  CountingFs counting;
  ScopedFileSystem installed(counting);
  WalOptions options;
  options.max_open_files = 16;
  constexpr std::size_t kPartitions = 150;  // more than a pass removes itself
  const fs::path dir = tmp / "wal";
  {
    auto wal = WalManager::open(dir, std::nullopt, options);
    ASSERT_TRUE(wal.has_value()) << wal.error().message();
    std::uint64_t ts = 0;
    const HybridTimestamp mark = append_one_each(**wal, kPartitions, ts);
    EXPECT_EQ(counting.creations.load(), static_cast<int>(kPartitions));

    auto sealed = (*wal)->seal_segments_at_or_below(mark);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*sealed, kPartitions);
    EXPECT_EQ(counting.creations.load(), static_cast<int>(kPartitions)) << "a seal made a file";
    EXPECT_EQ(wal_files(dir), kPartitions);
    EXPECT_FALSE((*wal)->partition({tenant(0), MemoryScope::User})->active_made());
    // Nothing unsynced is left: a sync now costs no fdatasync.
    const int syncs = counting.syncs.load();
    ASSERT_TRUE((*wal)->sync());
    EXPECT_EQ(counting.syncs.load(), syncs);

    auto collected = (*wal)->gc_segments_before(mark);
    ASSERT_TRUE(collected.has_value());
    EXPECT_EQ(*collected, kPartitions);
    EXPECT_LT(counting.removals.load(), static_cast<int>(kPartitions))
        << "the whole collection was removed before the pass returned";
    EXPECT_EQ((*wal)->total_bytes(), 0u);
    EXPECT_EQ((*wal)->log_bytes(), 0u);
    (*wal)->wait_for_removals();
    EXPECT_EQ(wal_files(dir), 0u);
    EXPECT_EQ(counting.removals.load(), static_cast<int>(kPartitions));
    EXPECT_EQ(counting.creations.load(), static_cast<int>(kPartitions));

    // The next append makes the next segment, and sequences go on.
    ASSERT_TRUE((*wal)->append(entry_of(tenant(5), ++ts, "after")));
    auto part = (*wal)->partition({tenant(5), MemoryScope::User});
    EXPECT_EQ(part->segments(), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(part->next_sequence(), 2u);
    ASSERT_TRUE((*wal)->sync());
    EXPECT_TRUE(fs::exists(dir / "t5_user.000001.wal"));
    EXPECT_EQ(wal_files(dir), 1u);
  }
  auto wal = WalManager::open(dir, std::nullopt, options);
  ASSERT_TRUE(wal.has_value()) << wal.error().message();
  EXPECT_EQ((*wal)->partition_count(), 1u);
  const auto got = replayed(**wal);
  EXPECT_EQ(got, (std::map<std::string, std::vector<std::string>>{{tenant(5), {"after"}}}));
  ASSERT_TRUE((*wal)->append(entry_of(tenant(5), 1000, "again")));
  EXPECT_EQ((*wal)->partition({tenant(5), MemoryScope::User})->next_sequence(), 3u);
}

// A drain's collection holds what it hands to the remover until the log is
// next appended to: a directory copied after a drain, with writes stopped,
// does not change under the copy.
TEST(WalManyPartitions, ADrainsRemovalsWaitForTheNextWrite) {
  test::TempDir tmp;
  CountingFs counting;
  ScopedFileSystem installed(counting);
  constexpr std::size_t kPartitions = 150;  // more than a pass removes itself
  const fs::path dir = tmp / "wal";
  auto wal = WalManager::open(dir, std::nullopt);
  ASSERT_TRUE(wal.has_value()) << wal.error().message();
  std::uint64_t ts = 0;
  const HybridTimestamp mark = append_one_each(**wal, kPartitions, ts);
  ASSERT_TRUE((*wal)->seal_segments_at_or_below(mark).has_value());
  auto collected = (*wal)->gc_segments_before(mark, /*hold_removals=*/true);
  ASSERT_TRUE(collected.has_value());
  EXPECT_EQ(*collected, kPartitions);
  const int removed = counting.removals.load();
  const std::size_t left = wal_files(dir);
  EXPECT_GT(left, 0u);
  EXPECT_EQ(removed + static_cast<int>(left), static_cast<int>(kPartitions));
  // Long enough for the remover's threads to have removed many of them,
  // had they been let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(counting.removals.load(), removed);
  EXPECT_EQ(wal_files(dir), left);
  EXPECT_EQ((*wal)->pending_removals(), left);

  // The next write lets them go.
  ASSERT_TRUE((*wal)->append(entry_of(tenant(3), ++ts, "after")));
  (*wal)->wait_for_removals();
  EXPECT_EQ(counting.removals.load(), static_cast<int>(kPartitions));
  ASSERT_TRUE((*wal)->sync());
  EXPECT_EQ(wal_files(dir), 1u);
}

// The log closed while the remover still had segments to remove: the
// reopened log finds them (their entries all at or below the tables' mark,
// each the newest segment of its partition), replays them as they are, seals
// and collects them; appends to those partitions then start the next number.

TEST(WalManyPartitions, SegmentsLeftByAStoppedRemoverAreCollectedByTheNextOpening) {
  test::TempDir tmp;
  const fs::path dir = tmp / "wal";
  constexpr std::size_t kPartitions = 100;
  std::uint64_t ts = 0;
  {
    auto wal = WalManager::open(dir, std::nullopt);
    ASSERT_TRUE(wal.has_value()) << wal.error().message();
    for (std::size_t i = 0; i < kPartitions; ++i) {
      ASSERT_TRUE((*wal)->append(entry_of(tenant(i), ++ts, "one")));
      ASSERT_TRUE((*wal)->append(entry_of(tenant(i), ++ts, "two")));
    }
    ASSERT_TRUE((*wal)->sync());
    ASSERT_TRUE((*wal)->seal_segments_at_or_below({W + ts, 0}));
    // Closed with the collection not run at all: the worst a stopped
    // remover leaves.
  }
  ASSERT_EQ(wal_files(dir), kPartitions);
  const HybridTimestamp mark{W + ts - 2, 0};  // the tables hold all but t99's
  auto wal = WalManager::open(dir, std::nullopt);
  ASSERT_TRUE(wal.has_value()) << wal.error().message();
  EXPECT_EQ((*wal)->partition_count(), kPartitions);
  const auto got = replayed(**wal);
  ASSERT_EQ(got.size(), kPartitions);
  EXPECT_EQ(got.at(tenant(42)), (std::vector<std::string>{"one", "two"}));
  // t99's newest entry is above the mark: its segment stays active.
  EXPECT_EQ((*wal)->seal_found_at_or_below(mark), kPartitions - 1);
  auto collected = (*wal)->gc_segments_before(mark);
  ASSERT_TRUE(collected.has_value());
  EXPECT_EQ(*collected, kPartitions - 1);
  (*wal)->wait_for_removals();
  EXPECT_EQ(wal_files(dir), 1u);
  EXPECT_TRUE(fs::exists(dir / "t99_user.000000.wal"));

  ASSERT_TRUE((*wal)->append(entry_of(tenant(3), ++ts, "three")));
  ASSERT_TRUE((*wal)->append(entry_of(tenant(99), ++ts, "three")));
  ASSERT_TRUE((*wal)->sync());
  EXPECT_TRUE(fs::exists(dir / "t3_user.000001.wal"));
  wal->reset();
  auto again = WalManager::open(dir, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  const auto after = replayed(**again);
  EXPECT_EQ(after, (std::map<std::string, std::vector<std::string>>{
                       {tenant(3), {"three"}}, {tenant(99), {"one", "two", "three"}}}));
  EXPECT_EQ((*again)->partition({tenant(3), MemoryScope::User})->next_sequence(), 3u);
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
