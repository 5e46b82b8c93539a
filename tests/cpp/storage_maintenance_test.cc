// Engine procedures driven by the Python methods: observed-time query, recall
// feedback, the garbage-collection sweep and recall weights.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "database/database.h"
#include "retention/gc_sweep.h"
#include "retention/recall_feedback.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;

// Runs the engine's maintenance procedures on real stored records and checks both what they report
// and what the records look like afterwards. The engine tests write records, call the
// observed-time query, recall feedback or the sweep, then read back through get and scan. The
// fixture's flush helper pushes records out of memory into table files, so the same procedures can
// be checked against both places. The recall-weight tests at the end need no engine and check
// validation, number text and per-tenant lookup.
class MaintenanceTest : public EngineTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // failed write is reported with the engine's message and gives a default EventId, so the test
  // carries on and later comparisons fail too.
  EventId write_payload(const std::string& tenant, const std::string& json,
                        std::vector<std::string> tags = {},
                        MemoryScope scope = MemoryScope::User) {
    auto payload = parse_json(json);
    EXPECT_TRUE(payload.has_value());
    CausalRecord r = make_record(tenant, std::move(*payload), scope);
    r.tags = std::move(tags);
    auto id = engine->write_auto(std::move(r));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }
  // Keeps the input order, so comparing two lists of ids also checks how the records were sorted.
  std::vector<EventId> ids(const std::vector<CausalRecord>& recs) {
    std::vector<EventId> out;
    for (const auto& r : recs) out.push_back(r.event_id);
    return out;
  }
  // Rotates first, because only frozen memtables can be flushed, then flushes the oldest one until
  // the engine reports nothing left. The closing count of zero shows that later reads have to come
  // from table files. A failing ASSERT here leaves only this helper, not the calling test.
  void flush_all() {
    engine->rotate_memtable(true);
    while (true) {
      auto f = engine->flush_oldest_frozen_memtable();
      ASSERT_TRUE(f.has_value());
      if (!*f) break;
    }
    ASSERT_EQ(engine->total_memory_records(), 0u);
  }
};

// ----------------------------------------------------------- observed time

TEST_F(MaintenanceTest, ObservedTimeNewestFirstWithFilters) {
  const EventId a = write_payload("t", R"({"observed_at_ms": 1000})", {"x"});
  // The only record with an available_at_ms, which is why it alone survives the case with a
  // cut-off of 50 and nothing survives at 49.
  const EventId b = write_payload("t", R"({"observed_at_ms": 3000, "available_at_ms": 50})");
  const EventId c = write_payload("t", R"({"observed_at_ms": 2000})", {"y"},
                                  MemoryScope::Workspace);
  // Negative key falls through to the envelope's observation time.
  auto envelope = EpistemicEnvelope::from_json_text(
      R"({"kind":"observation","status":"observed","source":"s","subject":"x",
          "observed_at":{"wall_ms":2500,"logical":0},"confidence":0.5,
          "validity":{"valid_from":{"wall_ms":0,"logical":0},"valid_until":null},
          "provenance":null,"relationships":[]})");
  ASSERT_TRUE(envelope.has_value());
  auto d_written = engine->write_epistemic(TenantId("t"), MemoryScope::User,
                                           *parse_json(R"({"observed_at_ms": -1})"), *envelope,
                                           "tester", {}, std::nullopt);
  ASSERT_TRUE(d_written.has_value()) << d_written.error().message();
  const EventId d = *d_written;
  // Neither of the next two may appear: one belongs to another tenant, the other lies past the
  // window's end of 5000.
  write_payload("other", R"({"observed_at_ms": 2000})");
  write_payload("t", R"({"observed_at_ms": 99999})");

  ObservedTimeQuery q;
  q.observed_start_ms = 0;
  q.observed_end_ms = 5000;
  // Taken just before the query so the check below proves that one query counts as exactly one
  // scan.
  const std::uint64_t scans = engine->stats().reads_scan.get();
  // Observed times in order are 3000, 2500 (from the envelope), 2000 and 1000.
  EXPECT_EQ(ids(query_observed_time(*engine, TenantId("t"), q)),
            (std::vector<EventId>{b, d, c, a}));
  EXPECT_EQ(engine->stats().reads_scan.get(), scans + 1);

  struct Case {
    const char* what;
    ObservedTimeQuery q;
    std::vector<EventId> want;
  };
  // Copies the base query by value, so a change made for one case cannot leak into the next and
  // the 0 to 5000 window stays unless a case replaces it.
  auto with = [&](auto f) {
    ObservedTimeQuery x = q;
    f(x);
    return x;
  };
  // The limit applies after sorting, so 2 keeps the newest two. One matching tag is enough, and an
  // empty tag list filters nothing, unlike a limit of 0, which returns nothing. Both window ends
  // are inclusive: 2000 to 2500 returns the records at exactly those times.
  const std::vector<Case> cases = {
      {"limit", with([](auto& x) { x.limit = 2; }), {b, d}},
      {"limit 0", with([](auto& x) { x.limit = 0; }), {}},
      {"scope", with([](auto& x) { x.scope = MemoryScope::Workspace; }), {c}},
      {"tags", with([](auto& x) { x.tags = std::vector<std::string>{"y", "x"}; }), {c, a}},
      {"empty tags", with([](auto& x) { x.tags = std::vector<std::string>{}; }), {b, d, c, a}},
      {"available", with([](auto& x) { x.available_as_of_ms = 50; }), {b}},
      {"not yet available", with([](auto& x) { x.available_as_of_ms = 49; }), {}},
      {"window", with([](auto& x) { x.observed_start_ms = 2000; x.observed_end_ms = 2500; }),
       {d, c}},
  };
  for (const Case& c2 : cases) {
    EXPECT_EQ(ids(query_observed_time(*engine, TenantId("t"), c2.q)), c2.want) << c2.what;
  }
}

TEST_F(MaintenanceTest, ObservedTimeLeavesOutDeletedRecordsInMemoryAndInTables) {
  const EventId a = write_payload("t", R"({"observed_at_ms": 10})");
  const EventId b = write_payload("t", R"({"observed_at_ms": 20})");
  // Deleted while still in memory, so the flush has to carry the deletion into the table. The
  // other record is deleted after the flush, when only a table holds it.
  ASSERT_TRUE(engine->soft_delete(a).has_value());
  flush_all();
  ASSERT_TRUE(engine->soft_delete(b).has_value());
  ObservedTimeQuery q;
  q.observed_end_ms = 100;
  EXPECT_TRUE(query_observed_time(*engine, TenantId("t"), q).empty());
}

// ---------------------------------------------------------------- feedback

TEST_F(MaintenanceTest, FeedbackStepsCapsAndFloors) {
  CausalRecord hi = make_record("t", note("hi"));
  // Chosen so that one step crosses the limit: 0.98 + 0.05 would be 1.03 and is capped at 1.0,
  // while 0.005 - 0.01 would be negative and is floored at 0.0.
  hi.importance = 0.98;
  CausalRecord lo = make_record("t", note("lo"));
  lo.importance = 0.005;
  const EventId h = *engine->write_auto(hi);
  const EventId l = *engine->write_auto(lo);
  const EventId twice = write_note("t", "twice");
  const EventId foreign = write_note("u", "foreign");
  // Repeated ids count again: one change for h, two for the repeated id, then one negative change
  // for l and one more for the repeated id make 5. The other tenant's record and the unknown id
  // add nothing.
  const std::uint64_t changed = apply_recall_feedback(
      *engine, TenantId("t"), {h, twice, twice, foreign, EventId::generate_v7()}, {l, twice});
  EXPECT_EQ(changed, 5u);
  EXPECT_EQ(engine->get(h)->importance, 1.0);
  EXPECT_EQ(engine->get(h)->access_count, 1u);
  EXPECT_EQ(engine->get(l)->importance, 0.0);
  // Negative feedback lowers importance but is not an access, so the count stays at 0.
  EXPECT_EQ(engine->get(l)->access_count, 0u);
  EXPECT_DOUBLE_EQ(engine->get(twice)->importance, 0.5 + 0.05 + 0.05 - 0.01);
  EXPECT_EQ(engine->get(twice)->access_count, 2u);
  EXPECT_EQ(engine->get(foreign)->importance, 0.5);
  EXPECT_EQ(engine->get(foreign)->access_count, 0u);
}

TEST_F(MaintenanceTest, FeedbackReachesRecordsThatLiveOnlyInTableFiles) {
  const EventId id = write_note("t", "flushed");
  flush_all();
  // After the flush no memtable holds the record, so the feedback has to find it in a table and
  // still count one change.
  EXPECT_EQ(apply_recall_feedback(*engine, TenantId("t"), {id}, {}), 1u);
  auto got = engine->get(id);
  ASSERT_TRUE(got.has_value());
  EXPECT_DOUBLE_EQ(got->importance, 0.55);
  EXPECT_EQ(got->access_count, 1u);
  // The updated copy is logged: it survives a restart without a flush.
  reopen();
  got = engine->get(id);
  ASSERT_TRUE(got.has_value());
  EXPECT_DOUBLE_EQ(got->importance, 0.55);
  EXPECT_EQ(got->access_count, 1u);
  // And it is the copy the tables keep once flushed.
  flush_all();
  reopen();
  got = engine->get(id);
  ASSERT_TRUE(got.has_value());
  EXPECT_DOUBLE_EQ(got->importance, 0.55);
  // Compaction keeps the updated copy too.
  for (int i = 0; i < 4; ++i) {
    // Flushing after each filler note gives compaction several tables to merge. The check that L1
    // is not empty shows that it ran.
    write_note("t", "filler " + std::to_string(i));
    flush_all();
  }
  ASSERT_FALSE(engine->manifest().l1().empty());
  got = engine->get(id);
  ASSERT_TRUE(got.has_value());
  EXPECT_DOUBLE_EQ(got->importance, 0.55);
  // The record itself is untouched otherwise: the chain still verifies.
  EXPECT_TRUE(engine->recall_consistency_check(TenantId("t")).intact);
}

// ----------------------------------------------------------------- gc sweep

TEST_F(MaintenanceTest, KeepScoreTerms) {
  CausalRecord r = make_record("t", note("x"));
  // With no accesses or parents the score is 0.1 from importance plus a recency part of 0.3 that
  // halves per half-life: 0.1 + 0.15 = 0.25 after one, 0.1 + 0.075 = 0.175 after two.
  r.last_accessed = HybridTimestamp{1'000'000'000, 0};
  const std::uint64_t hl = 24ull * 3600 * 1000;
  EXPECT_NEAR(gc_keep_score(r, 1'000'000'000 + hl, 24.0), 0.25, 1e-12);
  EXPECT_NEAR(gc_keep_score(r, 1'000'000'000 + 2 * hl, 24.0), 0.175, 1e-12);
  EXPECT_NEAR(gc_keep_score(r, 0, 24.0), 0.4, 1e-12);  // negative age counts as 0
  // A half-life of 0 switches decay off, so a record 99 days old keeps the full 0.4.
  EXPECT_NEAR(gc_keep_score(r, 1'000'000'000 + 99 * hl, 0.0), 0.4, 1e-12);
  // Large counts level off: 500 accesses and 20 parents together add 0.5 to the 0.3 for recency
  // and 0.1 for importance.
  r.access_count = 500;
  r.importance_hint = 0.5;
  r.caused_by.assign(20, EventId::generate_v7());
  EXPECT_NEAR(gc_keep_score(r, 1'000'000'000, 24.0), 0.2 + 0.3 + 0.3 + 0.1, 1e-12);
}

TEST_F(MaintenanceTest, SweepProtectsAndDeletes) {
  // Old records: last_accessed far in the past.
  auto old_record = [&](const std::string& text) {
    CausalRecord r = make_record("t", note(text));
    // Removes practically the whole recency part, so importance and parents alone decide the
    // score.
    r.last_accessed = HybridTimestamp{1, 0};
    return r;
  };
  CausalRecord hinted = old_record("hinted");
  // Protection starts at exactly 0.8. The next record's 0.79 falls just short and scores 0.79 *
  // 0.2 = 0.158.
  hinted.importance_hint = 0.8;
  const EventId h = *engine->write_auto(hinted);
  CausalRecord almost = old_record("almost");
  almost.importance_hint = 0.79;
  const EventId a = *engine->write_auto(almost);
  const EventId parent = *engine->write_auto(old_record("parent"));
  CausalRecord child = old_record("child");
  // Being named as a cause protects the parent, although its own score is no higher than the
  // child's. Having a cause protects nothing: it only adds 0.03 to the child's score.
  child.caused_by = {parent};
  const EventId c = *engine->write_auto(child);
  const EventId fresh = write_note("t", "fresh");  // last_accessed now: score 0.4
  write_note("other", "untouched");

  auto dry = gc_sweep(*engine, TenantId("t"), true);
  // The five are one protected by importance, one by causality, two to delete, and the fresh
  // record, which its score keeps.
  EXPECT_EQ(dry.scanned, 5u);
  EXPECT_EQ(dry.protected_by_importance, 1u);
  EXPECT_EQ(dry.protected_by_causal, 1u);
  EXPECT_EQ(dry.deleted, 2u);  // almost (0.158) and the child (0.13)
  EXPECT_EQ(dry.failed, 0u);
  EXPECT_TRUE(dry.dry_run);
  EXPECT_EQ(engine->scan("t", std::nullopt, std::nullopt, 100).size(), 5u);

  auto real = gc_sweep(*engine, TenantId("t"), false);
  EXPECT_EQ(real.deleted, 2u);
  EXPECT_FALSE(real.dry_run);
  // The sweep deletes softly: get still returns the record, now with a deletion time.
  EXPECT_TRUE(engine->get(a)->deleted_at.has_value());
  EXPECT_TRUE(engine->get(c)->deleted_at.has_value());
  EXPECT_FALSE(engine->get(h)->deleted_at.has_value());
  EXPECT_FALSE(engine->get(parent)->deleted_at.has_value());
  EXPECT_FALSE(engine->get(fresh)->deleted_at.has_value());
  EXPECT_EQ(engine->scan("other", std::nullopt, std::nullopt, 100).size(), 1u);
}

TEST_F(MaintenanceTest, SweepKeepsAccessedRecordsWithParents) {
  const EventId parent = write_note("t", "p");
  CausalRecord child = make_record("t", note("c"));
  child.last_accessed = HybridTimestamp{1, 0};
  child.caused_by = {parent};
  const EventId c = *engine->write_auto(child);
  // An otherwise similar child was deleted in the test above; one positive feedback is enough to
  // keep this one.
  apply_recall_feedback(*engine, TenantId("t"), {c}, {});
  auto rep = gc_sweep(*engine, TenantId("t"), true);
  EXPECT_EQ(rep.scanned, 2u);
  EXPECT_EQ(rep.protected_by_causal, 1u);  // the parent
  EXPECT_EQ(rep.deleted, 0u);
  EXPECT_EQ(rep.protected_by_importance, 0u);
}

// ------------------------------------------------------------ recall weights

TEST(RecallWeightsTest, Validation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    RecallWeights w;
    const char* error;  // nullptr: valid
  };
  // Ranges are checked before the sum: the 1.5 case adds up to 2.1 but reports the range. Negative
  // zero counts as in range, and the sum has some slack, so 1.005 passes while 1.1 does not.
  const std::vector<Case> cases = {
      {{}, nullptr},
      {{1.5f, 0.2f, 0.15f, 0.15f, 0.1f}, "similarity weight must be in [0.0, 1.0], got 1.5"},
      {{0.4f, 2.0f, 0.15f, 0.15f, 0.1f}, "recency weight must be in [0.0, 1.0], got 2"},
      {{0.4f, 0.2f, nan, 0.15f, 0.1f}, "causal_proximity weight must be in [0.0, 1.0], got NaN"},
      {{0.4f, 0.2f, 0.15f, -0.5f, 0.1f}, "importance weight must be in [0.0, 1.0], got -0.5"},
      {{-0.0f, 0.5f, 0.15f, 0.25f, 0.1f}, nullptr},
      {{0.5f, 0.2f, 0.15f, 0.15f, 0.1f}, "weights must sum to ~1.0, got 1.1"},
      {{0.405f, 0.2f, 0.15f, 0.15f, 0.1f}, nullptr},
  };
  for (const Case& c : cases) {
    auto r = c.w.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message(), std::string("Internal error: ") + c.error);
    }
  }
}

TEST(RecallWeightsTest, PlainFloatText) {
  // Uses the shortest digits that identify the float, with no exponent and no trailing ".0"; the
  // validation messages above show numbers in this form.
  EXPECT_EQ(format_f32_plain(1.5f), "1.5");
  EXPECT_EQ(format_f32_plain(2.0f), "2");
  EXPECT_EQ(format_f32_plain(0.3f), "0.3");
  EXPECT_EQ(format_f32_plain(1e-7f), "0.0000001");
  EXPECT_EQ(format_f32_plain(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(format_f32_plain(-std::numeric_limits<float>::infinity()), "-inf");
}

TEST(RecallWeightsTest, MapDefaultsAndReplaces) {
  RecallWeightsMap m;
  // A tenant without an entry gets the default weights, and setting one tenant's weights leaves
  // another's at the default.
  EXPECT_EQ(m.get(TenantId("a")), RecallWeights{});
  RecallWeights w{0.3f, 0.3f, 0.1f, 0.2f, 0.1f};
  m.set(TenantId("a"), w);
  EXPECT_EQ(m.get(TenantId("a")), w);
  EXPECT_EQ(m.get(TenantId("b")), RecallWeights{});
}

}  // namespace
}  // namespace halvane
