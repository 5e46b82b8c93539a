// Opening a store fills the in-memory indexes from the table files by
// reading only the fields they need. Every index query and recall after such
// an open must equal what a reopen that rebuilds everything from the tables
// (no snapshots) gives, and what the whole decoded records say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "core/fs.h"
#include "sstable/reader.h"
#include "index/temporal_index.h"
#include "engine/open_checks.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::make_record;
using testing::open_test_engine;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kObservedBase = 1'700'000'000'000ull;
const std::vector<std::string> kTenants = {"acme", "globex", "x-y_2"};

// Records of every kind the seeding reads: tags (one escaped, one not
// ASCII), causal parents, observed times in both payload forms, payloads
// with escapes, pinning hints, idempotency keys, vectors, deletions and
// supersessions, spread over several flushes; a drain halfway, so that some
// tables are covered by the snapshots and some are not.
std::vector<EventId> build_store(StorageEngine& e, bool drain_at_end) {
  std::vector<EventId> ids;
  for (int i = 0; i < 90; ++i) {
    JsonObject p;
    p.insert_or_assign("note", JsonValue(i % 9 == 0 ? "path C:\\tmp \"quoted\" " + std::to_string(i)
                                                    : "deploy step " + std::to_string(i)));
    if (i % 4 == 0) p.insert_or_assign("observed_at_ms", JsonValue(kObservedBase + i * 3'600'000ull));
    if (i % 4 == 2) {
      EpistemicEnvelope env;
      env.source = "sensor";
      env.subject = "build";
      env.confidence = 0.8;
      env.observed_at = HybridTimestamp{kObservedBase + i * 7'200'000ull, 0};
      p.insert_or_assign("_orvi_epistemic", env.to_json_value());
    }
    if (i % 8 == 3) p.insert_or_assign("observed_at", JsonValue("not a time"));
    if (i % 2 == 1) {
      // Nested objects that open like a record: no place to cut a table.
      JsonArray refs;
      for (int k = 0; k < 3; ++k) {
        JsonObject ref;
        ref.insert_or_assign("event_id", JsonValue("ref-" + std::to_string(k)));
        refs.push_back(JsonValue(std::move(ref)));
      }
      p.insert_or_assign("a_refs", JsonValue(std::move(refs)));
    }
    CausalRecord r = make_record(kTenants[i % 3], JsonValue(std::move(p)));
    r.tags = {"t" + std::to_string(i % 5)};
    if (i % 7 == 0) r.tags.push_back("q\"uote\\d");
    if (i % 11 == 0) r.tags.push_back("caf\xc3\xa9");
    if (i % 6 == 0) r.importance_hint = 0.97;
    if (i % 6 == 1) r.importance_hint = 0.5;
    if (i % 5 == 0) r.idempotency_key = "key-" + std::to_string(i);
    if (i >= 3 && i % 3 == 0) r.caused_by = {ids[i - 3], ids[i - 2]};
    if (i % 4 == 1) {
      r.embedding = std::vector<float>{1.0f, static_cast<float>(i % 7), 0.5f, -0.25f * (i % 3)};
    }
    auto id = e.write_auto(std::move(r));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    ids.push_back(*id);
    if (i % 10 == 9) {
      if (i % 20 == 9) (void)e.soft_delete(ids[i - 4]);
      if (i % 20 == 19) (void)e.supersede(ids[i - 6], ids[i - 1]);
      e.rotate_memtable(true);
    }
    if (i == 44) {
      EXPECT_TRUE(e.drain().has_value());
    }
  }
  if (drain_at_end) {
    EXPECT_TRUE(e.drain().has_value());
  }
  return ids;
}

template <class T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> tags_used() {
  return {"t0", "t1", "t2", "t3", "t4", "q\"uote\\d", "caf\xc3\xa9", "absent"};
}

// Everything the indexes answer after an open, in the order they answer it
// (sets sorted where the index promises no order).
struct Answers {
  std::map<std::string, std::vector<EventId>> tags;
  std::map<std::string, std::vector<EventId>> tag_scans;
  std::map<std::string, std::vector<EventId>> observed;
  std::map<std::string, std::vector<EventId>> pinned;
  std::vector<std::vector<EventId>> causes, effects;
  std::map<std::string, std::vector<std::pair<EventId, float>>> vectors;
  // Which records recall returns (sorted): its recency scores move with the
  // clock between the two opens, and with them the order of near ties.
  std::map<std::string, std::vector<EventId>> recalls;
  std::map<std::string, std::optional<ChainHash>> next_prev_hash;
  bool operator==(const Answers&) const = default;
};

Answers ask(StorageEngine& e, const std::vector<EventId>& ids) {
  Answers a;
  for (const std::string& t : kTenants) {
    for (const std::string& tag : tags_used()) {
      auto found = e.tag_index().lookup(t, tag);
      a.tags[t + "/" + tag] = found ? sorted(*found) : std::vector<EventId>{};
      for (const CausalRecord& r : e.scan_tags_any(t, {tag}, 1000))
        a.tag_scans[t + "/" + tag].push_back(r.event_id);
    }
    a.observed[t] = e.observed_time_index().query_range(t, kObservedBase, kObservedBase * 2);
    a.pinned[t] = sorted(e.pinned_index().ids(t));
    const std::vector<float> q{1.0f, 2.0f, 0.5f, -0.25f};
    for (const SearchResult& s :
         e.vector_index()->search_in_range(t, q, 50, std::nullopt, -1.0f)) {
      a.vectors[t].emplace_back(s.event_id, s.score);
    }
    for (const RankedMemory& m : e.recall("deploy step quoted", TenantId(t), 20, 100000,
                                          std::nullopt, true, std::nullopt, std::nullopt,
                                          std::nullopt)) {
      a.recalls[t].push_back(m.record.event_id);
    }
    std::sort(a.recalls[t].begin(), a.recalls[t].end());
  }
  for (const EventId& id : ids) {
    a.causes.push_back(e.dag().causes_of(id));
    a.effects.push_back(e.dag().effects_of(id));
  }
  // The chain tip each tenant continues from.
  for (const std::string& t : kTenants) {
    auto id = e.write_auto(make_record(t, testing::note("probe")));
    EXPECT_TRUE(id.has_value());
    auto r = e.get(*id);
    a.next_prev_hash[t] = r ? r->prev_chain_hash : std::nullopt;
  }
  return a;
}

EventId write_plain(StorageEngine& e, const std::string& text) {
  auto id = e.write_auto(make_record("acme", testing::note(text)));
  EXPECT_TRUE(id.has_value());
  return id ? *id : EventId{};
}

void copy_dir(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
  fs::remove(to / "LOCK");
}

// A store of build_store's records, drained, in `dir`.
void build_drained_store(const fs::path& dir) {
  auto e = open_test_engine(dir);
  ASSERT_NE(e, nullptr);
  build_store(*e, true);
}

struct Case {
  const char* name;
  const char* layout;  // ORVI_SSTABLE_FORMAT, or nullptr for the default
  bool drain_at_end;
  std::uint64_t records_per_part;  // of the fast open; 0: the default
};

TEST(OpenSeedTest, IndexesAfterOpenEqualAFullRebuildAndTheRecords) {
  const Case cases[] = {
      {"row layout, drained", nullptr, true, 0},
      {"row layout, not drained", nullptr, false, 0},
      {"row layout read in parts of 2 records", nullptr, true, 2},
      {"row layout read in parts of 5 records", nullptr, false, 5},
      {"columnar layout, drained", "PaX", true, 0},
      {"columnar layout, not drained", "PaX", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    std::vector<EventId> ids;
    {
      if (c.layout) ::setenv("ORVI_SSTABLE_FORMAT", c.layout, 1);
      auto e = open_test_engine(dir);
      ASSERT_NE(e, nullptr);
      ids = build_store(*e, c.drain_at_end);
      ::unsetenv("ORVI_SSTABLE_FORMAT");
    }
    copy_dir(dir, tmp.path() / "rebuild");
    fs::remove(tmp.path() / "rebuild" / "checkpoint.json");

    EngineOptions fast_options;
    if (c.records_per_part) fast_options.open_records_per_part = c.records_per_part;
    auto fast = open_test_engine(dir, fast_options);
    auto rebuilt = open_test_engine(tmp.path() / "rebuild");
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(rebuilt, nullptr);

    // What the whole records of the tables say (every copy counts).
    std::map<std::string, std::set<EventId>> tag_sets, pinned;
    std::map<std::string, std::set<EventId>> observed;
    std::map<EventId, std::vector<EventId>> parents;
    std::vector<SstEntry> entries = fast->manifest().l0();
    for (const SstEntry& s : fast->manifest().l1()) entries.push_back(s);
    for (const SstEntry& s : entries) {
      auto reader = SstReader::open(fast->manifest().table_path(s.filename));
      ASSERT_TRUE(reader.has_value());
      for (const CausalRecord& r : reader->records()) {
        for (const std::string& tag : r.tags) tag_sets[r.tenant_id.value + "/" + tag].insert(r.event_id);
        if (r.importance_hint && *r.importance_hint >= 0.95) pinned[r.tenant_id.value].insert(r.event_id);
        if (observed_time_ms(r.payload)) observed[r.tenant_id.value].insert(r.event_id);
        parents.try_emplace(r.event_id, r.caused_by);
      }
    }
    if (c.drain_at_end) {
      for (const auto& [key, want] : tag_sets) {
        const auto slash = key.find('/');
        auto got = fast->tag_index().lookup(key.substr(0, slash), key.substr(slash + 1));
        ASSERT_TRUE(got.has_value()) << key;
        EXPECT_EQ(std::set<EventId>(got->begin(), got->end()), want) << key;
      }
      for (const std::string& t : kTenants) {
        auto p = fast->pinned_index().ids(t);
        EXPECT_EQ(std::set<EventId>(p.begin(), p.end()), pinned[t]) << t;
        auto o = fast->observed_time_index().query_range(t, kObservedBase, kObservedBase * 2);
        EXPECT_EQ(std::set<EventId>(o.begin(), o.end()), observed[t]) << t;
        EXPECT_FALSE(observed[t].empty());
      }
      for (const auto& [id, want] : parents) EXPECT_EQ(fast->dag().causes_of(id), want);
    }

    const Answers a = ask(*fast, ids);
    const Answers b = ask(*rebuilt, ids);
    EXPECT_EQ(a.tags, b.tags);
    EXPECT_EQ(a.tag_scans, b.tag_scans);
    EXPECT_EQ(a.observed, b.observed);
    EXPECT_EQ(a.pinned, b.pinned);
    EXPECT_EQ(a.causes, b.causes);
    EXPECT_EQ(a.effects, b.effects);
    EXPECT_EQ(a.vectors, b.vectors);
    EXPECT_EQ(a.recalls, b.recalls);
    EXPECT_EQ(a.next_prev_hash, b.next_prev_hash);
    EXPECT_FALSE(a.vectors.at("acme").empty());
    EXPECT_FALSE(a.pinned.at("acme").empty());
  }
}

// A table whose records the field reader cannot take still opens through
// the whole-record reader, and a damaged one fails opening with the table's
// name, as before.
TEST(OpenSeedTest, DamagedTableFailsOpeningWithItsName) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  ASSERT_NO_FATAL_FAILURE(build_drained_store(dir));
  std::string name;
  for (const auto& f : fs::directory_iterator(dir / "sstables")) {
    if (f.path().extension() == ".sst") name = f.path().filename().string();
  }
  ASSERT_FALSE(name.empty());
  {
    std::fstream f(dir / "sstables" / name, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(70);
    f.put('\x7f');
  }
  auto e = StorageEngine::open(testing::test_config(dir));
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().message().find(name), std::string::npos) << e.error().message();
}

// Drain seals and collects the log it made redundant: the next open has no
// log entry to read, and writes after it are still recovered.
TEST(OpenSeedTest, DrainLeavesNoLogToReadAndLaterWritesSurvive) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  EventId later;
  {
    auto e = open_test_engine(dir);
    ASSERT_NE(e, nullptr);
    build_store(*e, true);
    // Marks log entries later than the copies they mark keep: plain writes
    // after them, so that the tables cover the whole log.
    for (int i = 0; i < 3; ++i) write_plain(*e, "closing " + std::to_string(i));
    ASSERT_TRUE(e->drain().has_value());
    auto all = e->wal().replay_all();
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->empty());
    later = write_plain(*e, "after the drain");
  }
  auto e = open_test_engine(dir);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->get(later).has_value());
  EXPECT_EQ(e->stats().wal_recovery_records.get(), 1u);
}


// The file system as posix, remembering what was removed and listed.
class RecordingFs final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const fs::path& p, const OpenOptions& o) override {
    return posix().open(p, o);
  }
  Result<void> rename(const fs::path& from, const fs::path& to) override {
    return posix().rename(from, to);
  }
  Result<void> remove(const fs::path& p) override {
    removed.push_back(p.filename().string());
    return posix().remove(p);
  }
  Result<std::vector<std::string>> list(const fs::path& dir) override { return posix().list(dir); }
  Result<void> sync_dir(const fs::path& dir) override { return posix().sync_dir(dir); }
  Result<void> create_dirs(const fs::path& dir) override { return posix().create_dirs(dir); }
  Result<bool> exists(const fs::path& p) override { return posix().exists(p); }
  Result<std::uint64_t> file_size(const fs::path& p) override { return posix().file_size(p); }

  std::vector<std::string> removed;

 private:
  static FileSystem& posix() { return posix_file_system(); }
};

// What killed writers leave (any temporary in the data, table and snapshot
// directories, a compaction's scratch file) is removed once, through the
// file-system seam, before anything is read; everything else stays.
TEST(OpenSeedTest, OpeningRemovesWhatInterruptedWritesLeftOnceThroughTheSeam) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  ASSERT_NO_FATAL_FAILURE(build_drained_store(dir));
  struct File {
    const char* name;
    bool removed;
  };
  const File files[] = {
      {"checkpoint.tmp", true},
      {"dag.snap.xxh3.tmp", true},
      {"notes.txt", false},
      {"sstables/manifest.json.tmp", true},
      {"sstables/L0-000000000099.sst.tmp", true},
      {"sstables/L1-000000000098.sst.tmp", true},
      {"sstables/scratch-a1B2c3", true},
      {"sstables/L0-3.sst.tmp", true},
      {"sstables/notes.tmp", true},
      {"sstables/notes.txt", false},
      {"snapshots/s1.tmp", true},
      {"scratch-in-the-data-dir", false},
  };
  fs::create_directories(dir / "snapshots");
  for (const File& f : files) std::ofstream(dir / f.name) << "left over";
  fs::create_directories(dir / "sstables" / "kept.tmp");  // a directory: never removed

  RecordingFs recording;
  std::vector<std::string> removed;
  {
    ScopedFileSystem scoped(recording);
    auto e = open_test_engine(dir);
    ASSERT_NE(e, nullptr);
    removed = recording.removed;
  }
  for (const File& f : files) {
    const std::string name = fs::path(f.name).filename().string();
    EXPECT_EQ(fs::exists(dir / f.name), !f.removed) << f.name;
    EXPECT_EQ(std::count(removed.begin(), removed.end(), name), f.removed ? 1 : 0) << f.name;
  }
  EXPECT_TRUE(fs::is_directory(dir / "sstables" / "kept.tmp"));
  EXPECT_TRUE(is_interrupted_write("", "hlc.json.tmp"));
  EXPECT_FALSE(is_interrupted_write("snapshots", "scratch-x"));
}

}  // namespace
}  // namespace halvane
