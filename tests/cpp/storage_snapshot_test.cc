// Named snapshots: id validation, the file format, listing, loading,
// creation and rollback.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "engine/snapshots.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

using testing::EngineTest;
using testing::make_record;
using testing::note;
using testing::TempDir;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

NamedSnapshot snap(const std::string& id, std::uint64_t wall_ms, std::uint16_t logical,
                   const std::string& tenant = "acme") {
  NamedSnapshot s;
  s.snapshot_id = id;
  s.name = "n-" + id;
  s.created_at_wall_ms = wall_ms;
  s.created_at_logical = logical;
  s.tenant_id = tenant;
  s.record_count = 7;
  return s;
}

TEST(SnapshotIdTest, Table) {
  const std::string too_long(257, 'a');
  const std::string longest(256, 'a');
  const char* kLength = "snapshot_id must be 1-256 characters";
  const char* kDots = "invalid snapshot_id";
  const char* kChars =
      "snapshot_id may only contain alphanumeric characters, hyphens, and underscores";
  struct Case {
    std::string id;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"", kLength},          {too_long, kLength}, {".", kDots},     {"..", kDots},
      {"a.b", kChars},        {"a/b", kChars},     {"é", kChars},    {"a b", kChars},
      {"../etc", kChars},     {longest, nullptr},  {"A-z_0", nullptr},
      {new_snapshot_id(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = validate_snapshot_id(c.id);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().kind, SnapshotError::Kind::InvalidInput);
    }
  }
}

TEST(SnapshotFileTest, FormatAndDecoding) {
  NamedSnapshot s = snap("snap-1", 1700000000000, 3);
  EXPECT_EQ(s.to_json(),
            "{\n  \"snapshot_id\": \"snap-1\",\n  \"name\": \"n-snap-1\",\n  \"description\": null,\n"
            "  \"created_at_wall_ms\": 1700000000000,\n  \"created_at_logical\": 3,\n"
            "  \"tenant_id\": \"acme\",\n  \"record_count\": 7\n}");
  s.description = "d \"quoted\" é";
  auto back = NamedSnapshot::parse(s.to_json());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);

  // Keys in any order, unknown keys ignored, description optional.
  auto loose = NamedSnapshot::parse(
      R"({"tenant_id":"t","extra":[1,2],"record_count":1,"name":"x","snapshot_id":"i",)"
      R"("created_at_logical":0,"created_at_wall_ms":5})");
  ASSERT_TRUE(loose.has_value());
  EXPECT_FALSE(loose->description.has_value());
  // The positional form, in field order.
  auto arr = NamedSnapshot::parse(R"(["i","x",null,5,0,"t",1])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->tenant_id, "t");
  EXPECT_EQ(arr->created_at_wall_ms, 5u);
  // Missing and repeated keys fail.
  auto missing = NamedSnapshot::parse(R"({"snapshot_id":"i"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("missing field `name`"), std::string::npos);
  auto twice = NamedSnapshot::parse(
      R"({"snapshot_id":"i","snapshot_id":"j","name":"x","created_at_wall_ms":5,)"
      R"("created_at_logical":0,"tenant_id":"t","record_count":1})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().message.find("duplicate field `snapshot_id`"), std::string::npos);
  EXPECT_FALSE(NamedSnapshot::parse("{}").has_value());
  EXPECT_FALSE(NamedSnapshot::parse(R"(["i","x",null,5,70000,"t",1])").has_value());
}

TEST(SnapshotFileTest, ListingAndLoading) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  auto listed = list_snapshots(dir);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());  // no snapshots directory

  ASSERT_TRUE(save_snapshot(dir, snap("s-low", 100, 5)).has_value());
  ASSERT_TRUE(save_snapshot(dir, snap("s-tie", 100, 1)).has_value());
  ASSERT_TRUE(save_snapshot(dir, snap("s-new", 200, 0)).has_value());
  const fs::path sdir = dir / "snapshots";
  write_file(sdir / "x.tmp", snap("x", 999, 0).to_json());
  write_file(sdir / ".json", snap("hidden", 999, 0).to_json());
  write_file(sdir / "empty.json", "{}");
  write_file(sdir / "broken.json", "{\"snapshot_id\":");
  write_file(sdir / "other-name.json", snap("inside", 150, 0, "zeta").to_json());
  EXPECT_FALSE(fs::exists(sdir / "s-low.tmp"));

  listed = list_snapshots(dir);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const auto& s : *listed) ids.push_back(s.snapshot_id);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], "s-new");
  EXPECT_EQ(ids[1], "inside");  // the name inside the file, whatever the file is called
  // Equal wall times keep the directory's order; the logical part plays no role.
  std::vector<std::string> dir_order;
  for (const auto& e : fs::directory_iterator(sdir)) {
    const std::string n = e.path().filename().string();
    if (n == "s-low.json" || n == "s-tie.json") dir_order.push_back(n.substr(0, n.size() - 5));
  }
  EXPECT_EQ((std::vector<std::string>{ids[2], ids[3]}), dir_order);

  auto loaded = load_snapshot(dir, "s-tie");
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, snap("s-tie", 100, 1));
  auto none = load_snapshot(dir, "absent");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto bad_id = load_snapshot(dir, "..");
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().message, "invalid snapshot_id");
  auto bad_data = load_snapshot(dir, "empty");
  ASSERT_FALSE(bad_data.has_value());
  EXPECT_EQ(bad_data.error().kind, SnapshotError::Kind::InvalidData);
  EXPECT_NE(bad_data.error().message.find("missing field"), std::string::npos);

  // An unreadable *.json entry fails the whole listing.
  fs::create_directories(sdir / "dir.json");
  EXPECT_FALSE(list_snapshots(dir).has_value());
}

class SnapshotEngineTest : public EngineTest {
 protected:
  std::string create(const std::string& tenant = "acme",
                     std::optional<std::string> description = std::nullopt) {
    auto id = engine->create_snapshot(TenantId(tenant), "label", description);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : std::string();
  }
  std::size_t visible(const std::string& tenant) {
    return engine->scan(tenant, std::nullopt, std::nullopt, 1'000'000).size();
  }
  std::string rollback_error(const std::string& id) {
    auto r = engine->rollback_to_snapshot(id);
    return r ? "ok" : r.error().message();
  }
};

TEST_F(SnapshotEngineTest, Create) {
  write_note("acme", "one");
  const std::string id = create();
  EXPECT_EQ(id.size(), 41u);
  EXPECT_EQ(id.rfind("snap-", 0), 0u);
  EXPECT_TRUE(validate_snapshot_id(id).has_value());
  const fs::path file = data_dir() / "snapshots" / (id + ".json");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(data_dir() / "snapshots" / (id + ".tmp")));
  auto parsed = NamedSnapshot::parse(read_file(file));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->tenant_id, "acme");
  EXPECT_EQ(parsed->name, "label");
  EXPECT_FALSE(parsed->description.has_value());
  EXPECT_EQ(parsed->record_count, 1u);
  EXPECT_NE(read_file(file).find("\"description\": null"), std::string::npos);

  // Argument limits are in bytes.
  EXPECT_TRUE(engine->create_snapshot(TenantId("acme"), std::string(256, 'n'), std::nullopt));
  EXPECT_TRUE(engine->create_snapshot(TenantId("acme"), "", std::string(1024, 'd')));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "€";  // 300 bytes, 100 characters
  auto too_long = engine->create_snapshot(TenantId("acme"), wide, std::nullopt);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "Input validation failed: snapshot name must be <= 256 chars");
  EXPECT_EQ(engine->create_snapshot(TenantId("acme"), "x", std::string(1025, 'd')).error().message(),
            "Input validation failed: snapshot description must be <= 1024 chars");
  EXPECT_TRUE(engine->create_snapshot(TenantId("bad tenant"), "x", std::nullopt)
                  .error()
                  .is<OrviError::InvalidTenantId>());
  EXPECT_EQ(list_snapshots(data_dir())->size(), 3u);
}

TEST_F(SnapshotEngineTest, RollbackDeletesEveryLaterRecordWhateverTheirNumber) {
  // Older records, some of them only in table files.
  std::vector<EventId> old;
  for (int i = 0; i < 1000; ++i) old.push_back(write_note("acme", "old " + std::to_string(i)));
  ASSERT_TRUE(engine->drain().has_value());
  for (int i = 0; i < 3; ++i) write_note("zeta", "other tenant before");
  const std::string id = create();

  for (int i = 0; i < 2500; ++i) write_note("acme", "new " + std::to_string(i));
  for (int i = 0; i < 5; ++i) write_note("zeta", "other tenant after");
  // Marks made after the snapshot on older records do not make them younger.
  ASSERT_TRUE(engine->supersede(old[0], old[1]).has_value());
  ASSERT_EQ(visible("acme"), 3500u);

  auto deleted = engine->rollback_to_snapshot(id);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(*deleted, 2500u);
  EXPECT_EQ(visible("acme"), 1000u);
  EXPECT_TRUE(engine->get_scoped(old[0], "acme").has_value());
  EXPECT_EQ(visible("zeta"), 8u);
  EXPECT_EQ(*engine->rollback_to_snapshot(id), 0u);  // nothing newer left

  reopen();  // the deletions are logged
  EXPECT_EQ(visible("acme"), 1000u);
  EXPECT_EQ(visible("zeta"), 8u);
  EXPECT_EQ(*engine->rollback_to_snapshot(id), 0u);  // the snapshot survives too
}

TEST_F(SnapshotEngineTest, RollbackBoundaryAndUncommittedRecords) {
  const EventId before = write_note("acme", "before");
  const EventId at_cut = write_note("acme", "at the cut");
  const EventId after = write_note("acme", "after");
  // A snapshot taken exactly at a record's write time keeps that record.
  NamedSnapshot s = snap("boundary", 0, 0);
  const HybridTimestamp cut = engine->get(at_cut)->write_ts;
  s.created_at_wall_ms = cut.wall_ms;
  s.created_at_logical = cut.logical;
  ASSERT_TRUE(save_snapshot(data_dir(), s).has_value());

  const TxnId txn = engine->begin_txn();
  auto pending = engine->write(txn, make_record("acme", note("uncommitted")));
  ASSERT_TRUE(pending.has_value());

  EXPECT_EQ(*engine->rollback_to_snapshot("boundary"), 1u);
  EXPECT_TRUE(engine->get_scoped(before, "acme").has_value());
  EXPECT_TRUE(engine->get_scoped(at_cut, "acme").has_value());
  EXPECT_FALSE(engine->get_scoped(after, "acme").has_value());
  EXPECT_FALSE(engine->get(*pending)->deleted_at.has_value());  // scans do not see it
  ASSERT_TRUE(engine->commit_txn(txn).has_value());

  // A snapshot taken after the last write deletes nothing.
  EXPECT_EQ(*engine->rollback_to_snapshot(create()), 0u);
}

// A writer keeps writing to the tenant for as long as the rollback runs: the
// rollback returns, and deletes exactly the writer's records committed before
// it began (a prefix of what the one writer wrote), never a later one; in
// particular none that the writer wrote once it had seen the rollback at work
// (a marked copy of a flushed record in memory).
TEST_F(SnapshotEngineTest, RollbackReturnsBesideAWriterAndLeavesItsLaterRecords) {
  write_note("acme", "before");
  const std::string id = create();
  std::vector<EventId> early;
  for (int i = 0; i < 3000; ++i) early.push_back(write_note("acme", "early " + std::to_string(i)));
  ASSERT_TRUE(engine->drain().has_value());
  ASSERT_EQ(engine->total_memory_records(), 0u);
  std::vector<EventId> written;
  std::size_t seen_at = SIZE_MAX;  // the first record written after seeing a deletion
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> count{0};
  std::thread writer([&] {
    // Bounded, so that a rollback that never ends fails instead of hanging.
    for (int i = 0; i < 2'000'000 && !stop.load(); ++i) {
      if (seen_at == SIZE_MAX && engine->total_memory_records() > written.size()) {
        seen_at = written.size();
      }
      auto w = engine->write_auto(make_record("acme", note("writer " + std::to_string(i))));
      ASSERT_TRUE(w.has_value());
      written.push_back(*w);
      count.store(written.size());
    }
  });
  while (count.load() < 50) std::this_thread::yield();
  auto deleted = engine->rollback_to_snapshot(id);
  stop.store(true);
  writer.join();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();

  for (const EventId& e : early) EXPECT_FALSE(engine->get_scoped(e, "acme").has_value());
  std::size_t prefix = 0;
  while (prefix < written.size() && !engine->get_scoped(written[prefix], "acme")) ++prefix;
  for (std::size_t i = prefix; i < written.size(); ++i) {
    ASSERT_TRUE(engine->get_scoped(written[i], "acme").has_value()) << i << " of " << written.size();
  }
  EXPECT_GE(prefix, 50u);
  EXPECT_LE(prefix, seen_at);
  EXPECT_EQ(*deleted, early.size() + prefix);
}

// Two rollbacks of one snapshot at once, over records in table files and in
// memtables: every later record is deleted once, and the two counts add up.
TEST_F(SnapshotEngineTest, ConcurrentRollbacksCountEachDeletionOnce) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    write_note("acme", "before");
    const std::string id = create();
    std::vector<EventId> later;
    for (int i = 0; i < 150; ++i) later.push_back(write_note("acme", "in a table " + std::to_string(i)));
    ASSERT_TRUE(engine->drain().has_value());
    for (int i = 0; i < 150; ++i) later.push_back(write_note("acme", "in memory " + std::to_string(i)));
    Result<std::uint64_t> a = 0u, b = 0u;
    std::thread other([&] { b = engine->rollback_to_snapshot(id); });
    a = engine->rollback_to_snapshot(id);
    other.join();
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a + *b, later.size());
    for (const EventId& e : later) EXPECT_FALSE(engine->get_scoped(e, "acme").has_value());
  }
}

// A scan lists the table files, then reads them. When a compaction merges a
// listed level-0 file away in between, the scan still reads it: its
// tombstones hide the level-1 copies of the records a rollback deleted.
// The merged files leave the disk once the last read that listed them ends.
TEST_F(SnapshotEngineTest, AScanSeesTheRollbacksDeletionsWhileACompactionMergesThem) {
  bool armed = false;
  std::vector<std::string> merged;  // the level-0 files when the scan listed them
  std::size_t merged_on_disk = 0;   // of those, still on disk after the compaction
  options.after_table_list_hook = [&] {
    if (!armed) return;
    armed = false;
    for (const SstEntry& e : engine->manifest().l0()) merged.push_back(e.filename);
    // Three more level-0 files: the fourth compacts level 0, merging the
    // tombstones' file into a new level-1 file.
    for (int i = 0; i < 3; ++i) {
      write_note("acme", "written while the scan runs");
      ASSERT_TRUE(engine->drain().has_value());
    }
    ASSERT_TRUE(engine->manifest().l0().empty());
    for (const std::string& name : merged) merged_on_disk += fs::exists(engine->manifest().table_path(name));
  };
  reopen();

  const EventId kept = write_note("acme", "before the snapshot");
  const std::string id = create();
  for (int batch = 0; batch < 4; ++batch) {  // four level-0 files: one level-1 file
    for (int i = 0; i < 50; ++i) write_note("acme", "later " + std::to_string(batch * 50 + i));
    ASSERT_TRUE(engine->drain().has_value());
  }
  ASSERT_TRUE(engine->manifest().l0().empty());
  auto deleted = engine->rollback_to_snapshot(id);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  ASSERT_EQ(*deleted, 200u);
  ASSERT_TRUE(engine->drain().has_value());  // the tombstones: one level-0 file
  ASSERT_EQ(engine->manifest().l0().size(), 1u);

  armed = true;
  const std::vector<CausalRecord> seen = engine->scan("acme", std::nullopt, std::nullopt, 50);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged_on_disk, 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event_id, kept);
  for (const std::string& name : merged) {
    EXPECT_FALSE(fs::exists(engine->manifest().table_path(name))) << name;
  }
  // Reads after the compaction see the same.
  EXPECT_EQ(visible("acme"), 4u);
}

TEST_F(SnapshotEngineTest, SoftDeleteIfLiveDeletesOnce) {
  const EventId in_table = write_note("acme", "flushed");
  ASSERT_TRUE(engine->drain().has_value());
  const EventId in_memory = write_note("acme", "in memory");
  const EventId deleted_before = write_note("acme", "deleted already");
  const HybridTimestamp first = *engine->soft_delete(deleted_before);
  for (const EventId& id : {in_table, in_memory}) {
    auto once = engine->soft_delete_if_live(id);
    ASSERT_TRUE(once.has_value());
    ASSERT_TRUE(once->has_value());
    EXPECT_EQ(engine->get(id)->deleted_at, **once);
    auto again = engine->soft_delete_if_live(id);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(engine->get(id)->deleted_at, **once);  // the first tombstone stays
  }
  auto none = engine->soft_delete_if_live(deleted_before);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  reopen();  // nothing was logged for the calls that changed nothing
  EXPECT_EQ(engine->get(deleted_before)->deleted_at, first);
  EXPECT_TRUE(engine->get(in_table)->deleted_at.has_value());
  auto missing = engine->soft_delete_if_live(EventId::random_v4());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("not found in memory or SSTables for soft delete"),
            std::string::npos);
}

TEST_F(SnapshotEngineTest, RollbackErrors) {
  EXPECT_EQ(rollback_error("absent"), "Internal error: snapshot not found");
  EXPECT_EQ(rollback_error(".."), "Internal error: load snapshot: invalid snapshot_id");
  EXPECT_EQ(rollback_error(std::string(257, 'a')),
            "Internal error: load snapshot: snapshot_id must be 1-256 characters");
  EXPECT_EQ(rollback_error("a/b"),
            "Internal error: load snapshot: snapshot_id may only contain alphanumeric "
            "characters, hyphens, and underscores");
  write_file(data_dir() / "snapshots" / "garbled.json", "not json");
  EXPECT_EQ(rollback_error("garbled").rfind("Internal error: load snapshot: ", 0), 0u);

  // A snapshot file naming an invalid tenant deletes nothing.
  write_note("acme", "kept");
  ASSERT_TRUE(save_snapshot(data_dir(), snap("evil", 0, 0, "../acme")).has_value());
  auto r = engine->rollback_to_snapshot("evil");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<OrviError::InvalidTenantId>());
  EXPECT_EQ(visible("acme"), 1u);
}

}  // namespace
}  // namespace halvane
