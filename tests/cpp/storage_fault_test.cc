// Failing disks: EIO and ENOSPC injected through the file-system seam into a
// log append, a table write, the manifest, the checkpoint, a snapshot, an
// fsync and a rename. The call reports an error; nothing acknowledged (and
// synced) is lost; the store either keeps working or refuses writes with a
// clear error; after a power loss a reopen is consistent.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/checkpoint.h"
#include "support/engine_fixture.h"
#include "support/fault_fs.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::FaultFs;

// The call that meets the fault. A snapshot is derived data: a drain that
// cannot save one succeeds and records in checkpoint.json that it was not
// saved (the snapshot is then rebuilt, never trusted).
enum class Call { Write, Sync, Drain, DrainSnapshotUnsaved };
enum class After { KeepsWorking, RefusesWrites };

struct Case {
  const char* name;
  FaultFs::Op op;
  const char* path_part;
  int err;
  Call call;  // the call that meets the fault and must report it
  After after;
};

EventId must_write(StorageEngine& e, const std::string& text) {
  auto id = e.write_auto(testing::make_record("acme", testing::note(text)));
  EXPECT_TRUE(id) << id.error().message();
  return id ? *id : EventId{};
}

TEST(FailingDisk, EachInjectedErrorIsReportedAndLosesNothingAcknowledged) {
  const Case cases[] = {
      {"log append EIO", FaultFs::Op::Write, ".wal", EIO, Call::Write, After::KeepsWorking},
      {"log append ENOSPC, half written", FaultFs::Op::Write, ".wal", ENOSPC, Call::Write,
       After::KeepsWorking},
      {"log fsync EIO", FaultFs::Op::Sync, ".wal", EIO, Call::Sync, After::RefusesWrites},
      {"table write ENOSPC", FaultFs::Op::Write, ".sst", ENOSPC, Call::Drain, After::KeepsWorking},
      {"table fsync EIO", FaultFs::Op::Sync, ".sst", EIO, Call::Drain, After::KeepsWorking},
      {"manifest write EIO", FaultFs::Op::Write, "manifest.json", EIO, Call::Drain, After::KeepsWorking},
      {"manifest rename EIO", FaultFs::Op::Rename, "manifest.json", EIO, Call::Drain, After::KeepsWorking},
      {"table directory sync EIO", FaultFs::Op::SyncDir, "sstables", EIO, Call::Drain, After::KeepsWorking},
      {"checkpoint write ENOSPC", FaultFs::Op::Write, "checkpoint", ENOSPC, Call::Drain, After::KeepsWorking},
      {"causal snapshot write EIO", FaultFs::Op::Write, "dag.", EIO, Call::DrainSnapshotUnsaved,
       After::KeepsWorking},
      {"watermark rename EIO", FaultFs::Op::Rename, "hlc.json", EIO, Call::Sync, After::KeepsWorking},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultyDisk faulty;
    const fs::path& dir = faulty.dir;
    FaultFs& disk = faulty.disk;
    std::vector<EventId> durable;  // acknowledged and covered by a sync
    std::optional<EventId> refused;
    {
      auto engine = testing::open_test_engine(dir);
      ASSERT_NE(engine, nullptr);
      for (int i = 0; i < 20; ++i) durable.push_back(must_write(*engine, "before " + std::to_string(i)));
      ASSERT_TRUE(engine->sync());

      // A flush that fails is retried by the same drain, so the faults of
      // a drain last until cleared; the others strike once.
      disk.fail(c.op, c.path_part, c.err, c.call == Call::Write || c.call == Call::Sync ? 1 : -1);
      switch (c.call) {
        case Call::Write: {
          CausalRecord r = testing::make_record("acme", testing::note("meets the fault"));
          refused = r.event_id;
          auto res = engine->write_auto(std::move(r));
          ASSERT_FALSE(res);
          EXPECT_FALSE(res.error().message().empty());
          break;
        }
        case Call::Sync: {
          // A sync fsyncs only what was appended since the last one.
          (void)must_write(*engine, "the sync has to cover this");
          auto res = engine->sync();
          ASSERT_FALSE(res);
          EXPECT_NE(res.error().message().find("os error " + std::to_string(c.err)), std::string::npos)
              << res.error().message();
          break;
        }
        case Call::Drain: {
          auto res = engine->drain();
          ASSERT_FALSE(res);
          EXPECT_FALSE(res.error().message().empty());
          break;
        }
        case Call::DrainSnapshotUnsaved: {
          ASSERT_TRUE(engine->drain());
          auto cp = checkpoint::load_manifest(dir);
          ASSERT_TRUE(cp && *cp);
          EXPECT_FALSE((*cp)->dag_saved);
          break;
        }
      }
      EXPECT_GE(disk.injected(), 1);
      disk.clear_faults();

      // Then: the store keeps working, or refuses writes with a clear error.
      CausalRecord next = testing::make_record("acme", testing::note("after the fault"));
      const EventId next_id = next.event_id;
      auto wrote = engine->write_auto(std::move(next));
      if (c.after == After::KeepsWorking) {
        ASSERT_TRUE(wrote) << wrote.error().message();
        ASSERT_TRUE(engine->sync());
        ASSERT_TRUE(engine->drain());
        durable.push_back(next_id);
      } else {
        ASSERT_FALSE(wrote);
        EXPECT_NE(wrote.error().message().find("refuses writes"), std::string::npos)
            << wrote.error().message();
        EXPECT_FALSE(engine->sync());
        refused = next_id;
      }
      for (const EventId& id : durable) EXPECT_TRUE(engine->get(id));
      disk.cut_power();
    }
    disk.power_loss();

    // A reopen is consistent: everything durable is there, nothing refused
    // came back, and the store takes writes again.
    auto engine = testing::open_test_engine(dir);
    ASSERT_NE(engine, nullptr);
    for (const EventId& id : durable) EXPECT_TRUE(engine->get(id)) << id.to_string();
    if (refused) {
      EXPECT_FALSE(engine->get(*refused));
    }
    const EventId later = must_write(*engine, "after the reopen");
    ASSERT_TRUE(engine->drain());
    EXPECT_TRUE(engine->get(later));
  }
}

// The counts after a flush, a compaction or a drain that failed part-way:
// three level-0 tables and a few records in memory, then a drain on a disk
// that fails at one step. Each record is counted once, in a table or in a
// memtable, right after the failure, after the next drain and after a
// reopen; none is lost.
TEST(FailingDisk, CountsStayTrueAfterAFailedFlushCompactionOrDrain) {
  struct CountCase {
    const char* name;
    FaultFs::Op op;
    const char* path_part;
    int err;
    int count;  // -1: until cleared
    int skip;   // matching calls let through first
    bool drain_fails;
  };
  const CountCase cases[] = {
      {"table write ENOSPC", FaultFs::Op::Write, ".sst", ENOSPC, -1, 0, true},
      {"table fsync EIO", FaultFs::Op::Sync, ".sst", EIO, -1, 0, true},
      {"manifest write ENOSPC", FaultFs::Op::Write, "manifest.json", ENOSPC, -1, 0, true},
      {"manifest rename EIO", FaultFs::Op::Rename, "manifest.json", EIO, -1, 0, true},
      {"flush's manifest rename EIO once", FaultFs::Op::Rename, "manifest.json", EIO, 1, 0, false},
      {"table directory sync EIO", FaultFs::Op::SyncDir, "sstables", EIO, -1, 0, true},
      // The fourth level-0 table starts a compaction, whose errors the
      // drain does not report.
      {"compaction's table write ENOSPC", FaultFs::Op::Write, "L1-", ENOSPC, -1, 0, false},
      {"compaction's manifest rename EIO", FaultFs::Op::Rename, "manifest.json", EIO, 1, 1, false},
      {"checkpoint write ENOSPC", FaultFs::Op::Write, "checkpoint", ENOSPC, -1, 0, true},
  };
  constexpr std::uint64_t kPerTable = 30;
  constexpr std::uint64_t kUnflushed = 5;
  constexpr std::uint64_t kRecords = 3 * kPerTable + kUnflushed;
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultyDisk faulty;
    FaultFs& disk = faulty.disk;
    std::vector<EventId> ids;
    auto counts_are_true = [&](StorageEngine& e, const char* when) {
      SCOPED_TRACE(when);
      EXPECT_EQ(e.total_records(), kRecords);
      EXPECT_EQ(e.total_memory_records() + e.sstable_record_count(), kRecords);
      for (const EventId& id : ids) EXPECT_TRUE(e.get(id)) << id.to_string();
    };
    {
      auto engine = testing::open_test_engine(faulty.dir);
      ASSERT_NE(engine, nullptr);
      for (int t = 0; t < 3; ++t) {
        for (std::uint64_t i = 0; i < kPerTable; ++i) {
          ids.push_back(must_write(*engine, "table " + std::to_string(t) + " " + std::to_string(i)));
        }
        ASSERT_TRUE(engine->drain());
      }
      ASSERT_EQ(engine->sstable_count(), 3u);
      for (std::uint64_t i = 0; i < kUnflushed; ++i) {
        ids.push_back(must_write(*engine, "unflushed " + std::to_string(i)));
      }
      ASSERT_EQ(engine->total_records(), kRecords);

      disk.fail(c.op, c.path_part, c.err, c.count, c.skip);
      auto drained = engine->drain();
      EXPECT_GE(disk.injected(), 1);
      EXPECT_EQ(drained.has_value(), !c.drain_fails)
          << (drained ? "drained" : drained.error().message());
      counts_are_true(*engine, "after the failure");
      disk.clear_faults();
      counts_are_true(*engine, "with room again");
      ASSERT_TRUE(engine->drain());
      counts_are_true(*engine, "after the next drain");
    }
    auto engine = testing::open_test_engine(faulty.dir);
    ASSERT_NE(engine, nullptr);
    counts_are_true(*engine, "after a reopen");
  }
}

}  // namespace
}  // namespace halvane
