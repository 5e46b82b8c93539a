// Level-0 compaction that streams: the merge (L0Merge), the streaming table
// writer and the record-at-a-time table reader, each held to the output of the
// in-memory code they replace, byte for byte.
#include <gtest/gtest.h>
#include <lz4.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "sstable/frame.h"
#include "sstable/manifest.h"
#include "sstable/pax.h"
#include "sstable/reader.h"
#include "sstable/stream.h"
#include "sstable/stream_writer.h"
#include "sstable/writer.h"
#include "engine/compaction.h"
#include "engine/lifecycle.h"
#include "support/engine_fixture.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"
#include "wal/manager.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::read_file;

// A row-layout file as its readers see it: the header up to and including
// the uncompressed length (the block's length aside), and the decoded text.
// Two compressors may make different blocks of the same text; these two
// parts are what must agree. The frame and its CRC must check.
struct RowContents {
  std::string header;
  std::string text;
  bool operator==(const RowContents&) const = default;
};
RowContents row_contents(const fs::path& p) {
  const std::string f = read_file(p);
  auto frame = sst_frame::check_frame(f);
  EXPECT_TRUE(frame.has_value()) << p;
  if (!frame) return {};
  EXPECT_EQ(frame->version, sst_frame::kRowVersion);
  std::string text(frame->uncompressed_len, '\0');
  const int n = LZ4_decompress_safe(frame->body.data(), text.data(),
                                    static_cast<int>(frame->body.size()),
                                    static_cast<int>(text.size()));
  EXPECT_EQ(n, static_cast<int>(text.size())) << p;
  return {f.substr(0, 40), std::move(text)};
}

EventId id_of(int n) {
  EventId id;
  id.bytes[0] = 0x01;
  id.bytes[14] = static_cast<uint8_t>(n >> 8);
  id.bytes[15] = static_cast<uint8_t>(n);
  return id;
}

// A record with id `n`, tenant, write_ts wall ms, and optional marks.
struct Rec {
  int id;
  std::string tenant = "acme";
  uint64_t ts = 1000;
  std::optional<uint64_t> deleted = std::nullopt;  // deleted_at wall ms
  bool superseded = false;
  bool embedded = false;
  std::string note = "";
};

CausalRecord make(const Rec& d) {
  JsonValue payload(JsonObject{
      {"text", JsonValue(d.note.empty() ? "record " + std::to_string(d.id) : d.note)}});
  CausalRecord r = CausalRecord::make_new(TenantId(d.tenant), MemoryScope::User,
                                          MemoryType::Ephemeral, std::move(payload));
  r.event_id = id_of(d.id);
  r.write_ts = HybridTimestamp{d.ts, 0};
  r.timestamp = HybridTimestamp{d.ts / 2, 0};
  r.last_accessed = r.write_ts;
  r.commit_ts = r.write_ts;
  if (d.deleted) r.deleted_at = HybridTimestamp{*d.deleted, 0};
  if (d.superseded) r.superseded_by = id_of(9999);
  if (d.embedded) r.embedding = std::vector<float>{0.5f, -1.25f};
  return r;
}

// The merge as compaction did it before it streamed: every table's records
// in memory, one hash map keyed by id, a stable sort, one SstWriter::write.
SstResult<SstSummary> in_memory_merge(const std::vector<fs::path>& tables,
                                      const std::set<int>& drop, const fs::path& out) {
  std::unordered_map<EventId, CausalRecord> merged;
  std::vector<EventId> order;
  for (const fs::path& t : tables) {
    HV_TRY_ASSIGN(SstReader reader, SstReader::open(t));
    std::vector<CausalRecord> records = std::move(reader).release_records();
    for (CausalRecord& r : records) {
      auto it = merged.find(r.event_id);
      if (it == merged.end()) {
        order.push_back(r.event_id);
        merged.emplace(r.event_id, std::move(r));
      } else if (r.write_ts > it->second.write_ts ||
                 (r.write_ts == it->second.write_ts &&
                  (compare_copy_marks(r, it->second) > 0 ||
                   (compare_copy_marks(r, it->second) == 0 && r.embedding &&
                    !it->second.embedding)))) {
        it->second = std::move(r);
      }
    }
  }
  std::vector<CausalRecord> kept;
  for (const EventId& id : order) {
    bool dropped = false;
    for (int d : drop) dropped = dropped || id_of(d) == id;
    if (!dropped) kept.push_back(std::move(merged.at(id)));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const CausalRecord& a, const CausalRecord& b) {
    if (a.tenant_id.value != b.tenant_id.value) return a.tenant_id.value < b.tenant_id.value;
    return a.write_ts < b.write_ts;
  });
  return SstWriter::write(out, kept);
}

struct Table {
  SstLayout layout;
  std::vector<Rec> records;
};

struct MergeCase {
  std::string name;
  std::vector<Table> tables;  // newest first
  std::set<int> drop;         // ids whose surviving copy the caller drops
};

std::string manifest_text(const SstSummary& s) {
  ManifestBody body;
  body.l1.push_back(SstEntry::make(1, 7, s));
  return Manifest::to_json(body);
}

// Hundreds of ids met again and again across tables, so that the merge's id
// slots grow several times while copies are being replaced.
MergeCase many_repeated_ids() {
  MergeCase c{"hundreds of ids repeated across tables: the id slots grow mid-merge", {}, {}};
  for (int t = 0; t < 4; ++t) {
    Table table{t % 2 ? SstLayout::Pax : SstLayout::Row, {}};
    for (int i = 0; i < 300; ++i) {
      const int id = (i * 7 + t * 50) % 400;
      Rec r{id, "t" + std::to_string(id % 3), 1000 + static_cast<uint64_t>((i * 13 + t) % 40)};
      if (id % 11 == 0) r.deleted = 500 + t;
      r.superseded = id % 5 == t;
      r.embedded = (i + t) % 4 == 0;
      r.note = "copy " + std::to_string(t) + "/" + std::to_string(i);
      table.records.push_back(r);
    }
    c.tables.push_back(std::move(table));
  }
  c.drop = {0, 22, 399};
  return c;
}

TEST(L0MergeTest, WritesTheFileTheInMemoryMergeWrote) {
  std::vector<MergeCase> cases = {
      {"distinct records of several tenants, both layouts",
       {{SstLayout::Row, {{1, "b", 50}, {2, "a", 70}, {3, "b", 10}}},
        {SstLayout::Pax, {{4, "a", 20}, {5, "ab", 5}, {6, "", 1}}},
        {SstLayout::Row, {{7, "a", 70}, {8, "b", 50}}}},
       {}},
      {"a later write_ts in an older table wins",
       {{SstLayout::Row, {{1, "a", 100, std::nullopt, false, false, "new"}}},
        {SstLayout::Row, {{1, "a", 200, std::nullopt, false, false, "old but later"}}}},
       {}},
      {"equal write_ts: the tombstoned copy wins, then the earlier tombstone",
       {{SstLayout::Row, {{1, "a", 100}, {2, "a", 100, 5}}},
        {SstLayout::Pax, {{1, "a", 100, 7}, {2, "a", 100, 9}}}},
       {}},
      {"equal write_ts: a successor mark wins over none",
       {{SstLayout::Pax, {{1, "a", 100}}}, {SstLayout::Row, {{1, "a", 100, std::nullopt, true}}}},
       {}},
      {"equal write_ts and marks: the embedded copy wins, else the newest table's",
       {{SstLayout::Row, {{1, "a", 100, std::nullopt, false, false, "newest"},
                          {2, "a", 100, std::nullopt, false, false, "newest"}}},
        {SstLayout::Row, {{1, "a", 100, std::nullopt, false, true, "embedded"},
                          {2, "a", 100, std::nullopt, false, false, "older"}}}},
       {}},
      {"duplicates inside one table: the first in file order stays",
       {{SstLayout::Row, {{1, "a", 100, std::nullopt, false, false, "first"},
                          {1, "a", 100, std::nullopt, false, false, "second"},
                          {2, "a", 300}, {2, "a", 400}}}},
       {}},
      {"equal tenant and write_ts keep the order the ids were first met",
       {{SstLayout::Row, {{5, "a", 100}, {3, "a", 100}}},
        {SstLayout::Pax, {{9, "a", 100}, {3, "a", 100}, {1, "a", 100}}}},
       {}},
      {"dropped tombstones leave the file, the rest keep their order",
       {{SstLayout::Row, {{1, "a", 100, 50}, {2, "a", 90}, {3, "b", 80, 60}}},
        {SstLayout::Pax, {{4, "a", 95, 10}}}},
       {1, 4}},
      {"everything dropped: an empty level-1 file",
       {{SstLayout::Row, {{1, "a", 100, 50}}}, {SstLayout::Pax, {{2, "a", 100, 50}}}},
       {1, 2}},
  };
  cases.push_back(many_repeated_ids());
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<fs::path> tables;
    for (size_t t = 0; t < c.tables.size(); ++t) {
      std::vector<CausalRecord> records;
      for (const Rec& r : c.tables[t].records) records.push_back(make(r));
      tables.push_back(dir / sst_file_name(0, 100 - t));
      ASSERT_TRUE(write_table(tables.back(), records, c.tables[t].layout).has_value());
    }
    auto expected = in_memory_merge(tables, c.drop, dir / "expected.sst");
    ASSERT_TRUE(expected.has_value()) << expected.error().message();

    auto merge = L0Merge::collect(tables, dir.path());
    ASSERT_TRUE(merge.has_value()) << merge.error().message();
    for (MergedCopy& m : merge->copies())
      for (int d : c.drop) m.dropped = m.dropped || m.event_id == id_of(d);
    auto got = merge->write(dir / "L1-000000000200.sst");
    ASSERT_TRUE(got.has_value()) << got.error().message();

    EXPECT_EQ(row_contents(dir / "L1-000000000200.sst"), row_contents(dir / "expected.sst"));
    EXPECT_EQ(*got, *expected);
    // The manifest lists the summary's sets in their iteration order.
    EXPECT_EQ(manifest_text(*got), manifest_text(*expected));
  }
}

TEST(L0MergeTest, CopiesReadBackAsTheRecordsThatWon) {
  TempDir dir;
  const std::vector<CausalRecord> newer = {make({1, "a", 100, 40, false, false, "tombstone"})};
  const std::vector<CausalRecord> older = {make({1, "a", 100}), make({2, "b", 7})};
  ASSERT_TRUE(SstWriter::write(dir / "L0-000000000002.sst", newer).has_value());
  ASSERT_TRUE(PaxWriter::write(dir / "L0-000000000001.sst", older).has_value());
  const std::vector<fs::path> tables = {dir / "L0-000000000002.sst", dir / "L0-000000000001.sst"};
  auto merge = L0Merge::collect(tables, dir.path());
  ASSERT_TRUE(merge.has_value());
  ASSERT_EQ(merge->copies().size(), 2u);
  EXPECT_EQ(merge->tenant(merge->copies()[1]).value, "b");
  auto first = merge->record(merge->copies()[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, newer[0]);
  auto second = merge->record(merge->copies()[1]);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, older[1]);
}

TEST(L0MergeTest, AnUnreadableTableFailsTheMerge) {
  TempDir dir;
  const std::vector<CausalRecord> records = {make({1})};
  ASSERT_TRUE(SstWriter::write(dir / "L0-000000000001.sst", records).has_value());
  std::string image = read_file(dir / "L0-000000000001.sst");
  image[sst_frame::kRowHeader] ^= 0x40;  // the CRC no longer matches
  std::ofstream(dir / "L0-000000000002.sst", std::ios::binary) << image;
  for (const char* missing_or_damaged : {"L0-000000000002.sst", "L0-000000000003.sst"}) {
    SCOPED_TRACE(missing_or_damaged);
    const std::vector<fs::path> tables = {dir / "L0-000000000001.sst", dir / missing_or_damaged};
    EXPECT_FALSE(L0Merge::collect(tables, dir.path()).has_value());
  }
}

// ---------------------------------------------------------------------------
// The streaming writer against SstWriter::write

std::vector<CausalRecord> many_records(int n) {
  std::vector<CausalRecord> v;
  for (int i = 0; i < n; ++i) {
    // Texts that repeat only in part, so the compressor finds matches near
    // and far (beyond its 64 KiB window) and literals in between.
    std::string note = "note " + std::to_string(i * 7919 % 100003) + " of " +
                       std::string(static_cast<size_t>(i % 97), "abcdefgh"[i % 8]);
    v.push_back(make({i, i % 3 == 0 ? "t1" : "t2", 1000 + static_cast<uint64_t>(i),
                      i % 11 == 0 ? std::optional<uint64_t>(5) : std::nullopt, i % 13 == 0,
                      i % 5 == 0, note}));
  }
  return v;
}

TEST(SstStreamWriterTest, WritesWhatSstWriterWrites) {
  for (int n : {0, 1, 3, 20000}) {
    SCOPED_TRACE(n);
    TempDir dir;
    const std::vector<CausalRecord> records = many_records(n);
    auto expected = SstWriter::write(dir / "expected.sst", records);
    ASSERT_TRUE(expected.has_value());
    auto w = SstStreamWriter::create(dir / "L1-000000000001.sst", records.size());
    ASSERT_TRUE(w.has_value());
    for (const CausalRecord& r : records) ASSERT_TRUE(w->append(r).has_value());
    auto got = std::move(*w).finish();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(row_contents(dir / "L1-000000000001.sst"), row_contents(dir / "expected.sst"));
    EXPECT_EQ(*got, *expected);
    // Nothing else is left in the directory: no temporary, no scratch file.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2u);
  }
}

TEST(SstStreamWriterTest, AWrongRecordCountOrAnAbandonedWriterLeavesNoTable) {
  TempDir dir;
  const std::vector<CausalRecord> records = many_records(3);
  {
    auto w = SstStreamWriter::create(dir / "L1-000000000001.sst", 4);
    ASSERT_TRUE(w.has_value());
    for (const CausalRecord& r : records) ASSERT_TRUE(w->append(r).has_value());
    EXPECT_FALSE(std::move(*w).finish().has_value());
  }
  {
    auto w = SstStreamWriter::create(dir / "L1-000000000002.sst", 3);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->append(records[0]).has_value());
  }
  EXPECT_FALSE(fs::exists(dir / "L1-000000000001.sst"));
  EXPECT_FALSE(fs::exists(dir / "L1-000000000002.sst"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---------------------------------------------------------------------------
// Reading one record at a time

TEST(SstStreamReaderTest, VisitsTheRecordsTheReaderDecodes) {
  // Enough text (some 10 MB) that pages are handed back during the visit.
  const std::vector<CausalRecord> records = many_records(15000);
  for (SstLayout layout : {SstLayout::Row, SstLayout::Pax}) {
    SCOPED_TRACE(layout == SstLayout::Row ? "row" : "pax");
    TempDir dir;
    ASSERT_TRUE(write_table(dir / "t.sst", records, layout).has_value());
    std::vector<CausalRecord> seen;
    auto visited = sst_for_each_record(dir / "t.sst", [&](CausalRecord&& r) -> SstResult<void> {
      seen.push_back(std::move(r));
      return {};
    });
    ASSERT_TRUE(visited.has_value()) << visited.error().message();
    EXPECT_EQ(seen, records);
    // The decoded text's scratch file has no name and is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(SstStreamReaderTest, FailsWhereTheReaderFails) {
  const std::vector<CausalRecord> records = many_records(5);
  TempDir dir;
  ASSERT_TRUE(SstWriter::write(dir / "t.sst", records).has_value());
  const std::string good = read_file(dir / "t.sst");
  struct Damage {
    std::string name;
    std::function<std::string(std::string)> apply;
  };
  const std::vector<Damage> damages = {
      {"short file", [](std::string f) { return f.substr(0, 20); }},
      {"opening magic", [](std::string f) { f[0] = 'X'; return f; }},
      {"version", [](std::string f) { f[8] = 9; return f; }},
      {"body bit", [](std::string f) { f[f.size() - sst_frame::kTrailer - 1] ^= 1; return f; }},
      {"closing magic", [](std::string f) { f[f.size() - 1] = 'X'; return f; }},
      {"record count", [](std::string f) { f[12] = 6; return f; }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    const std::string image = d.apply(good);
    auto reader = SstReader::decode(image);
    ASSERT_FALSE(reader.has_value());
    auto visited = sst_for_each_record_in(
        image, [](CausalRecord&&) -> SstResult<void> { return {}; }, dir.path());
    ASSERT_FALSE(visited.has_value());
    EXPECT_EQ(visited.error().message(), reader.error().message());
  }
  // A visitor's error ends the visit and is what the caller gets.
  int calls = 0;
  auto stopped = sst_for_each_record_in(
      good,
      [&](CausalRecord&&) -> SstResult<void> {
        if (++calls == 2) return unexpected(SstError::io("stop here"));
        return {};
      },
      dir.path());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_NE(stopped.error().message().find("stop here"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Log collection

// Bytes and count of the log's segment files under the data directory.
std::pair<std::uint64_t, std::size_t> log_files(const fs::path& data_dir) {
  std::uint64_t bytes = 0;
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& f : fs::recursive_directory_iterator(data_dir / WalManager::kDirName, ec)) {
    if (!f.is_regular_file()) continue;
    bytes += f.file_size();
    ++count;
  }
  return {bytes, count};
}

TEST(LogCollectionTest, AFlushFreesTheLogBeforeItsCompactionStarts) {
  TempDir dir;
  const fs::path data = dir / "data";
  std::vector<std::size_t> at_compaction;
  EngineOptions options;
  options.wal_segment_bytes = 16 * 1024;
  // Read by the compaction before it merges anything.
  options.compaction_wall_clock = [&] {
    at_compaction.push_back(log_files(data).second);
    return HybridTimestamp::wall_clock_ms();
  };
  auto engine = testing::open_test_engine(data, options);
  ASSERT_NE(engine, nullptr);
  std::size_t before_last_flush = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(engine->write_auto(testing::make_record(
          "acme", testing::note(std::string(400, 'a' + round) + std::to_string(i)))));
    }
    before_last_flush = log_files(data).second;
    engine->rotate_memtable(true);
  }
  ASSERT_EQ(engine->manifest().l1().size(), 1u) << "the fourth flush compacts";
  ASSERT_EQ(at_compaction.size(), 1u);
  // Each round sealed several segments; the compaction already found only the
  // active one.
  EXPECT_GT(before_last_flush, 2u);
  EXPECT_EQ(at_compaction[0], 1u);
  EXPECT_EQ(log_files(data).second, 1u);
}

// A compaction can run for long on a big store: the memtable the flush just
// wrote out is freed before it starts, not held until it ends.
TEST(LogCollectionTest, AFlushFreesItsMemtableBeforeItsCompactionStarts) {
  TempDir dir;
  StorageEngine* engine_ptr = nullptr;
  std::weak_ptr<MemTable> flushed;
  std::vector<bool> freed_at_compaction;
  EngineOptions options;
  options.after_flush_copy_hook = [&] {
    auto frozen = engine_ptr->frozen_snapshot();
    ASSERT_FALSE(frozen.empty());
    flushed = frozen.front();
  };
  options.compaction_wall_clock = [&] {
    freed_at_compaction.push_back(flushed.expired());
    return HybridTimestamp::wall_clock_ms();
  };
  auto engine = testing::open_test_engine(dir / "data", options);
  ASSERT_NE(engine, nullptr);
  engine_ptr = engine.get();
  std::vector<EventId> ids;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 20; ++i) {
      auto id = engine->write_auto(testing::make_record(
          "acme", testing::note("round " + std::to_string(round) + " note " + std::to_string(i))));
      ASSERT_TRUE(id);
      ids.push_back(*id);
    }
    engine->rotate_memtable(true);
  }
  ASSERT_EQ(engine->manifest().l1().size(), 1u) << "the fourth flush compacts";
  ASSERT_EQ(freed_at_compaction.size(), 1u);
  EXPECT_TRUE(freed_at_compaction[0]);
  // Every record is still read back, now from the level-1 table.
  for (const EventId& id : ids) EXPECT_TRUE(engine->get(id).has_value());
}

// A store with a small log rotation trigger and small segments, every
// flush on the flusher thread.
std::pair<OrviConfig, EngineOptions> small_log_store(const fs::path& data,
                                                     std::uint64_t rotation_bytes,
                                                     std::uint64_t segment_bytes) {
  OrviConfig config = testing::test_config(data);
  config.wal_rotation_bytes = rotation_bytes;
  EngineOptions options;
  options.wal_segment_bytes = segment_bytes;
  options.background_flush_min_bytes = 0;
  return {config, options};
}

// Log back-pressure. A write logs several times its memtable estimate, so
// a memtable's flush frees far more log than memory: while the flush that
// would collect the log is stuck, writers stop once the whole log (active
// segments included: what a crash leaves behind) reaches the bound (half
// again the rotation trigger plus a full segment per partition) instead of
// piling up log, and go on once the flush has collected it.
TEST(LogCollectionTest, WritersWaitForTheFlushOnceTheWholeLogReachesTheBound) {
  TempDir dir;
  auto [config, options] = small_log_store(dir / "data", 256 * 1024, 32 * 1024);
  // Two partitions ("acme", "beta").
  const std::uint64_t bound = 256 * 1024 + 128 * 1024 + 2 * options.wal_segment_bytes;
  StorageEngine* engine_ptr = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, writer_done = false;
  std::uint64_t log_when_held = 0, walked_when_held = 0;
  options.log_hold_hook = [&] {
    std::lock_guard lock(mu);
    if (!held) {
      log_when_held = engine_ptr->wal().log_bytes();
      walked_when_held = engine_ptr->wal().total_bytes();
    }
    held = true;
    cv.notify_all();
  };
  // The first flush stays stuck until a writer waits (or all writes are done,
  // which fails the test below).
  options.after_flush_copy_hook = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held || writer_done; });
  };
  auto engine = testing::open_test_engine(dir / "data", options, config);
  ASSERT_NE(engine, nullptr);
  engine_ptr = engine.get();

  // Far more log than the bound (448 KiB): about 2 MiB.
  std::vector<EventId> ids;
  std::thread writer([&] {
    for (int i = 0; i < 800; ++i) {
      auto id = engine->write_auto(testing::make_record(
          i % 2 ? "acme" : "beta", testing::note("entry " + std::to_string(i) + std::string(300, 'x'))));
      if (id) ids.push_back(*id);
    }
    std::lock_guard lock(mu);
    writer_done = true;
    cv.notify_all();
  });
  writer.join();
  ASSERT_EQ(ids.size(), 800u) << "a held write waits; it never fails";
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(held) << "the writer never waited for the stuck flush";
    // Reached at the bound, not far past it: one writer, one check per
    // write, and the whole log grows by one write's frames at a time.
    EXPECT_EQ(log_when_held, walked_when_held);
    EXPECT_GE(log_when_held, bound);
    EXPECT_LT(log_when_held, bound + 4 * 1024);
  }
  for (const EventId& id : ids) ASSERT_TRUE(engine->get(id).has_value());
}

// A flush that cannot free anything (an open transaction's records pin the
// oldest memtable) ends its pass, and a held writer goes on: the writer of
// that very transaction is never blocked for good.
TEST(LogCollectionTest, AWriterHeldBehindItsOwnOpenTransactionGoesOn) {
  TempDir dir;
  auto [config, options] = small_log_store(dir / "data", 64 * 1024, 16 * 1024);
  auto engine = testing::open_test_engine(dir / "data", options, config);
  ASSERT_NE(engine, nullptr);
  const TxnId txn = engine->begin_txn();
  std::vector<EventId> ids;
  for (int i = 0; i < 300; ++i) {
    auto id = engine->write(txn, testing::make_record("acme", testing::note(
                                                                  "step " + std::to_string(i) +
                                                                  std::string(300, 'y'))));
    ASSERT_TRUE(id) << i;
    ids.push_back(*id);
  }
  ASSERT_TRUE(engine->commit_txn(txn));
  ASSERT_TRUE(engine->drain());
  for (const EventId& id : ids) ASSERT_TRUE(engine->get(id).has_value());
  // Everything flushed: the log is collected whole; the drain's seal leaves
  // the partition's next segment to its next append.
  EXPECT_EQ(log_files(dir / "data").second, 0u);
}

// Writers on several threads and drains at random moments, killed with
// SIGKILL again and again: every completed flush frees log space, so the log
// stays within a few segments and memtables per partition however long the
// loop runs, and the next open leaves no temporary file behind.
TEST(LogCollectionTest, AProcessKilledAgainAndAgainKeepsItsLogBounded) {
  HALVANE_SKIP_UNDER_SANITIZER("forks a child the sanitizer runtime cannot follow");
  TempDir dir;
  const fs::path data = dir / "data";
  OrviConfig config = testing::test_config(data);
  config.auto_embed = false;
  config.memtable_size_bytes = 256 * 1024;
  config.wal_rotation_bytes = 1024 * 1024;
  EngineOptions options;
  options.wal_segment_bytes = 128 * 1024;
  options.background_flush_min_bytes = 64 * 1024;

  std::mt19937 rng(7);
  std::uint64_t largest = 0;
  std::uint64_t written = 0;  // log bytes appended over the whole loop
  std::uint64_t last = 0;
  // The log must be shown to take more than the bound over the loop: on a
  // slow or busy machine the children write less before each kill, so the
  // loop goes on (up to kMaxKills) until they have.
  constexpr std::uint64_t kBound = 8ull << 20;
  constexpr int kKills = 24;
  constexpr int kMaxKills = 120;
  for (int kill = 0; kill < kMaxKills && (kill < kKills || written <= 2 * kBound); ++kill) {
    const unsigned seed = static_cast<unsigned>(rng());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto e = StorageEngine::open(config, options);
      if (!e) ::_exit(3);
      std::shared_ptr<StorageEngine> engine = *e;
      std::atomic<int> n{0};
      for (int t = 0; t < 3; ++t) {
        std::thread([engine, &n, t] {
          for (;;) {
            (void)engine->write_auto(testing::make_record(
                t % 2 ? "acme" : "beta",
                testing::note("entry " + std::to_string(n++) + std::string(300, 'x'))));
          }
        }).detach();
      }
      std::mt19937 child_rng(seed);
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + child_rng() % 250));
        (void)engine->drain();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250 + rng() % 500));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
    const std::uint64_t now = log_files(data).first;
    written += now > last ? now - last : 0;
    last = now;
    largest = std::max(largest, now);
  }
  // Two partitions: the whole log stays near the writers' hold (1.75 MiB:
  // half again the rotation trigger plus a full active segment each)
  // however slowly the flushes go, and no open adds any. The bound leaves room for a slow machine; a log that is never
  // collected passes it within the first few kills.
  std::printf("[ info ] largest log %.2f MiB over the loop, %.1f MiB appended\n",
              static_cast<double>(largest) / (1 << 20), static_cast<double>(written) / (1 << 20));
  EXPECT_LE(largest, kBound) << "log grew over the loop; appended " << written;
  EXPECT_GT(written, kBound) << "the loop must append more than the bound to show anything";

  auto engine = testing::open_test_engine(data, options, config);
  ASSERT_NE(engine, nullptr);
  EXPECT_GT(engine->total_records(), 0u);
  std::vector<std::string> temporary;
  for (const auto& f : fs::recursive_directory_iterator(data)) {
    const std::string name = f.path().filename().string();
    if (name.ends_with(".tmp") || name.starts_with("scratch-")) temporary.push_back(name);
  }
  EXPECT_TRUE(temporary.empty()) << temporary.front();
}

// A backlog of level-0 files (a process killed before any compaction of them
// could finish) is merged oldest first, a bounded batch per compaction; the
// newest copy of every record still wins, across the batch, the files left
// at level 0 and the level-1 files of earlier batches.
TEST(CompactionBatchTest, ABacklogIsMergedOldestFirstInBoundedBatches) {
  TempDir dir;
  const fs::path data = dir / "data";
  EngineOptions held;
  held.l0_compaction_threshold = 1'000;
  std::vector<EventId> ids;
  std::vector<std::string> l0_oldest_first;
  {
    auto engine = testing::open_test_engine(data, held);
    ASSERT_NE(engine, nullptr);
    for (int file = 0; file < 8; ++file) {
      for (int i = 0; i < 10; ++i) {
        auto id = engine->write_auto(testing::make_record(
            "acme", testing::note("file " + std::to_string(file) + " record " + std::to_string(i))));
        ASSERT_TRUE(id.has_value());
        ids.push_back(*id);
      }
      // Marks on records of the oldest files, written into newer ones.
      if (file == 5) {
        ASSERT_TRUE(engine->soft_delete(ids[3]).has_value());
        ASSERT_TRUE(engine->supersede(ids[12], ids[55]).has_value());
      }
      engine->rotate_memtable(true);
    }
    const std::vector<SstEntry> l0 = engine->manifest().l0();
    ASSERT_EQ(l0.size(), 8u);
    for (auto it = l0.rbegin(); it != l0.rend(); ++it) l0_oldest_first.push_back(it->filename);
  }
  EngineOptions batched;
  batched.l0_compaction_threshold = 3;
  batched.l0_compaction_max_records = 35;  // three files of 10, or 11 with the marks
  auto engine = testing::open_test_engine(data, batched);
  ASSERT_NE(engine, nullptr);
  auto l0_names = [&] {
    std::set<std::string> names;
    for (const SstEntry& e : engine->manifest().l0()) names.insert(e.filename);
    return names;
  };
  auto read_all = [&](const std::string& when) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::optional<CausalRecord> r = engine->get(ids[i]);
      ASSERT_TRUE(r.has_value()) << when << ": record " << i;
      EXPECT_EQ(r->deleted_at.has_value(), i == 3) << when << ": record " << i;
      EXPECT_EQ(r->superseded_by.has_value(), i == 12) << when << ": record " << i;
    }
  };
  read_all("before");

  // One more flush: the three oldest files merge (the threshold's count,
  // although they hold more than the bound), the five newer stay.
  ASSERT_TRUE(engine->write_auto(testing::make_record("acme", testing::note("trigger 1"))));
  engine->rotate_memtable(true);
  engine->wait_for_background_flush();
  ASSERT_EQ(engine->manifest().l1().size(), 1u);
  std::set<std::string> left = l0_names();
  for (int k = 0; k < 3; ++k) EXPECT_FALSE(left.count(l0_oldest_first[k])) << k;
  for (int k = 3; k < 8; ++k) EXPECT_TRUE(left.count(l0_oldest_first[k])) << k;
  read_all("after the first batch");

  // The next flushes take the rest, oldest first, until fewer than the
  // threshold remain.
  for (int round = 2; engine->manifest().l0().size() >= 3 && round < 10; ++round) {
    ASSERT_TRUE(engine->write_auto(
        testing::make_record("acme", testing::note("trigger " + std::to_string(round)))));
    engine->rotate_memtable(true);
    engine->wait_for_background_flush();
  }
  EXPECT_LT(engine->manifest().l0().size(), 3u);
  EXPECT_GE(engine->manifest().l1().size(), 3u);
  left = l0_names();
  for (const std::string& name : l0_oldest_first) EXPECT_FALSE(left.count(name)) << name;
  read_all("after the backlog");
  engine.reset();
  engine = testing::open_test_engine(data, batched);
  ASSERT_NE(engine, nullptr);
  read_all("reopened");
}

}  // namespace
}  // namespace halvane
