// Durability: rotation, flush, compaction, log collection, recovery from the
// log and the snapshots, drain and checkpoint.json.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "causal/snapshot.h"
#include "sstable/writer.h"
#include "engine/checkpoint.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;

namespace fs = std::filesystem;

// Wraps the text in an object whose only key is "text", for the recovery tests that need a payload
// built apart from the fixture's `note`.
JsonValue text_payload(const std::string& t) {
  JsonObject o;
  o.insert_or_assign("text", JsonValue(t));
  return JsonValue(std::move(o));
}

// Lists the table files really on disk, to compare with what the manifest says. The name filter
// matters because manifest.json lives in the same directory. The names are sorted because
// directory iteration has no defined order.
std::vector<std::string> table_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir / "sstables")) {
    const std::string n = e.path().filename().string();
    if (is_sst_file_name(n)) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FlushTest : public EngineTest {
 protected:
  // Writes one record and flushes it into its own level-0 file.
  EventId write_and_flush(const std::string& text) {
    const EventId id = write_note("acme", text);
    // `true` forces the rotation however small the memtable is. The tests look at the manifest
    // right after this call, so they count on the flush being finished when it returns. A fourth
    // such call in a fresh directory also sets off the compaction of level 0 into level 1.
    engine->rotate_memtable(true);
    return id;
  }
};

// Rotation has two reasons to do nothing: an empty memtable, even when forced, and an unforced
// call on a memtable with room left. In both cases no counter moves and no file appears.
TEST_F(FlushTest, RotationLeavesSmallAndEmptyMemtablesAlone) {
  engine->rotate_memtable(true);  // empty: nothing frozen
  write_note("acme", "x");
  engine->rotate_memtable(false);  // far below capacity
  EXPECT_EQ(engine->stats().rotations_total.get(), 0u);
  EXPECT_EQ(engine->sstable_count(), 0u);
  // Having nothing frozen is a success holding false, not an error, so the result is checked on
  // both layers.
  auto flushed = engine->flush_oldest_frozen_memtable();
  ASSERT_TRUE(flushed.has_value());
  EXPECT_FALSE(*flushed);
}

// Ten payloads of 300 characters come to 3000 bytes of text alone, past the 2000-byte capacity, so
// at least one write must rotate without any explicit call.
TEST_F(FlushTest, FullMemtableRotatesOnTheWrite) {
  config.memtable_size_bytes = 2000;
  open();
  for (int i = 0; i < 10; ++i) write_note("acme", std::string(300, 'a'));
  EXPECT_GE(engine->stats().rotations_threshold.get(), 1u);
  // Read without waiting for a background thread: a rotation caused by a full memtable must have
  // been flushed by the time its write returns. The scan then has to join the table files with
  // what is still in memory.
  EXPECT_EQ(engine->stats().sstable_flushes.get(), engine->stats().rotations_total.get());
  EXPECT_EQ(engine->scan("acme", std::nullopt, std::nullopt, 100).size(), 10u);
}

TEST_F(FlushTest, OlderUncommittedMemtableBlocksFlushesUntilItsCommit) {
  const TxnId txn = engine->begin_txn();
  CausalRecord pending = make_record("acme", note("pending"));
  // A write under an open transaction stores the record with the uncommitted commit timestamp, and
  // that is what holds the flush back below.
  ASSERT_TRUE(engine->write(txn, pending).has_value());
  engine->rotate_memtable(true);  // frozen with an uncommitted record
  write_note("acme", "younger");
  engine->rotate_memtable(true);
  // Both memtables are frozen, since the second rotation could not flush past the first. The
  // younger one holds only committed data, yet it has to wait: flushes go strictly from oldest to
  // youngest.
  ASSERT_EQ(engine->frozen_snapshot().size(), 2u);
  EXPECT_FALSE(*engine->flush_oldest_frozen_memtable());
  EXPECT_EQ(engine->sstable_count(), 0u);

  // The commit finds the record in its frozen memtable.
  ASSERT_TRUE(engine->commit_txn(txn).has_value());
  EXPECT_NE(engine->get(pending.event_id)->commit_ts, UNCOMMITTED_COMMIT_TS);
  // The commit unblocks the queue. The first call flushes the older memtable, shown by the table
  // summary containing the pending record, the second flushes the younger one, and the third finds
  // nothing left and returns false.
  EXPECT_TRUE(*engine->flush_oldest_frozen_memtable());
  auto l0 = engine->manifest().l0();
  ASSERT_EQ(l0.size(), 1u);
  EXPECT_TRUE(l0[0].summary->contains_event(pending.event_id));
  EXPECT_TRUE(*engine->flush_oldest_frozen_memtable());
  EXPECT_FALSE(*engine->flush_oldest_frozen_memtable());
  EXPECT_EQ(engine->sstable_count(), 2u);
}

// Flushes and compactions draw from one counter. The three flushes take 0, 1 and 2, the two bare
// allocations take 3 and 4, the fourth flush takes 5, and the compaction it sets off takes 6,
// which is the number in the level-1 file name.
TEST_F(FlushTest, SequenceNumbersAreSharedByBothLevels) {
  for (int i = 0; i < 3; ++i) write_and_flush("r" + std::to_string(i));
  engine->manifest().allocate_seq();
  engine->manifest().allocate_seq();
  ASSERT_EQ(engine->manifest().next_seq(), 5u);
  write_and_flush("fourth");
  EXPECT_TRUE(engine->manifest().l0().empty());
  auto l1 = engine->manifest().l1();
  ASSERT_EQ(l1.size(), 1u);
  EXPECT_EQ(l1[0].filename, "L1-000000000006.sst");
  // The directory must agree with the manifest: the four merged level-0 inputs are deleted from
  // disk, not just dropped from the list.
  EXPECT_EQ(table_files(data_dir()), (std::vector<std::string>{"L1-000000000006.sst"}));
  EXPECT_EQ(engine->sstable_record_count(), 4u);
  EXPECT_EQ(engine->scan("acme", std::nullopt, std::nullopt, 10).size(), 4u);
}

TEST_F(FlushTest, ColumnarLayoutIsChosenAtEveryFlush) {
  ::setenv("ORVI_SSTABLE_FORMAT", "PaX", 1);
  // The variable is set after the engine was opened and still takes effect, so the format is read
  // at flush time. The mixed-case value also shows that the match ignores case.
  const EventId id = write_and_flush("columnar");
  ::unsetenv("ORVI_SSTABLE_FORMAT");
  auto reader = engine->load_sstable_reader(engine->manifest().l0()[0]);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->version(), 2u);
  write_and_flush("row");
  // Index 0 now names the second file, because level 0 is listed newest first. With the variable
  // unset the layout falls back to version 1, while the version 2 file stays beside it, so one
  // store can hold both layouts.
  EXPECT_EQ(engine->load_sstable_reader(engine->manifest().l0()[0])->version(), 1u);
  reopen();
  EXPECT_TRUE(engine->get(id).has_value());
}

// Compaction's wall clock, settable by the test.
struct FakeWall {
  // The closure from `fn` keeps its own reference to the counter. `options` can therefore hold the
  // clock longer than the FakeWall lives, as happens when the loop below declares a new one each
  // round. The value is atomic so a compaction may read it while the test stores to it.
  std::shared_ptr<std::atomic<std::uint64_t>> ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::function<std::uint64_t()> fn() const {
    auto p = ms;
    return [p] { return p->load(); };
  }
};

// Retention is one day, 86,400,000 ms, counted from the deletion time. A tombstone of exactly that
// age is dropped by compaction, and one a millisecond younger is kept. Each round makes four
// level-0 files: the live copy, the tombstoned copy, the filler and the fourth.
TEST_F(FlushTest, TombstoneRetentionBoundary) {
  for (std::uint64_t age : {86'400'000ull, 86'399'999ull}) {
    SCOPED_TRACE(age);
    FakeWall wall;
    options.compaction_wall_clock = wall.fn();
    open();
    const EventId x = write_and_flush("x");  // a live copy in level 0
    auto t = engine->soft_delete(x);
    ASSERT_TRUE(t.has_value());
    engine->rotate_memtable(true);  // the tombstoned copy in level 0
    write_and_flush("filler");
    // The clock has to be set before the fourth flush, because that flush runs the compaction that
    // compares the tombstone's age with it.
    wall.ms->store(t->wall_ms + age);
    write_and_flush("fourth");  // compaction
    ASSERT_EQ(engine->manifest().l1().size(), 1u);
    auto got = engine->get(x);
    if (age == 86'400'000ull) {
      // The whole event is gone, not only its tombstone: the live copy in the older file must not
      // come back once the newer marked copy is dropped.
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->deleted_at, *t);
    }
    // The filler and the fourth record. The deleted one is absent from scans whether its tombstone
    // was kept or dropped.
    EXPECT_EQ(engine->scan("acme", std::nullopt, std::nullopt, 10).size(), 2u);
    // The engine is closed before its directory is removed, so the next round opens an empty store
    // with a new clock.
    engine.reset();
    fs::remove_all(data_dir());
  }
}

// The first four flushes put the live x into a level-1 file. The tombstone and three more flushes
// form the second compaction, which merges level 0 only. Dropping the tombstone there, though it
// is ten days old, would bring the live copy in level 1 back to life.
TEST_F(FlushTest, OldTombstoneStaysWhileAnOlderCopyIsInLevelOne) {
  FakeWall wall;
  options.compaction_wall_clock = wall.fn();
  open();
  const EventId x = write_and_flush("x");
  for (int i = 0; i < 3; ++i) write_and_flush("f" + std::to_string(i));
  ASSERT_EQ(engine->manifest().l1().size(), 1u);  // x lives in level 1
  auto t = engine->soft_delete(x);
  ASSERT_TRUE(t.has_value());
  engine->rotate_memtable(true);
  wall.ms->store(t->wall_ms + 10 * 86'400'000ull);
  for (int i = 0; i < 3; ++i) write_and_flush("g" + std::to_string(i));
  // Two files show that the second compaction did not take in the first one's output, so the older
  // copy of x is still on disk.
  ASSERT_EQ(engine->manifest().l1().size(), 2u);
  auto got = engine->get(x);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->deleted_at.has_value());
  // `get` returns the record with its deletion mark, while `get_scoped` treats a deleted record as
  // absent. Both views are needed to tell a kept tombstone from a lost record.
  EXPECT_FALSE(engine->get_scoped(x, "acme").has_value());
  reopen();
  EXPECT_TRUE(engine->get(x)->deleted_at.has_value());
  for (const auto& r : engine->scan("acme", std::nullopt, std::nullopt, 100)) EXPECT_NE(r.event_id, x);
}

// The hook runs inside the flush, after the records were copied and before the memtable goes away.
// A mark set in that gap is missing from the table being written, so it has to survive somewhere
// else until a later flush stores it.
TEST_F(FlushTest, MarkThatMeetsAFlushInProgressIsKept) {
  const EventId x = write_note("acme", "x");
  const EventId y = write_note("acme", "y");
  const EventId successor = write_note("acme", "y2");
  bool fired = false;
  options.after_flush_copy_hook = [&] {
    // Every later flush calls the hook too, the one in `drain` included, so the marks are set only
    // the first time.
    if (fired) return;
    fired = true;
    ASSERT_TRUE(engine->soft_delete(x).has_value());
    ASSERT_TRUE(engine->supersede(y, successor).has_value());
  };
  // Options are read at open: reopen with the hook (the records come back
  // from the log).
  open();
  engine->rotate_memtable(true);  // the flush copies, then the marks land
  ASSERT_TRUE(fired);
  EXPECT_TRUE(engine->get(x)->deleted_at.has_value());
  EXPECT_EQ(engine->get(y)->superseded_by, successor);
  ASSERT_TRUE(engine->drain().has_value());  // the marked copies reach a table
  // Cleared before the store is opened again, so the last checks read what is on disk without the
  // hook taking part.
  options.after_flush_copy_hook = nullptr;
  open();
  EXPECT_TRUE(engine->get(x)->deleted_at.has_value());
  EXPECT_EQ(engine->get(y)->superseded_by, successor);
  EXPECT_FALSE(engine->get_scoped(x, "acme").has_value());
}

TEST_F(FlushTest, SlowWriteIsNeverPassedByTheHighWaterMark) {
  // A write stamped before a rotation must not land in a younger memtable
  // than records stamped after it.
  std::mutex mu;
  // A two-way handshake: `stamped` tells the test that the slow write has its timestamp, and
  // `release` lets that write go on to be stored.
  std::condition_variable cv;
  bool stamped = false, release = false;
  options.after_stamp_hook = [&](const CausalRecord& r) {
    // Other tenants pass straight through. Without this the fast write below would also block and
    // the test would hang.
    if (r.tenant_id.value != "slow") return;
    std::unique_lock lock(mu);
    stamped = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  open();
  EventId slow_id;
  std::thread slow([&] {
    auto id = engine->write_auto(make_record("slow", note("slow")));
    ASSERT_TRUE(id.has_value());
    slow_id = *id;
  });
  {
    std::unique_lock lock(mu);
    // The fast write may start only once the slow one is stamped, otherwise its timestamp might
    // not be the later of the two.
    cv.wait(lock, [&] { return stamped; });
  }
  const EventId fast = write_note("fast", "fast");  // stamped later, stored first
  std::thread rotator([&] { engine->rotate_memtable(true); });
  // Gives the rotator time to run into the write still in progress. The checks below hold for
  // either order, so the sleep makes the interesting interleaving likely but correctness does not
  // depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  slow.join();
  rotator.join();
  // Whatever the order, the mark is never above a record outside the tables.
  const HybridTimestamp mark = engine->manifest().flushed_high_water_mark();
  for (const EventId& id : {slow_id, fast}) {
    auto r = engine->get(id);
    ASSERT_TRUE(r.has_value());
    const bool in_table = engine->sstable_get(id).has_value();
    // Recovery replays only log entries above the mark. A record at or below the mark and in no
    // table would be lost at the next open, so each record must satisfy one side of this
    // condition.
    EXPECT_TRUE(in_table || r->write_ts > mark);
  }
  options.after_stamp_hook = nullptr;
  reopen();  // no drain: what is not in a table comes from the log
  EXPECT_TRUE(engine->get(slow_id).has_value());
  EXPECT_TRUE(engine->get(fast).has_value());
}

// A limit of one byte would rotate on every write if all log bytes counted. Forty tenants give
// forty partitions with one small entry each, still in their active segments, which a flush cannot
// free, so nothing rotates.
TEST_F(FlushTest, LogRotationCountsOnlyCollectableBytes) {
  config.wal_rotation_bytes = 1;
  open();
  for (int t = 0; t < 40; ++t) write_note("tenant" + std::to_string(t), "x");
  EXPECT_EQ(engine->stats().rotations_total.get(), 0u);
  EXPECT_EQ(engine->sstable_count(), 0u);
  EXPECT_EQ(engine->wal_partition_count(), 40u);

  // Sealed segments are what a flush can free: they do trigger it, and the
  // log is collected afterwards.
  config.wal_rotation_bytes = 20'000;
  // Small segments make sealing frequent. The text of sixty writes is 12,000 bytes, below the
  // 20,000 limit, so it takes what each log entry adds around the text to reach it.
  options.wal_segment_bytes = 4'000;
  open();
  for (int i = 0; i < 60; ++i) write_note("acme", std::string(200, 'x'));
  // Log-driven rotations are flushed by the flusher thread.
  engine->wait_for_background_flush();
  EXPECT_GE(engine->stats().rotations_pressure.get(), 1u);
  EXPECT_GE(engine->sstable_count(), 1u);
  // After the flush the sealed segments it covered are deleted, which brings the count back under
  // the limit. If it stayed above, log pressure would ask for a rotation again and again.
  EXPECT_LT(engine->wal().collectable_bytes(), 20'000u);
}

TEST_F(FlushTest, ReaderCacheIsBounded) {
  // The bound set by the engine's options, or by the environment at open.
  for (const bool from_env : {false, true}) {
    SCOPED_TRACE(from_env ? "HALVANE_READER_CACHE_MB=0" : "reader_cache_bytes = 1");
    if (from_env) {
      // Puts the default bound back after the first round, so the second one measures the
      // environment variable and not the one-byte setting.
      options.reader_cache_bytes = EngineOptions{}.reader_cache_bytes;
      ::setenv(std::string(kReaderCacheEnv).c_str(), "0", 1);
    } else {
      options.reader_cache_bytes = 1;
    }
    engine.reset();
    fs::remove_all(data_dir());
    open();
    ::unsetenv(std::string(kReaderCacheEnv).c_str());
    std::vector<EventId> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(write_and_flush("r" + std::to_string(i)));
    for (const EventId& id : ids) ASSERT_TRUE(engine->get(id).has_value());
    // Even a budget smaller than any reader leaves the last used one cached, so the count is one
    // and not zero. Three files were opened by the lookups, so two readers were evicted.
    EXPECT_EQ(engine->reader_cache_entries(), 1u);
    // A scan needs all three tables although the cache holds one, so evicted readers must be
    // opened again on demand.
    EXPECT_EQ(engine->scan("acme", std::nullopt, std::nullopt, 10).size(), 3u);
  }
}

// ---------------------------------------------------------------------------
// Recovery

class RecoveryTest : public EngineTest {
 protected:
  // Writes log entries and a manifest with the given mark into a directory
  // no engine holds.
  void craft(const std::vector<WalEntry>& entries, HybridTimestamp mark) {
    // The running engine must let go of the log and the directory before they are replaced.
    engine.reset();
    fs::remove_all(data_dir());
    fs::create_directories(data_dir() / "sstables");
    ManifestBody body;
    body.flushed_high_water_mark = mark;
    // The stream is a temporary, so the manifest is flushed and closed at the end of this
    // statement, before an engine can read it.
    std::ofstream(data_dir() / "sstables" / "manifest.json") << Manifest::to_json(body);
    auto wal = WalManager::open(data_dir() / "wal", std::nullopt);
    ASSERT_TRUE(wal.has_value());
    // Entries are appended in the order given, whatever their timestamps, which lets tests log
    // them out of order. `append` consumes its argument, hence the copy. The log closes when this
    // helper returns, and only then may the test open an engine.
    for (const WalEntry& e : entries) ASSERT_TRUE((*wal)->append(WalEntry(e)).has_value());
  }

  // The entry carries the record's own timestamp, tenant and scope. Replay compares that timestamp
  // with the mark, and tenant and scope decide the partition.
  static WalEntry insert_entry(const CausalRecord& r) {
    WalEntry e;
    e.timestamp = r.timestamp;
    e.event_id = r.event_id;
    e.tenant_id = r.tenant_id;
    e.scope = r.scope;
    e.operation = WalOperation::Insert;
    e.data = r.to_json();
    return e;
  }

  static CausalRecord at(const std::string& tenant, HybridTimestamp ts,
                         MemoryScope scope = MemoryScope::User) {
    CausalRecord r = make_record(tenant, note("r"), scope);
    // Both times are set together, so the log entry and the stored record agree on where the
    // record stands relative to the mark.
    r.timestamp = r.write_ts = ts;
    return r;
  }
};

TEST_F(RecoveryTest, ReplaysEntriesAboveTheMarkOnly) {
  // One second in the past, so the entries are not ahead of the clock. `mark.next()` is the
  // smallest step above, which puts the two records on either side of the boundary.
  const HybridTimestamp mark{HybridTimestamp::wall_clock_ms() - 1000, 7};
  CausalRecord at_mark = at("acme", mark);
  CausalRecord above = at("acme", mark.next());
  craft({insert_entry(at_mark), insert_entry(above)}, mark);
  open();
  // An entry exactly at the mark counts as already flushed. No table holds it here, so its absence
  // proves that replay skipped it.
  EXPECT_FALSE(engine->get(at_mark.event_id).has_value());
  auto r = engine->get(above.event_id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->commit_ts, r->write_ts);  // replayed records are committed
  EXPECT_EQ(engine->stats().wal_recovery_records.get(), 1u);
  EXPECT_EQ(engine->scan("acme", std::nullopt, std::nullopt, 10).size(), 1u);
  EXPECT_GT(engine->clock()->now(), above.timestamp);
}

// The insert of x is stamped base+10 and its deletion base+20, but they sit in different
// partitions and the deletion is appended first. Replaying one partition after the other could
// meet the deletion before the record exists, so entries have to be merged by timestamp.
TEST_F(RecoveryTest, PartitionsReplayInTimestampOrder) {
  const std::uint64_t base = HybridTimestamp::wall_clock_ms() - 5000;
  CausalRecord x = at("acme", {base + 10, 0}, MemoryScope::Workspace);
  CausalRecord y = at("beta", {base + 15, 0});
  WalEntry del;  // logged in another partition than the insert it deletes
  del.timestamp = {base + 20, 0};
  del.event_id = x.event_id;
  del.tenant_id = TenantId("acme");
  del.scope = MemoryScope::User;
  del.operation = WalOperation::SoftDelete;
  // The `deleted_at` in the data differs on purpose from the entry's timestamp. The check below
  // expects base+20, so for this entry the timestamp decides.
  del.data = R"({"deleted_at":{"logical":0,"wall_ms":1},"event_id":")" + x.event_id.to_string() +
             "\"}";
  WalEntry bad_supersede = del;
  bad_supersede.operation = WalOperation::Supersede;
  bad_supersede.event_id = y.event_id;
  // The successor id does not parse. Replay leaves y without a link and goes on opening, and the
  // entry is still among the four counted as recovered.
  bad_supersede.data = R"({"event_id":"x","superseded_by":"not-a-uuid"})";
  craft({del, bad_supersede, insert_entry(y), insert_entry(x)}, {});
  open();
  auto rx = engine->get(x.event_id);
  ASSERT_TRUE(rx.has_value());
  EXPECT_EQ(rx->deleted_at, (HybridTimestamp{base + 20, 0}));
  EXPECT_FALSE(engine->get(y.event_id)->superseded_by.has_value());
  EXPECT_EQ(engine->stats().wal_recovery_records.get(), 4u);
}

// The deletion at base+20 is logged before the one at base+10, in another partition. The record
// must end with base+10: a later deletion never moves the time of an earlier one.
TEST_F(RecoveryTest, ReplayKeepsTheEarliestDeletionTime) {
  auto deletion = [](const EventId& id, HybridTimestamp t, MemoryScope scope) {
    WalEntry e;
    e.timestamp = t;
    e.event_id = id;
    e.tenant_id = TenantId("acme");
    e.scope = scope;
    e.operation = WalOperation::SoftDelete;
    e.data = R"({"deleted_at":{"logical":)" + std::to_string(t.logical) + R"(,"wall_ms":)" +
             std::to_string(t.wall_ms) + R"(},"event_id":")" + id.to_string() + "\"}";
    return e;
  };
  // Two deletions of a record held in the log, logged in two partitions,
  // the later one first.
  const std::uint64_t base = HybridTimestamp::wall_clock_ms() - 5000;
  CausalRecord x = at("acme", {base, 0});
  const HybridTimestamp t1{base + 10, 0}, t2{base + 20, 0};
  craft({insert_entry(x), deletion(x.event_id, t2, MemoryScope::User),
         deletion(x.event_id, t1, MemoryScope::Workspace)},
        {});
  open();
  EXPECT_EQ(engine->get(x.event_id)->deleted_at, t1);

  // The first deletion in a table file, a second one only in the log.
  const EventId y = write_note("acme", "y");
  auto first = engine->soft_delete(y);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(engine->drain().has_value());
  // Taken after the drain so that it lies above the mark. A deletion at or below the mark would be
  // skipped, and the test would pass without replaying it.
  const HybridTimestamp later = engine->clock()->now();  // above the flushed mark
  engine.reset();
  {
    auto wal = WalManager::open(data_dir() / "wal", std::nullopt);
    ASSERT_TRUE(wal.has_value());
    ASSERT_TRUE((*wal)->append(deletion(y, later, MemoryScope::User)).has_value());
  }
  open();
  EXPECT_EQ(engine->get(y)->deleted_at, *first);
  // Deleting again returns the first deletion's time instead of stamping a new one, also when that
  // time came from a table.
  EXPECT_EQ(engine->soft_delete(y).value_or(HybridTimestamp{}), *first);
}

// An insert that cannot be decoded would mean a lost record, so opening stops, unlike the
// malformed supersede entry above, which is passed over.
TEST_F(RecoveryTest, UndecodableInsertFailsOpening) {
  WalEntry e;
  e.timestamp = HybridTimestamp::now();
  e.event_id = EventId::generate_v7();
  e.tenant_id = TenantId("acme");
  e.data = "{}";
  craft({e}, {});
  auto opened = StorageEngine::open(testing::test_config(data_dir()));
  ASSERT_FALSE(opened.has_value());
  // `rfind` with position 0 is a prefix test, so the rest of the parser's message is left free.
  EXPECT_EQ(opened.error().message().rfind("Internal error: WAL replay deser error: missing field `event_id`", 0),
            0u)
      << opened.error().message();
}

TEST_F(RecoveryTest, OpeningRefusesBadKeysAndClocks) {
  engine.reset();
  // "abc" fails on its length before its digits are looked at, while "zz" has an even length and
  // fails on the digits. Each kind of bad key has its own message.
  for (const auto& [key, text] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "Internal error: WAL HMAC key: invalid HMAC hex key: odd-length hex string"},
           {"zz", "Internal error: WAL HMAC key: invalid HMAC hex key: invalid digit found in string"},
           {"", "Internal error: WAL HMAC key: HMAC key must not be empty"}}) {
    OrviConfig c = testing::test_config(data_dir());
    c.wal_hmac_key = key;
    auto opened = StorageEngine::open(c);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), text);
  }
  // A saved clock two days ahead is refused rather than adopted, since otherwise new timestamps
  // would continue from that future time.
  std::ofstream(data_dir() / "hlc.json")
      << "{\"wall_ms\": " << HybridTimestamp::wall_clock_ms() + 2 * 86'400'000ull
      << ", \"logical\": 0, \"format_version\": 1}";
  auto opened = StorageEngine::open(testing::test_config(data_dir()));
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().message().find("ahead of system wall clock"), std::string::npos);
}

// The manifest is read while the log opens: a log that cannot be opened is
// still the error reported, ahead of a damaged manifest, which is reported
// once the log opens.
TEST_F(RecoveryTest, DamagedLogIsReportedBeforeADamagedManifest) {
  constexpr const char* kKey = "00112233445566778899aabbccddeeff";
  engine.reset();
  OrviConfig keyed = testing::test_config(data_dir());
  keyed.wal_hmac_key = kKey;
  {
    auto opened = StorageEngine::open(keyed);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // The log needs an entry written under the key, so that reading it without the key has
    // something to fail on.
    ASSERT_TRUE((*opened)->write_auto(make_record("acme", text_payload("kept"))).has_value());
  }
  // JSON cut off after a key. Both kinds of damage now exist at once, and the two opens below
  // differ only in the log key.
  std::ofstream(data_dir() / "sstables" / "manifest.json") << "{\"version\": 1, \"next_seq\": ";
  // Read without its key, the log does not open.
  auto unkeyed = StorageEngine::open(testing::test_config(data_dir()));
  ASSERT_FALSE(unkeyed.has_value());
  EXPECT_TRUE(unkeyed.error().is<OrviError::WalCorruption>()) << unkeyed.error().message();
  // With its key the log opens, and the manifest's damage is reported.
  auto with_key = StorageEngine::open(keyed);
  ASSERT_FALSE(with_key.has_value());
  EXPECT_NE(with_key.error().message().find("parse manifest: "), std::string::npos)
      << with_key.error().message();
}

TEST_F(RecoveryTest, RestartWithoutDrainRebuildsGraphVectorsAndTips) {
  const EventId parent = engine->write_auto(make_record("acme", text_payload("p"))).value();
  CausalRecord child = make_record("acme", text_payload("c"));
  child.caused_by = {parent};
  ASSERT_TRUE(engine->write_auto(child).has_value());
  engine->rotate_memtable(true);  // flushed, no drain: no dag.snap
  ASSERT_EQ(engine->sstable_count(), 1u);
  ASSERT_FALSE(fs::exists(data_dir() / "dag.snap"));
  reopen();
  EXPECT_EQ(engine->dag().effects_of(parent), (std::vector<EventId>{child.event_id}));
  EXPECT_EQ(engine->dag().causes_of(child.event_id), (std::vector<EventId>{parent}));
  std::vector<float> q(384, 0.0f);
  // Both records were flushed and no drain ran, so finding two vectors means the index was rebuilt
  // at opening.
  EXPECT_EQ(engine->vector_index()->search_in_range("acme", q, 10, std::nullopt, 0.0f).size(), 2u);
  // The chain continues from the table records.
  const EventId next = write_note("acme", "next");
  // The tenant's chain tip is also rebuilt. The new record must link to the child, the last one
  // written before the restart, or the consistency check below would find a break.
  EXPECT_EQ(engine->get(next)->prev_chain_hash, engine->get(child.event_id)->chain_hash);
  EXPECT_TRUE(engine->recall_consistency_check(TenantId("acme")).intact);
}

TEST_F(RecoveryTest, DamagedSnapshotsAreSkippedAndRebuiltFromTables) {
  const EventId parent = write_note("acme", "p");
  CausalRecord child = make_record("acme", note("c"));
  child.caused_by = {parent};
  ASSERT_TRUE(engine->write_auto(child).has_value());
  ASSERT_TRUE(engine->drain().has_value());
  ASSERT_TRUE(fs::exists(data_dir() / "dag.snap"));
  reopen();  // snapshot and tables both hold the node: registered once
  EXPECT_EQ(engine->dag().effects_of(parent), (std::vector<EventId>{child.event_id}));

  const auto size = fs::file_size(data_dir() / "dag.snap");
  // Cutting a single byte is enough to make the snapshot invalid. The graph is only derived data,
  // so opening falls back to the tables instead of failing.
  fs::resize_file(data_dir() / "dag.snap", size - 1);
  reopen();
  EXPECT_EQ(engine->dag().effects_of(parent), (std::vector<EventId>{child.event_id}));
  EXPECT_EQ(engine->dag().node_count(), 2u);
}

TEST_F(RecoveryTest, DagSnapshotRestoresLinksOfRecordsNoTableHolds) {
  // A link whose records the tables do not hold (dag.snap only).
  const EventId a = EventId::generate_v7(), b = EventId::generate_v7();
  // Registered in the graph directly, with no record written. Neither the log nor a table knows
  // the link, so it can come back only from the snapshot that `drain` saves.
  engine->dag().register_event(b, {a}, HybridTimestamp::now());
  ASSERT_TRUE(engine->drain().has_value());
  reopen();
  EXPECT_EQ(engine->dag().effects_of(a), (std::vector<EventId>{b}));
}

TEST_F(RecoveryTest, ListedTableThatCannotBeReadFailsOpening) {
  write_note("acme", "x");
  ASSERT_TRUE(engine->drain().has_value());
  const std::string name = engine->manifest().l0()[0].filename;
  engine.reset();
  // The manifest still lists the file, but only its first 30 bytes remain. A snapshot can be
  // rebuilt, a listed table cannot, so opening must fail and name the file.
  fs::resize_file(data_dir() / "sstables" / name, 30);
  auto opened = StorageEngine::open(testing::test_config(data_dir()));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().is<OrviError::SstableError>());
  EXPECT_NE(opened.error().message().find(name), std::string::npos);
}

TEST_F(RecoveryTest, OrphanLevelZeroFilesOfACutShortCompactionAreRemoved) {
  for (int i = 0; i < 4; ++i) {
    write_note("acme", std::to_string(i));
    engine->rotate_memtable(true);
  }
  ASSERT_EQ(engine->manifest().l1().size(), 1u);
  engine.reset();
  // As if the compaction had stopped before deleting a merged file.
  const fs::path stale = data_dir() / "sstables" / "L0-000000000000.sst";
  // Sequence 0 belonged to the first flush, whose file the compaction has merged and removed from
  // the manifest. The content is not a table at all, so opening must delete the unlisted file
  // without reading it as one.
  std::ofstream(stale) << "stale";
  open();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(engine->scan("acme", std::nullopt, std::nullopt, 10).size(), 4u);
}

// ---------------------------------------------------------------------------
// Drain

TEST_F(RecoveryTest, DrainWritesTheCheckpointAndCollectsTheLog) {
  auto first = engine->drain();
  ASSERT_TRUE(first.has_value());
  // With nothing written there is nothing to flush, yet the drain still writes a checkpoint, and
  // its high-water mark stays at zero.
  EXPECT_EQ(first->flushes, 0u);
  auto cp = checkpoint::load_manifest(data_dir());
  // Two layers: the outer result reports whether loading failed, the inner optional whether a
  // checkpoint exists.
  ASSERT_TRUE(cp.has_value() && cp->has_value());
  EXPECT_EQ((*cp)->checkpoint_id, 1u);
  EXPECT_EQ((*cp)->frozen_flushed, 0u);
  EXPECT_EQ((*cp)->hwm_wall_ms, 0u);
  EXPECT_TRUE((*cp)->embedding_cache_saved);
  EXPECT_FALSE((*cp)->hnsw_saved);
  EXPECT_TRUE((*cp)->dag_saved);
  EXPECT_FALSE(fs::exists(data_dir() / "checkpoint.tmp"));

  options.wal_segment_bytes = 2000;
  open();
  for (int i = 0; i < 20; ++i) write_note("acme", std::string(100, 'x'));
  // Taken after the writes, so flushes they may have caused are not credited to the drain.
  const auto flushes_before = engine->stats().sstable_flushes.get();
  auto second = engine->drain();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->flushes, engine->stats().sstable_flushes.get() - flushes_before);
  cp = checkpoint::load_manifest(data_dir());
  EXPECT_EQ((*cp)->checkpoint_id, 2u);
  const HybridTimestamp mark = engine->manifest().flushed_high_water_mark();
  EXPECT_EQ((*cp)->hwm_wall_ms, mark.wall_ms);
  EXPECT_EQ((*cp)->hwm_logical, mark.logical);
  EXPECT_EQ((*cp)->dag_node_count, 20u);
  EXPECT_EQ((*cp)->sstable_seq + 2, engine->manifest().next_seq());
  EXPECT_EQ(engine->wal().collectable_bytes(), 0u);  // sealed segments collected

  // An unreadable checkpoint does not stop a drain. The previous number is lost, so counting
  // starts again at 1 instead of going on to 3.
  std::ofstream(data_dir() / "checkpoint.json") << "not json";
  ASSERT_TRUE(engine->drain().has_value());
  EXPECT_EQ((*checkpoint::load_manifest(data_dir()))->checkpoint_id, 1u);
  reopen();
  // Everything is at or below the flushed mark after a drain, so replay finds no entry to apply
  // and the twenty records come from the tables.
  EXPECT_EQ(engine->stats().wal_recovery_records.get(), 0u);
  EXPECT_EQ(engine->scan("acme", std::nullopt, std::nullopt, 100).size(), 20u);
}

TEST(CheckpointFileTest, RoundTripAndFieldOrder) {
  checkpoint::CheckpointManifest m;
  m.checkpoint_id = 3;
  m.hwm_logical = 65535;
  m.dag_saved = true;
  const std::string text = m.to_json();
  // The first 24 characters cover the brace, the two-space indent and the whole first field, which
  // pins down both the layout and which field comes first.
  EXPECT_EQ(text.substr(0, 24), "{\n  \"checkpoint_id\": 3,\n");
  EXPECT_EQ(text.back(), '}');
  auto back = checkpoint::CheckpointManifest::parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
  // The parser also accepts an array, taking the values by position in field order. The last of
  // the eleven values, 10, lands in `embedding_cache_size`.
  auto arr = checkpoint::CheckpointManifest::parse("[1,2,true,false,true,5,6,7,8,9,10]");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->embedding_cache_size, 10u);
  // Fields have no defaults: leaving one out is an error, and the message names the first one
  // absent.
  auto missing = checkpoint::CheckpointManifest::parse("{\"checkpoint_id\":1}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("missing field `sstable_seq`"), std::string::npos);
}

}  // namespace
}  // namespace halvane
