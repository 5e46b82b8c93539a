// The log-sync thread: appends from many threads, with segment rotations and
// background syncs interleaved, all replay after the manager is dropped; a
// partition that outlives its manager still appends; what a sync made
// durable is advised out of the page cache; the next segment is made ahead,
// unnamed; the name of a segment a rotation creates is durable once a sync
// returns; a sealed segment is durable before the next segment gets a frame;
// a failed fsync around the seal fails the partition.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "support/fault_fs.h"
#include "support/temp_dir.h"
#include "wal/manager.h"

namespace halvane {
namespace {

constexpr std::uint64_t W = 1'700'000'000'000;

WalEntry entry(const std::string& tenant, std::uint64_t n) {
  WalEntry e;
  e.timestamp = {W + n, 0};
  e.event_id = EventId::generate_v7();
  e.tenant_id = TenantId(tenant);
  e.scope = MemoryScope::User;
  e.operation = WalOperation::Insert;
  e.data = "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(200, 'p') + "\"}";
  return e;
}

// A log directory on the fault-injecting file system.
struct FaultyLogDir {
  test::TempDir tmp;
  std::filesystem::path dir = tmp.path() / "wal";
  test::FaultFs disk{tmp.path()};
  FaultyLogDir() { std::filesystem::create_directories(dir); }
};

// Opens the partition of `key` with its sync requests left to the test,
// which serves them (sync_if_due) where the log-sync thread would.
Result<std::shared_ptr<WalPartition>> open_self_served(const std::filesystem::path& dir,
                                                       const PartitionKey& key,
                                                       std::uint64_t rotation_bytes,
                                                       std::uint64_t background_sync_bytes) {
  WalOptions options;
  options.rotation_bytes = rotation_bytes;
  options.background_sync_bytes = background_sync_bytes;
  auto part = WalPartition::open(dir, key, std::nullopt, options);
  if (part) (*part)->set_sync_request(background_sync_bytes, [] {});
  return part;
}

TEST(WalBackgroundSync, ConcurrentAppendsAcrossRotationsAndSyncsAllReplay) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "wal";
  WalOptions options;
  options.rotation_bytes = 8 * 1024;
  options.background_sync_bytes = 2 * 1024;
  constexpr int kThreads = 6, kPerThread = 400;
  std::map<std::string, std::set<EventId>> appended;  // per tenant
  {
    auto m = WalManager::open(dir, std::nullopt, options);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    std::vector<std::vector<std::pair<std::string, EventId>>> mine(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string tenant = "t" + std::to_string((t + i) % 3);
          WalEntry e = entry(tenant, static_cast<std::uint64_t>(t * kPerThread + i));
          const EventId id = e.event_id;
          ASSERT_TRUE((*m)->append(std::move(e)).has_value());
          mine[t].emplace_back(tenant, id);
          if (i % 97 == 0) {
            ASSERT_TRUE((*m)->sync().has_value());
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& list : mine)
      for (const auto& [tenant, id] : list) appended[tenant].insert(id);
    EXPECT_GT((*m)->collectable_bytes(), 0u);  // segments were sealed
  }  // the sync thread is joined here, with syncs possibly requested

  auto m = WalManager::open(dir, std::nullopt, options);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE((*m)->issues_at_open().empty());
  auto all = (*m)->replay_all();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::map<std::string, std::set<EventId>> replayed;
  std::map<std::string, std::set<std::uint64_t>> sequences;
  for (const WalEntry& e : *all) {
    replayed[e.tenant_id.value].insert(e.event_id);
    EXPECT_TRUE(sequences[e.tenant_id.value].insert(e.sequence).second);
  }
  EXPECT_EQ(replayed, appended);
}

TEST(WalBackgroundSync, PartitionOutlivingItsManagerStillAppends) {
  test::TempDir tmp;
  WalOptions options;
  options.background_sync_bytes = 512;
  std::shared_ptr<WalPartition> part;
  {
    auto m = WalManager::open(tmp.path() / "wal", std::nullopt, options);
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE((*m)->append(entry("acme", 0)).has_value());
    part = (*m)->partition(PartitionKey{"acme", MemoryScope::User});
    ASSERT_NE(part, nullptr);
  }
  for (std::uint64_t n = 1; n < 20; ++n) ASSERT_TRUE(part->append(entry("acme", n)).has_value());
  ASSERT_TRUE(part->sync().has_value());
  auto read = part->read_all();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 20u);
}

// The log is read back only by an opening: once synced, a segment's whole
// pages are advised out of the page cache (so that collecting it frees
// little), up to but not including the page the next append writes on;
// appends go on after the advice and everything replays. What the kernel
// then drops, and when, is its own affair: the advice is checked where the
// store gives it, through the file system seam.
TEST(WalBackgroundSync, SyncedPagesAreAdvisedOutOfThePageCacheAndAllReplays) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "wal";
  test::FaultFs disk{tmp.path()};
  ScopedFileSystem installed(disk);
  WalOptions options;
  options.background_sync_bytes = 16 * 1024;
  auto m = WalManager::open(dir, std::nullopt, options);
  ASSERT_TRUE(m.has_value());
  std::uint64_t n = 0;
  for (; n < 400; ++n) ASSERT_TRUE((*m)->append(entry("acme", n)).has_value());
  ASSERT_TRUE((*m)->sync().has_value());
  const auto seg = dir / WalPartition::segment_file_name({"acme", MemoryScope::User}, 0);
  const std::uint64_t size = std::filesystem::file_size(seg);
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_GT(size / page, 20u);

  // The advised ranges of the segment, merged: one run from its start to
  // its last whole page.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& d : disk.dropped()) {
    if (d.path != seg.string()) continue;
    ASSERT_GT(d.len, 0u) << "a drop to the end would take the page appends go on";
    EXPECT_EQ(d.offset % page, 0u);
    EXPECT_EQ((d.offset + d.len) % page, 0u);
    ranges.emplace_back(d.offset, d.offset + d.len);
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t covered = 0;
  for (const auto& [from, to] : ranges) {
    EXPECT_LE(from, covered) << "a gap of pages never advised";
    covered = std::max(covered, to);
  }
  EXPECT_EQ(covered, size / page * page);

  for (; n < 450; ++n) ASSERT_TRUE((*m)->append(entry("acme", n)).has_value());
  auto all = (*m)->replay_all();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 450u);
  for (std::uint64_t i = 0; i < all->size(); ++i) EXPECT_EQ((*all)[i].timestamp.wall_ms, W + i);
}

// Blocks the file system holds for `path`, in bytes.
std::uint64_t allocated_bytes(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Once the active segment is half full, the log-sync thread's pass makes
// the next segment's file with its blocks reserved: nameless until the
// rotation names it, so a partition dropped (or a process killed) before
// then leaves only its segments; the segment it becomes reads as empty and
// then holds exactly what was appended, through a reopening.
TEST(WalBackgroundSync, TheNextSegmentIsMadeAheadNamelessAndTakenByTheRotation) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "wal";
  const PartitionKey key{"acme", MemoryScope::User};
  WalOptions options;
  options.rotation_bytes = 64 * 1024;
  options.background_sync_bytes = 4 * 1024;
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(dir)) out.insert(f.path().filename());
    return out;
  };
  std::filesystem::create_directories(dir);
  const std::string seg0 = WalPartition::segment_file_name(key, 0);
  const std::string seg1 = WalPartition::segment_file_name(key, 1);
  std::uint64_t n = 0;
  {
    auto part = WalPartition::open(dir, key, std::nullopt, options);
    ASSERT_TRUE(part.has_value()) << part.error().message();
    // The sync requests are served here, on this thread, as the log-sync
    // thread would.
    (*part)->set_sync_request(options.background_sync_bytes, [] {});
    while ((*part)->segment_bytes() < options.rotation_bytes / 2 + 8 * 1024) {
      ASSERT_TRUE((*part)->append(entry("acme", n++)).has_value());
      ASSERT_TRUE((*part)->sync_if_due().has_value());
    }
    EXPECT_EQ(names(), std::set<std::string>{seg0});
  }
  // Dropped before its rotation: nothing of the made-ahead file is left.
  EXPECT_EQ(names(), std::set<std::string>{seg0});

  auto part = WalPartition::open(dir, key, std::nullopt, options);
  ASSERT_TRUE(part.has_value()) << part.error().message();
  (*part)->set_sync_request(options.background_sync_bytes, [] {});
  while ((*part)->active_segment() == 0) {
    ASSERT_TRUE((*part)->append(entry("acme", n++)).has_value());
    ASSERT_TRUE((*part)->sync_if_due().has_value());
  }
  ASSERT_EQ(names(), (std::set<std::string>{seg0, seg1}));
  const std::uint64_t size1 = std::filesystem::file_size(dir / seg1);
  EXPECT_EQ(size1, (*part)->segment_bytes());
  EXPECT_LT(size1, options.rotation_bytes / 4);
  // Its blocks were reserved for a whole segment (not where the file
  // system reserves none, such as one without unnamed files).
  struct statfs fs_info {};
  ASSERT_EQ(::statfs(dir.c_str(), &fs_info), 0);
  if (fs_info.f_type == 0xEF53) {  // ext2/3/4
    EXPECT_GE(allocated_bytes(dir / seg1), options.rotation_bytes);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / seg1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*part)->append(entry("acme", n++)).has_value());
  ASSERT_TRUE((*part)->sync().has_value());
  const std::uint64_t written = (*part)->total_bytes();
  part->reset();

  auto again = WalPartition::open(dir, key, std::nullopt, options);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE((*again)->issues_at_open().empty());
  EXPECT_EQ((*again)->total_bytes(), written);
  EXPECT_EQ(std::filesystem::file_size(dir / seg0) + std::filesystem::file_size(dir / seg1),
            written);
  auto all = (*again)->read_all();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), n);
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ((*all)[i].timestamp.wall_ms, W + i);
}

// With a log-sync thread, the appender that rotates does not sync the
// directory itself; the next sync does, before it returns. A power loss
// right after a sync keeps every synced entry, those of segments created
// since the previous sync included.
TEST(WalBackgroundSync, ASyncMakesTheNamesOfSegmentsCreatedSinceDurable) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "wal";
  std::filesystem::create_directories(dir);
  const PartitionKey key{"acme", MemoryScope::User};
  WalOptions options;
  options.rotation_bytes = 8 * 1024;
  options.background_sync_bytes = 2 * 1024;
  test::FaultFs disk(tmp.path());
  std::uint64_t n = 0;
  {
    ScopedFileSystem installed(disk);
    auto part = WalPartition::open(dir, key, std::nullopt, options);
    ASSERT_TRUE(part.has_value()) << part.error().message();
    (*part)->set_sync_request(options.background_sync_bytes, [] {});
    // Three rotations, no sync request served: only sync() below.
    while ((*part)->active_segment() < 3) {
      ASSERT_TRUE((*part)->append(entry("acme", n++)).has_value());
    }
    ASSERT_TRUE((*part)->append(entry("acme", n++)).has_value());
    ASSERT_TRUE((*part)->sync().has_value());
    disk.cut_power();
  }
  disk.power_loss();
  auto part = WalPartition::open(dir, key, std::nullopt, options);
  ASSERT_TRUE(part.has_value()) << part.error().message();
  auto all = (*part)->read_all();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), n);
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ((*all)[i].timestamp.wall_ms, W + i);
}

// Whatever the log-sync thread did (syncs never served, served after every
// append, now and then), the append that finds the segment full seals it
// before its own frame goes to the next one, and a power loss right after
// that rotation keeps every sealed segment whole: only the newest one may
// end torn, the opening reports no damage, every entry of a sealed segment
// replays, and no segment outgrew the rotation size by more than a frame.
TEST(WalBackgroundSync, SealedSegmentsAreDurableBeforeTheNextGetsAFrame) {
  constexpr std::uint64_t kRotation = 16 * 1024, kStep = 2 * 1024, kLargestFrame = 2048;
  struct Case {
    const char* name;
    int serve_every;  // serve the sync requests after every n-th append; 0: never
  };
  for (const Case& c : {Case{"syncs never served", 0}, Case{"synced after every append", 1},
                        Case{"synced now and then", 7}}) {
    SCOPED_TRACE(c.name);
    FaultyLogDir log;
    const std::filesystem::path& dir = log.dir;
    test::FaultFs& disk = log.disk;
    const PartitionKey key{"acme", MemoryScope::User};
    std::uint64_t n = 0;
    std::map<std::uint64_t, std::uint64_t> sealed_size;  // segment -> bytes at its seal
    std::map<std::uint64_t, std::uint64_t> entries_in;   // segment -> entries
    {
      ScopedFileSystem installed(disk);
      auto part = open_self_served(dir, key, kRotation, kStep);
      ASSERT_TRUE(part.has_value()) << part.error().message();
      // The first segment's name durable; those of the next ones are made
      // durable only by the syncs served below.
      ASSERT_TRUE((*part)->sync().has_value());
      while ((*part)->active_segment() < 4) {
        const std::uint64_t seg = (*part)->active_segment();
        const std::uint64_t before = (*part)->segment_bytes();
        ASSERT_TRUE((*part)->append(entry("acme", n++)).has_value());
        if ((*part)->active_segment() != seg) {
          sealed_size[seg] = before;
          // The append that sealed went to the new segment, and nothing else.
          EXPECT_EQ((*part)->active_segment(), seg + 1);
          EXPECT_LT((*part)->segment_bytes(), kLargestFrame);
        }
        ++entries_in[(*part)->active_segment()];
        if (c.serve_every != 0 && n % c.serve_every == 0) {
          ASSERT_TRUE((*part)->sync_if_due().has_value());
        }
      }
      disk.cut_power();  // right after the rotation: the new segment unsynced
    }
    ASSERT_EQ(sealed_size.size(), 4u);
    for (const auto& [seg, size] : sealed_size) {
      EXPECT_GE(size, kRotation) << "segment " << seg;
      EXPECT_LT(size, kRotation + kLargestFrame) << "segment " << seg;
    }
    disk.power_loss();
    auto part = open_self_served(dir, key, kRotation, kStep);
    ASSERT_TRUE(part.has_value()) << part.error().message();
    auto listed = WalPartition::list_segments(dir, key, false);
    ASSERT_TRUE(listed.has_value());
    ASSERT_FALSE(listed->empty());
    std::uint64_t sealed_entries = 0;
    for (std::size_t i = 0; i < listed->size(); ++i) {
      const std::uint64_t seg = (*listed)[i];
      ASSERT_EQ(seg, i) << "segments survive as a run from the first";
      if (sealed_size.count(seg) == 0) continue;
      // A sealed segment that survived holds all it held at its seal.
      EXPECT_EQ(std::filesystem::file_size(dir / WalPartition::segment_file_name(key, seg)),
                sealed_size[seg]);
      sealed_entries += entries_in[seg];
    }
    for (const WalSegmentIssue& issue : (*part)->issues_at_open()) {
      EXPECT_EQ(issue.segment, listed->back()) << "only the newest segment may be torn";
    }
    auto all = (*part)->read_all();
    ASSERT_TRUE(all.has_value()) << all.error().message();
    EXPECT_GE(all->size(), sealed_entries);
    for (std::uint64_t i = 0; i < all->size(); ++i) EXPECT_EQ((*all)[i].timestamp.wall_ms, W + i);
  }
}

// A failed fsync of a full segment, whether the log-sync thread's or the
// seal's own, fails the partition: the append that would seal reports
// it, no next segment is started, later appends keep failing, and
// everything acknowledged before replays after reopening.
TEST(WalBackgroundSync, AFailedSyncAroundTheSealFailsThePartition) {
  constexpr std::uint64_t kRotation = 16 * 1024, kStep = 2 * 1024;
  struct Case {
    const char* name;
    bool background_sync_fails;  // else the seal's own fdatasync fails
  };
  for (const Case& c : {Case{"the background sync fails", true},
                        Case{"the seal's fdatasync fails", false}}) {
    SCOPED_TRACE(c.name);
    FaultyLogDir log;
    const std::filesystem::path& dir = log.dir;
    test::FaultFs& disk = log.disk;
    const PartitionKey key{"acme", MemoryScope::User};
    std::uint64_t acknowledged = 0;
    {
      ScopedFileSystem installed(disk);
      auto part = open_self_served(dir, key, kRotation, kStep);
      ASSERT_TRUE(part.has_value()) << part.error().message();
      bool synced_midway = false;
      while ((*part)->segment_bytes() < kRotation) {
        ASSERT_TRUE((*part)->append(entry("acme", acknowledged++)).has_value());
        if (!c.background_sync_fails && !synced_midway &&
            (*part)->segment_bytes() >= kRotation / 2) {
          // The background sync works; what is appended after it is left
          // for the seal's own fdatasync (a seal with nothing unsynced has
          // nothing to sync).
          ASSERT_TRUE((*part)->sync().has_value());
          synced_midway = true;
        }
      }
      if (c.background_sync_fails) {
        disk.fail(test::FaultFs::Op::Sync, ".wal", EIO);
        EXPECT_FALSE((*part)->sync_if_due().has_value());
      } else {
        disk.fail(test::FaultFs::Op::Sync, ".wal", EIO);
      }
      // The failed fsync may have dropped pages it could not write, and a
      // later one reports success for them: no append may seal now.
      for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE((*part)->append(entry("acme", acknowledged + i)).has_value());
      }
      EXPECT_EQ(disk.injected(), 1);
      ASSERT_TRUE((*part)->failure().has_value());
      EXPECT_NE((*part)->failure()->find("fsync"), std::string::npos) << *(*part)->failure();
      EXPECT_EQ((*part)->active_segment(), 0u);
      EXPECT_FALSE((*part)->sync().has_value());
    }
    auto listed = WalPartition::list_segments(dir, key, false);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, std::vector<std::uint64_t>{0});
    auto part = open_self_served(dir, key, kRotation, kStep);
    ASSERT_TRUE(part.has_value()) << part.error().message();
    auto all = (*part)->read_all();
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), acknowledged);
  }
}

}  // namespace
}  // namespace halvane
