// Import of exported records and the embedding backfill: fidelity,
// idempotence, whole-file refusal, crash survival and the chain tip.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/portability.h"
#include "support/engine_fixture.h"
#include "trust/chain.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;
using testing::open_test_engine;
using testing::TempDir;

// Embeds every text as [byte length, 1, 0, ...].
class LengthEmbedder final : public Embedder {
 public:
  // The vector depends only on the byte length, so element 0 tells a test which text was embedded:
  // "hello" gives 5, "in memory" 9 and "in a table" 10. Its eight elements must agree with
  // dimension().
  EmbedResult<std::vector<float>> embed(std::string_view text) const override {
    std::vector<float> v(8, 0.0f);
    v[0] = static_cast<float>(text.size());
    v[1] = 1.0f;
    return v;
  }
  std::size_t dimension() const override { return 8; }
  std::string model_id() const override { return "length"; }
};

// Payload of the form {"text": t}. The embedding tests rely on this field: records built with it
// get a vector, those built with note() count as having no text.
JsonValue text(const std::string& t) {
  JsonObject o;
  o.insert_or_assign("text", JsonValue(t));
  return JsonValue(std::move(o));
}

// The records.json text of an export: a pretty array of full records.
std::string export_text(const std::vector<CausalRecord>& records) {
  std::string out;
  JsonWriter w(out, /*pretty=*/true);
  w.begin_array();
  // One writer serves the whole array, so the records become its elements in the order given.
  for (const CausalRecord& r : records) r.serialize(w);
  w.end_array();
  return out;
}

// Two stores take part in these tests: the fixture's own engine, which is the import target, and
// source stores opened under `other`. Ids, times and chain hashes of imported records therefore
// come from outside the target.
class ImportTest : public EngineTest {
 protected:
  // Records made in another store (`source`), read back as exported.
  std::vector<CausalRecord> source_records(StorageEngine& source,
                                           const std::vector<EventId>& ids) {
    // The result keeps the order of `ids`, which lets tests address a record by its position in
    // the history.
    std::vector<CausalRecord> out;
    for (const EventId& id : ids) {
      auto r = source.get(id);
      EXPECT_TRUE(r);
      out.push_back(*r);
    }
    return out;
  }

  // A small history in a second store: two tenants, causal links, a
  // deleted and a superseded record.
  std::vector<CausalRecord> make_history(const std::filesystem::path& dir) {
    // The source store is local to this function. The tests work on the returned records and never
    // need it again.
    auto src = open_test_engine(dir);
    std::vector<EventId> ids;
    // Writes one record and notes its id. The order of calls fixes the layout that tests index
    // into: a is 0, b is 1, c is 2 and d is 3.
    auto w = [&](const std::string& tenant, const std::string& t, std::vector<EventId> parents) {
      CausalRecord r = make_record(tenant, text(t));
      r.caused_by = std::move(parents);
      r.tags = {"t:" + t};
      auto id = src->write_auto(std::move(r));
      EXPECT_TRUE(id.has_value());
      ids.push_back(*id);
      return *id;
    };
    const EventId a = w("acme", "a", {});
    const EventId b = w("acme", "b", {a});
    const EventId c = w("beta", "c", {});
    // d is the last acme write, so its chain_hash is what the next acme record must link to once
    // this history is imported into an empty store.
    const EventId d = w("acme", "d", {a, b});
    // Both changes come after the writes and before the records are read back, so the returned
    // copies carry the deletion and the supersession. c is the only beta record, which leaves beta
    // without a live one.
    EXPECT_TRUE(src->soft_delete(c));
    EXPECT_TRUE(src->supersede(b, d));
    (void)d;
    return source_records(*src, ids);
  }

  // The scan is limited to 1000 records, so the count is exact only for tenants that stay below
  // that.
  std::uint64_t live_count(const std::string& tenant) {
    return engine->scan(tenant, std::nullopt, std::nullopt, 1000).size();
  }

  // Root for the source stores, kept apart from `tmp` so that source and target never share a
  // directory.
  TempDir other;
};

// The fields that matter most to import are compared one by one first, so a failure names the
// field that differs. The comparison of whole records then catches a difference anywhere else.
void expect_same_record(const CausalRecord& got, const CausalRecord& want) {
  EXPECT_EQ(got.event_id, want.event_id);
  EXPECT_EQ(got.timestamp, want.timestamp);
  EXPECT_EQ(got.write_ts, want.write_ts);
  EXPECT_EQ(got.commit_ts, want.commit_ts);
  EXPECT_EQ(got.caused_by, want.caused_by);
  EXPECT_EQ(got.chain_hash, want.chain_hash);
  EXPECT_EQ(got.prev_chain_hash, want.prev_chain_hash);
  EXPECT_EQ(got, want);  // every field
}

TEST_F(ImportTest, RoundTripKeepsEverythingAndReimportAddsNothing) {
  const auto history = make_history(other.path() / "src");
  const std::filesystem::path dir = tmp.path() / "export";
  std::filesystem::create_directories(dir);
  // records.json alone, as a user who filtered an export keeps it: nothing
  // else of the directory is needed.
  std::ofstream(dir / "records.json") << export_text(history);

  auto read = read_export_records(dir);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  auto report = engine->import_records(std::move(*read));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // Comparing the whole JSON pins the field names and their order as well as the values. The four
  // records are a, b, c and d, and the deleted c still counts as imported and puts beta among the
  // tenants.
  EXPECT_EQ(report->to_json(),
            R"({"imported":4,"skipped_duplicates":0,"reembedded":0,"tenants":["acme","beta"],)"
            R"("chain_intact_after":true,"chain_feature_enabled":true,"note":")" +
                std::string(kImportNote) + "\"}");
  // This includes the soft-deleted c: get() must return it with its deletion state, although scans
  // leave it out.
  for (const CausalRecord& r : history) expect_same_record(*engine->get(r.event_id), r);
  // d names a and b as its causes, so the import has to feed the causal graph and not just store
  // the records.
  EXPECT_EQ(engine->dag().causes_of(history[3].event_id), history[3].caused_by);
  EXPECT_EQ(live_count("acme"), 3u);  // a, b (superseded, still stored), d
  EXPECT_EQ(live_count("beta"), 0u);  // c was deleted before the export
  EXPECT_EQ(engine->tag_index().lookup("acme", "t:a")->size(), 1u);

  // The directory is read again because the first result was moved into the engine. All four ids
  // are now stored, so nothing is imported, no tenant is touched, and chain_feature_enabled turns
  // false while the chain still counts as intact.
  auto again = engine->import_records(*read_export_records(dir));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->imported, 0u);
  EXPECT_EQ(again->skipped_duplicates, 4u);
  EXPECT_TRUE(again->tenants.empty());
  EXPECT_TRUE(again->chain_intact_after);
  EXPECT_FALSE(again->chain_feature_enabled);

  // A crash (no drain) loses nothing, and new writes extend the chain.
  reopen();
  for (const CausalRecord& r : history) expect_same_record(*engine->get(r.event_id), r);
  const EventId next = write_note("acme", "after import");
  // history[3] is d, the newest acme record. A different link here would mean that recovery lost
  // the imported tip and forked the chain.
  EXPECT_EQ(engine->get(next)->prev_chain_hash, history[3].chain_hash);
  EXPECT_TRUE(engine->recall_consistency_check(TenantId("acme")).intact);
}

TEST_F(ImportTest, ABadRecordRefusesTheWholeFile) {
  auto good = make_record("acme", note("good"));
  good.commit_ts = good.write_ts;
  const std::uint64_t wall = HybridTimestamp::wall_clock_ms();
  // An empty message means the full text is not compared. The error must then be an
  // InputValidation whose text mentions the wall clock.
  struct Case {
    const char* what;
    CausalRecord bad;
    std::string message;
  };
  std::vector<Case> cases;
  {
    auto r = make_record("acme", note("x"));
    r.tenant_id = TenantId("../../escape");
    cases.push_back({"path-like tenant", r,
                     "Invalid tenant ID: tenant ID contains invalid characters: \"../../escape\" "
                     "(only [a-zA-Z0-9_-] allowed)"});
  }
  {
    auto r = make_record("acme", note("x"));
    r.tenant_id = TenantId("");
    cases.push_back({"empty tenant", r, "Invalid tenant ID: tenant ID must not be empty"});
  }
  {
    auto r = make_record("acme", note("x"));
    // 2 * 86'400'000 ms is two days ahead of the wall clock.
    r.timestamp = r.write_ts = HybridTimestamp{wall + 2 * 86'400'000ull, 0};
    cases.push_back({"dated beyond the skew guard", r, ""});
  }
  {
    auto r = make_record("acme", note("x"));
    // Only write_ts is moved here and timestamp stays current, so a guard that looked at timestamp
    // alone would let this record through.
    r.write_ts = HybridTimestamp{wall + 2 * 86'400'000ull, 0};
    cases.push_back({"write time beyond the skew guard", r, ""});
  }
  for (Case& c : cases) {
    // The good record goes first on purpose: an import that stored records while still checking
    // the rest would leave it behind. Since each refusal must leave the store empty, the same
    // record serves every case.
    auto res = engine->import_records({good, c.bad});
    ASSERT_FALSE(res.has_value()) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(res.error().message(), c.message) << c.what;
    } else {
      EXPECT_TRUE(res.error().is<OrviError::InputValidation>()) << c.what;
      EXPECT_NE(res.error().message().find("ahead of the wall clock"), std::string::npos);
    }
    EXPECT_FALSE(engine->get(good.event_id)) << c.what;
    EXPECT_EQ(engine->total_records(), 0u);
    // Zero partitions means the refused import did not even start a log for the good record's
    // tenant.
    EXPECT_EQ(engine->wal_partition_count(), 0u) << c.what;
  }
  // Nothing outside the data directory, and the store still opens.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "escape_user.000000.wal"));
  reopen();
  EXPECT_EQ(engine->total_records(), 0u);

  // A record an hour ahead is within the guard: imported, and the store
  // still opens afterwards.
  auto ahead = make_record("acme", note("soon"));
  // 3'600'000 ms is one hour, applied to all three times so that none of them trips the guard.
  ahead.timestamp = ahead.write_ts = ahead.commit_ts = HybridTimestamp{wall + 3'600'000, 0};
  ASSERT_TRUE(engine->import_records({ahead}).has_value());
  // Importing must push the engine's clock past the record, though the wall clock is still an hour
  // behind. Otherwise later writes would be stamped earlier than a record already stored.
  EXPECT_GT(engine->clock()->now(), ahead.write_ts);
  reopen();
  EXPECT_TRUE(engine->get(ahead.event_id));
}

TEST_F(ImportTest, ImportedRecordsSurviveACrashBelowTheFlushedMark) {
  // Records made long ago elsewhere ...
  const auto history = make_history(other.path() / "src");
  // ... imported into a store whose flushed high-water mark is newer.
  write_note("acme", "local");
  ASSERT_TRUE(engine->drain().has_value());
  // Checks the setup: the history was written before the local record, so its write times lie
  // below the mark that the drain set. Recovery that skipped log entries by write time alone would
  // drop the import.
  ASSERT_GT(engine->manifest().flushed_high_water_mark(), history.back().write_ts);
  ASSERT_TRUE(engine->import_records(history).has_value());
  reopen();
  for (const CausalRecord& r : history) {
    auto got = engine->get(r.event_id);
    ASSERT_TRUE(got) << "imported record lost in recovery";
    EXPECT_EQ(*got, r);
  }
}

TEST_F(ImportTest, ImportedRecordsSurviveLogCollection) {
  // The option is set before open() so that the reopened engine uses it.
  options.wal_segment_bytes = 2048;  // many small segments
  open();
  const auto history = make_history(other.path() / "src");
  // An older memtable that cannot flush yet (an open transaction) ...
  const TxnId txn = engine->begin_txn();
  ASSERT_TRUE(engine->write(txn, make_record("acme", note("pending"))).has_value());
  // Freezes the memtable that holds the pending write, so the import goes into a fresh one.
  engine->rotate_memtable(true);
  // ... the import lands in the younger one, with several segments of log ...
  std::vector<CausalRecord> many = history;
  for (int i = 0; i < 40; ++i) {
    auto r = make_record("old", note("padding padding padding padding " + std::to_string(i)));
    // Write times of 1'000'000 to 1'000'039 ms are far older than anything written locally.
    // Collection that judged a segment by these times would take it for flushed while its records
    // exist only in memory and in the log.
    r.timestamp = r.write_ts = r.commit_ts = HybridTimestamp{1'000'000 + static_cast<std::uint64_t>(i), 0};
    many.push_back(r);
  }
  ASSERT_TRUE(engine->import_records(many).has_value());
  // ... then the older memtable flushes and the log below its mark goes.
  ASSERT_TRUE(engine->commit_txn(txn).has_value());
  // The commit has to come first, because the open transaction holds this memtable back.
  // value_or(false) makes both an error and a flush that found nothing fail the test.
  ASSERT_TRUE(engine->flush_oldest_frozen_memtable().value_or(false));
  (void)engine->wal().gc_segments_before(engine->manifest().flushed_high_water_mark());
  reopen();
  for (const CausalRecord& r : many) ASSERT_TRUE(engine->get(r.event_id)) << "lost after collection";
}

// The tip of a tenant's chain must be its newest record, not the one that arrived last. Here the
// import arrives after "local 2" but is older, so "local 3" must still link to "local 2".
TEST_F(ImportTest, OlderExportDoesNotForkANewerChain) {
  const auto history = make_history(other.path() / "src");
  // This store's own acme records are newer than the export.
  write_note("acme", "local 1");
  const EventId local = write_note("acme", "local 2");
  ASSERT_TRUE(engine->import_records(history).has_value());
  const EventId next = write_note("acme", "local 3");
  EXPECT_EQ(engine->get(next)->prev_chain_hash, engine->get(local)->chain_hash);
  // The same after a restart.
  reopen();
  const EventId after = write_note("acme", "local 4");
  EXPECT_EQ(engine->get(after)->prev_chain_hash, engine->get(next)->chain_hash);
}

TEST_F(ImportTest, OlderImportInTheLogDoesNotMoveTheTipBackAfterARestart) {
  const auto history = make_history(other.path() / "src");
  // The tenant's newest record is in a table file; only the import is in the log.
  const EventId local = write_note("acme", "local");
  ASSERT_TRUE(engine->drain().has_value());
  ASSERT_TRUE(engine->import_records(history).has_value());
  reopen();  // no drain: recovery replays the import from the log
  const EventId after = write_note("acme", "after restart");
  // After the restart the log offers only the older import, whose newest acme record is d.
  // Recovery has to weigh it against the record in the table file, or the new write would link to
  // d and fork the chain.
  EXPECT_EQ(engine->get(after)->prev_chain_hash, engine->get(local)->chain_hash);
}

// Records an export leaves out (here soft-deleted ones) travel as chain
// links; imported with them, the chain is whole wherever the left-out records
// sat, later writes extend it (before and after a restart), and a second
// import adds nothing.
TEST_F(ImportTest, ChainLinksOfLeftOutRecordsKeepTheChainWhole) {
  // Positions of the deleted records among five: the first, a middle one, the last, two that are
  // not adjacent, and all of them.
  const std::vector<std::vector<std::size_t>> cases = {{0}, {2}, {4}, {1, 3}, {0, 1, 2, 3, 4}};
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    // The target engine is shared by all the cases, so each gets its own tenant and thereby its
    // own chain.
    const std::string tenant = "t" + std::to_string(c);
    auto src = open_test_engine(other.path() / ("src" + std::to_string(c)));
    std::vector<EventId> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(*src->write_auto(make_record(tenant, note("m"))));
    for (std::size_t i : cases[c]) ASSERT_TRUE(src->soft_delete(ids[i]));
    std::vector<CausalRecord> live = src->scan(tenant, std::nullopt, std::nullopt, 100);
    // Deleted records still have a link, so there are five whatever the case deletes.
    std::vector<PurgedLink> links = src->chain_links(TenantId(tenant));
    ASSERT_EQ(links.size(), 5u);
    // Drops the links whose records travel in full, leaving one for each deleted record. For {1,
    // 3} that is three live records and two links.
    std::erase_if(links, [&](const PurgedLink& l) {
      return std::any_of(live.begin(), live.end(),
                         [&](const CausalRecord& r) { return r.event_id == l.event_id; });
    });
    ASSERT_EQ(links.size(), cases[c].size());

    // Without the links, a gap shows wherever a left-out record is not last.
    auto rep = engine->import_records(live, links);
    ASSERT_TRUE(rep) << rep.error().message();
    // Links do not count as imported records: deleting {1, 3} gives 3, and deleting all five gives
    // 0.
    EXPECT_EQ(rep->imported, 5 - cases[c].size());
    EXPECT_TRUE(engine->recall_consistency_check(TenantId(tenant)).intact);
    const EventId next = write_note(tenant, "next");
    EXPECT_TRUE(engine->recall_consistency_check(TenantId(tenant)).intact);
    // Five links from the source, whether from records or adopted alone, plus one for "next".
    EXPECT_EQ(engine->chain_links(TenantId(tenant)).size(), 6u);

    reopen();
    auto again = engine->import_records(live, links);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->imported, 0u);
    // Still six: links adopted earlier were kept over the restart and are not added a second time.
    EXPECT_EQ(engine->chain_links(TenantId(tenant)).size(), 6u);
    const EventId after = write_note(tenant, "after restart");
    // The repeated import ran just before this write, so the check also shows that it did not pull
    // the tip back from "next".
    EXPECT_EQ(engine->get(after)->prev_chain_hash, engine->get(next)->chain_hash);
    EXPECT_TRUE(engine->recall_consistency_check(TenantId(tenant)).intact);
  }
}

TEST_F(ImportTest, ChainLinkOfAStoredRecordOrABadTenantIsNotAdopted) {
  const EventId mine = write_note("acme", "mine");
  const std::vector<PurgedLink> own = engine->chain_links(TenantId("acme"));
  ASSERT_EQ(own.size(), 1u);
  // The only link belongs to a record stored here, so the import succeeds but must leave the chain
  // as it was.
  ASSERT_TRUE(engine->import_records({}, own));
  EXPECT_EQ(engine->chain_links(TenantId("acme")), own);

  PurgedLink bad = own[0];
  bad.tenant = TenantId("bad tenant");
  // A fresh id keeps the link from matching the stored record, which leaves the tenant as the only
  // reason to refuse it. The space in "bad tenant" is outside the allowed characters.
  bad.event_id = EventId::generate_v7();
  auto rep = engine->import_records({}, {bad});
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error().kind(), OrviError::Kind::InvalidTenantId);
  // Neither the link of the stored record nor the refused one may reach the file of adopted links.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "sstables" / "purged_links.log"));
  (void)mine;
}

TEST_F(ImportTest, UncommittedRecordsArriveCommitted) {
  auto r = make_record("acme", note("exported mid-transaction"));
  ASSERT_EQ(r.commit_ts, UNCOMMITTED_COMMIT_TS);
  ASSERT_TRUE(engine->import_records({r}).has_value());
  // Import replaces the uncommitted marker with the record's own write time. Without that the
  // record would stay invisible to scans, which the live count checks.
  EXPECT_EQ(engine->get(r.event_id)->commit_ts, r.write_ts);
  EXPECT_EQ(live_count("acme"), 1u);
}

TEST_F(ImportTest, ObservedTimeIsIndexed) {
  JsonObject p;
  p.insert_or_assign("observed_at_ms", JsonValue(std::uint64_t{5'000}));
  auto r = make_record("acme", JsonValue(std::move(p)));
  JsonObject q;
  q.insert_or_assign("observed_at_ms", JsonValue(-5));
  auto negative = make_record("acme", JsonValue(std::move(q)));
  // The negative time does not fail the import; that record is merely absent from the index
  // queried below.
  ASSERT_TRUE(engine->import_records({r, negative}).has_value());
  EXPECT_EQ(engine->observed_time_index().query_range("acme", 0, 10'000),
            std::vector<EventId>{r.event_id});
}

TEST_F(ImportTest, ExportFileErrors) {
  const std::filesystem::path dir = tmp.path() / "bad";
  // The directory does not exist yet. The message must name the records.json path inside it, not
  // just the directory.
  auto read = read_export_records(dir);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ExportReadError::Kind::Read);
  EXPECT_EQ(read.error().message,
            "import_memory: reading \"" + (dir / "records.json").string() +
                "\" failed: No such file or directory (os error 2) (expected a ORVI export "
                "directory containing records.json)");
  std::filesystem::create_directories(dir);
  // In turn: an object instead of an array, content after the array, an element that is not a
  // record, and a byte that is never valid UTF-8. The last is reported as a reading failure, the
  // others as an invalid array.
  for (const char* body : {"{}", "[] x", "[1]", "\xff[]"}) {
    // The temporary stream closes at the end of the statement, so the body is on disk before it is
    // read back.
    std::ofstream(dir / "records.json", std::ios::trunc) << body;
    auto r = read_export_records(dir);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_TRUE(r.error().message.starts_with(
                    body[0] == '\xff' ? "import_memory: reading "
                                      : "import_memory: records.json is not a valid ORVI export "
                                        "array: "))
        << r.error().message;
  }
  std::ofstream(dir / "records.json", std::ios::trunc) << " [ ] \n";
  // The fallback holds one record, so a failed read cannot pass for an empty export.
  EXPECT_TRUE(read_export_records(dir).value_or(std::vector<CausalRecord>{1}).empty());
}

TEST_F(ImportTest, ImportEmbedsRecordsWithoutVectors) {
  engine->install_embedder(std::make_shared<LengthEmbedder>());
  auto with_text = make_record("acme", text("hello"));
  auto without_text = make_record("acme", note("no text field"));
  auto report = engine->import_records({with_text, without_text});
  ASSERT_TRUE(report.has_value());
  // Only the record with a text field is counted. The other is imported without a vector and is
  // not an error.
  EXPECT_EQ(report->reembedded, 1u);
  EXPECT_EQ(engine->get(with_text.event_id)->embedding, (std::vector<float>{5, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(engine->get(without_text.event_id)->embedding);
}

TEST_F(ImportTest, ReembedBackfillsMemtableAndTableRecords) {
  // With automatic embedding off, the writes below are stored without vectors, which gives the
  // backfill something to do.
  config.auto_embed = false;
  open();
  auto off = engine->reembed(TenantId("acme"));
  EXPECT_EQ(off.to_json(),
            R"({"tenant_id":"acme","embedder_active":false,"scanned":0,"embedded":0,)"
            R"("already_embedded":0,"skipped_no_text":0,"errors":0,"note":"No embedder active )"
            R"((embedding disabled). Enable it (e.g. embedding=\"local\") before backfilling."})");
  // The drain moves this record into a table file, while the next two writes stay in the memtable.
  // The backfill has to reach both places.
  auto flushed = engine->write_auto(make_record("acme", text("in a table")));
  ASSERT_TRUE(engine->drain().has_value());
  auto resident = engine->write_auto(make_record("acme", text("in memory")));
  write_note("acme", "no text");
  ASSERT_TRUE(flushed && resident);
  ASSERT_FALSE(engine->get(*flushed)->embedding);

  config.auto_embed = true;
  open();
  engine->install_embedder(std::make_shared<LengthEmbedder>());
  EXPECT_EQ(engine->reembed(TenantId("empty")).note,
            "Backfilled 0 of 0 live records; 0 already embedded. Embedding is not in the chain "
            "hash, so tamper-evident integrity is preserved.");
  auto first = engine->reembed(TenantId("acme"));
  EXPECT_TRUE(first.embedder_active);
  // Two records have text and one does not, so 3 scanned splits into 2 embedded and 1 skipped.
  EXPECT_EQ(first.scanned, 3u);
  EXPECT_EQ(first.embedded, 2u);
  EXPECT_EQ(first.skipped_no_text, 1u);
  EXPECT_EQ(first.errors, 0u);
  // 10 and 9 are the byte lengths of "in a table" and "in memory", so each record got the vector
  // of its own text.
  EXPECT_EQ(engine->get(*flushed)->embedding->at(0), 10.0f);
  EXPECT_EQ(engine->get(*resident)->embedding->at(0), 9.0f);

  auto second = engine->reembed(TenantId("acme"));
  // Records that already have a vector are counted but not embedded again, so the backfill can be
  // repeated.
  EXPECT_EQ(second.embedded, 0u);
  EXPECT_EQ(second.already_embedded, 2u);
  // The chain does not cover embeddings, and the vectors survive a restart.
  EXPECT_TRUE(engine->recall_consistency_check(TenantId("acme")).intact);
  reopen();
  EXPECT_EQ(engine->get(*flushed)->embedding->at(0), 10.0f);
  EXPECT_EQ(engine->get(*resident)->embedding->at(0), 9.0f);
}

}  // namespace
}  // namespace halvane
