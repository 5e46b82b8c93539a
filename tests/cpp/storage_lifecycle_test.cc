// The record lifecycle: supersession and current-head walks, dissent and
// evidence, visibility at a time, retention state, scoped effects, and marks
// on records that live only in table files.
#include <gtest/gtest.h>

#include "engine/lifecycle.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;

class LifecycleTest : public EngineTest {
 protected:
  // A typed record of `tenant` with the given relationships (their targets
  // become causal parents) and explicit parents.
  EventId typed(const std::vector<std::pair<RelationshipKind, EventId>>& rels,
                std::vector<EventId> parents = {}, const std::string& tenant = "acme") {
    EpistemicEnvelope env;
    env.kind = MemoryKind::Observation;
    env.source = "test";
    env.subject = "claim";
    env.confidence = 0.5;
    for (const auto& [kind, target] : rels) env.relationships.push_back({kind, target, {}, {}});
    auto id = engine->write_epistemic(TenantId(tenant), MemoryScope::User, note("typed"), env,
                                      "test", std::move(parents), std::nullopt);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }

  // A record naming a retention state for `target`, written as plain record
  // (so tenant, source and payload can be anything).
  EventId lifecycle_record(const EventId& target, JsonValue state,
                           const std::string& source = std::string(kRetentionLifecycleSource),
                           const std::string& tenant = "acme") {
    EpistemicEnvelope env;
    env.kind = MemoryKind::Decision;
    env.source = source;
    env.subject = "retention";
    env.confidence = 1.0;
    env.relationships.push_back({RelationshipKind::DerivedFrom, target, {}, {}});
    JsonValue payload = JsonValue::object();
    payload.as_object()->insert_or_assign("retention_state", std::move(state));
    EXPECT_TRUE(env.store_in_payload(payload).has_value());
    CausalRecord r = make_record(tenant, std::move(payload));
    r.caused_by = {target};
    auto id = engine->write_auto(std::move(r));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }

  Result<CurrentHeadResolution> head(const EventId& id, const std::string& tenant = "acme") {
    return engine->resolve_current_head(id, TenantId(tenant));
  }

  RetentionState state_of(const EventId& id) {
    auto s = engine->retention_state(id, "acme");
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? *s : RetentionState::Retired;
  }
};

// ---------------------------------------------------------------------------
// Current head

TEST_F(LifecycleTest, RecordWithoutSuccessorIsItsOwnHead) {
  const EventId cause = write_note("acme", "cause");
  CausalRecord r = make_record("acme", note("claim"));
  r.caused_by = {cause, cause};
  const EventId a = *engine->write_auto(std::move(r));
  auto res = head(a);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->requested, a);
  EXPECT_EQ(res->current_head, a);
  EXPECT_EQ(res->chain, std::vector<EventId>{a});
  EXPECT_EQ(res->supporting_evidence, (std::vector<EventId>{cause, cause}));  // listed as often as named
  EXPECT_TRUE(res->dissent.empty());
  EXPECT_EQ(res->tenant_id, TenantId("acme"));
}

TEST_F(LifecycleTest, ChainEvidenceAndDissent) {
  const EventId evidence = write_note("acme", "measurement");
  const EventId a = write_note("acme", "claim v1");
  // b supersedes a by relationship; its parents are the evidence and a.
  const EventId b = typed({{RelationshipKind::Supersedes, a}}, {evidence});
  // c takes over b by mark and by a current_head relationship: one successor.
  const EventId c = typed({{RelationshipKind::CurrentHead, b}});
  ASSERT_TRUE(engine->supersede(b, c).has_value());
  // Dissent on every chain member, including the head; one dissenter twice.
  const EventId d1 = typed({{RelationshipKind::Contradicts, a}});
  const EventId d2 = typed({{RelationshipKind::Contradicts, c}, {RelationshipKind::Contradicts, a}});
  // Not successors: other kinds, or a supersedes aimed elsewhere.
  typed({{RelationshipKind::Validates, c}});
  typed({{RelationshipKind::DerivedFrom, c}});
  const EventId elsewhere = write_note("acme", "unrelated");
  typed({{RelationshipKind::Supersedes, elsewhere}}, {c});

  auto res = head(a);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->chain, (std::vector<EventId>{a, b, c}));
  EXPECT_EQ(res->current_head, c);
  // The head's parents are b (on the chain): no evidence of its own.
  EXPECT_TRUE(res->supporting_evidence.empty());
  std::vector<EventId> dissent{d1, d2};
  std::sort(dissent.begin(), dissent.end());
  EXPECT_EQ(res->dissent, dissent);

  auto from_b = head(b);
  ASSERT_TRUE(from_b.has_value());
  EXPECT_EQ(from_b->chain, (std::vector<EventId>{b, c}));

  // b's parents are the explicit evidence, then its relationship target; as
  // a head (c taken away) only the evidence supports it.
  EXPECT_EQ(engine->get(b)->caused_by, (std::vector<EventId>{evidence, a}));
}

TEST_F(LifecycleTest, WalkFailures) {
  // Two different successors: a write conflict on the record.
  const EventId a = write_note("acme", "a");
  const EventId s1 = typed({{RelationshipKind::Supersedes, a}});
  const EventId s2 = typed({{RelationshipKind::Corrects, a}});
  auto res = head(a);
  ASSERT_FALSE(res.has_value());
  ASSERT_TRUE(res.error().is<OrviError::WriteConflict>());
  EXPECT_EQ(res.error().get_if<OrviError::WriteConflict>()->event_id, a);
  (void)s1;
  (void)s2;

  // Two records that supersede each other: the first one met again.
  const EventId x = write_note("acme", "x");
  const EventId y = typed({{RelationshipKind::Supersedes, x}});
  ASSERT_TRUE(engine->supersede(y, x).has_value());
  res = head(x);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "Input validation failed: authority cycle detected at " + x.to_string());

  // Missing, foreign and deleted records along the walk.
  const EventId gone = write_note("acme", "gone");
  const EventId p = write_note("acme", "p");
  ASSERT_TRUE(engine->supersede(p, gone).has_value());
  ASSERT_TRUE(engine->soft_delete(gone).has_value());
  res = head(p);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "Event " + gone.to_string() + " not found");
  EXPECT_EQ(head(gone).error().message(), "Event " + gone.to_string() + " not found");
  EXPECT_FALSE(head(write_note("zeta", "foreign")).has_value());
  EXPECT_FALSE(head(EventId::generate_v7()).has_value());
}

TEST_F(LifecycleTest, ChainLengthLimits) {
  // r0 -> r1 -> ... -> r1025: 1,025 successor links.
  std::vector<EventId> r;
  for (int i = 0; i <= 1025; ++i) r.push_back(write_note("acme", "v" + std::to_string(i)));
  for (int i = 0; i < 1025; ++i) ASSERT_TRUE(engine->supersede(r[i], r[i + 1]).has_value()) << i;

  auto ok = head(r[1]);  // 1,024 links: 1,025 records
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->chain.size(), 1025u);
  EXPECT_EQ(ok->current_head, r[1025]);
  auto too_long = head(r[0]);
  ASSERT_FALSE(too_long.has_value());
  const auto* depth = too_long.error().get_if<OrviError::CausalDepthExceeded>();
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(depth->depth, 1025u);
  EXPECT_EQ(depth->limit, 1024u);

  // Supersession checks the successor's chain with the same budget.
  const EventId fresh1 = write_note("acme", "fresh1");
  const EventId fresh2 = write_note("acme", "fresh2");
  EXPECT_TRUE(engine->supersede(fresh1, r[1]).has_value());  // 1,024 hops behind r1
  auto deep = engine->supersede(fresh2, r[0]);                // 1,025 behind r0
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "Causal chain too deep: depth 1025 exceeds limit 1024");
}

TEST_F(LifecycleTest, SupersessionChecks) {
  const EventId a = write_note("acme", "a");
  const EventId b = write_note("acme", "b");
  const EventId c = write_note("acme", "c");
  const EventId foreign = write_note("zeta", "z");
  const EventId dead = write_note("acme", "dead");
  ASSERT_TRUE(engine->soft_delete(dead).has_value());
  auto msg = [&](const EventId& o, const EventId& s) {
    auto r = engine->supersede(o, s);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(msg(a, a), "Input validation failed: a claim cannot supersede itself");
  EXPECT_EQ(msg(a, foreign), "Input validation failed: supersession cannot cross tenant boundaries (acme -> zeta)");
  EXPECT_EQ(msg(a, dead), "Input validation failed: supersession requires two live records");
  EXPECT_EQ(msg(dead, a), "Input validation failed: supersession requires two live records");
  const EventId unknown = EventId::generate_v7();
  EXPECT_EQ(msg(unknown, a), "Event " + unknown.to_string() + " not found");

  const std::uint64_t appends = engine->stats().wal_appends.get();
  EXPECT_EQ(msg(a, b), "ok");
  EXPECT_EQ(msg(a, b), "ok");  // already holds: no second mark or entry
  EXPECT_LE(engine->stats().wal_appends.get(), appends + 1);
  EXPECT_EQ(msg(a, c), "Write conflict on event " + a.to_string() + ": concurrent modification detected");
  EXPECT_EQ(msg(b, a), "Input validation failed: supersession would create an authority cycle");
  EXPECT_EQ(engine->get(a)->superseded_by, b);
}

// ---------------------------------------------------------------------------
// Visibility at a time

TEST_F(LifecycleTest, TvVisible) {
  const EventId a = write_note("acme", "a");
  const CausalRecord ra = *engine->get(a);
  const HybridTimestamp ts = ra.timestamp;
  const HybridTimestamp tick_before =
      ts.logical > 0 ? HybridTimestamp{ts.wall_ms, static_cast<std::uint16_t>(ts.logical - 1)}
                     : HybridTimestamp{ts.wall_ms - 1, 0xFFFF};
  EXPECT_FALSE(engine->tv_visible(ra, tick_before, true));
  EXPECT_TRUE(engine->tv_visible(ra, tick_before, false));
  EXPECT_TRUE(engine->tv_visible(ra, ts, true));

  // A successor mark naming a record stored nowhere: not current.
  CausalRecord dangling = ra;
  dangling.superseded_by = EventId::generate_v7();
  EXPECT_FALSE(engine->tv_visible(dangling, engine->clock()->now(), false));

  // Superseded by mark: current before the successor's time, not from it on.
  const EventId b = write_note("acme", "b");
  ASSERT_TRUE(engine->supersede(a, b).has_value());
  const CausalRecord marked = *engine->get(a);
  const HybridTimestamp tb = engine->get(b)->timestamp;
  EXPECT_TRUE(engine->tv_visible(marked, tick_before, false));
  EXPECT_FALSE(engine->tv_visible(marked, tb, false));

  // Superseded by a typed successor: the same rule; a deleted one is ignored.
  const EventId x = write_note("acme", "x");
  const EventId y = typed({{RelationshipKind::Corrects, x}});
  const CausalRecord rx = *engine->get(x);
  const HybridTimestamp ty = engine->get(y)->timestamp;
  EXPECT_FALSE(engine->tv_visible(rx, ty, false));
  EXPECT_TRUE(engine->tv_visible(rx, rx.timestamp, false));
  ASSERT_TRUE(engine->soft_delete(y).has_value());
  EXPECT_TRUE(engine->tv_visible(rx, engine->clock()->now(), false));
}

// ---------------------------------------------------------------------------
// Retention state and scoped effects

TEST_F(LifecycleTest, RetentionStateNewestRecordDecides) {
  const EventId m = write_note("acme", "memory");
  EXPECT_EQ(state_of(m), RetentionState::Active);  // no effects
  write_note("acme", "unrelated");
  typed({{RelationshipKind::DerivedFrom, m}});  // an effect that is not a lifecycle record
  EXPECT_EQ(state_of(m), RetentionState::Active);

  lifecycle_record(m, JsonValue("suppressed"));
  EXPECT_EQ(state_of(m), RetentionState::Suppressed);
  const EventId back = lifecycle_record(m, JsonValue("active"));
  EXPECT_EQ(state_of(m), RetentionState::Active);
  lifecycle_record(m, JsonValue("quarantined"));
  EXPECT_EQ(state_of(m), RetentionState::Quarantined);
  const EventId retire = lifecycle_record(m, JsonValue("retired"));
  EXPECT_EQ(state_of(m), RetentionState::Retired);

  // Ignored: deleted lifecycle records, other tenants, other names or types,
  // another source.
  ASSERT_TRUE(engine->soft_delete(retire).has_value());
  EXPECT_EQ(state_of(m), RetentionState::Quarantined);
  lifecycle_record(m, JsonValue("retired"), std::string(kRetentionLifecycleSource), "zeta");
  lifecycle_record(m, JsonValue("Retired"));
  lifecycle_record(m, JsonValue("deleted"));
  lifecycle_record(m, JsonValue(3));
  lifecycle_record(m, JsonValue("retired"), "orvi:retention-lifecycle:v2");
  lifecycle_record(m, JsonValue("retired"), "orvi:retention-lifecycle:v1 ");
  EXPECT_EQ(state_of(m), RetentionState::Quarantined);
  (void)back;

  // The record itself must be live for the tenant.
  EXPECT_TRUE(engine->retention_state(m, "zeta").error().is<OrviError::EventNotFound>());
  EXPECT_TRUE(engine->retention_state(EventId::generate_v7(), "acme").error().is<OrviError::EventNotFound>());
  ASSERT_TRUE(engine->soft_delete(m).has_value());
  EXPECT_EQ(engine->retention_state(m, "acme").error().message(), "Event " + m.to_string() + " not found");
}

TEST_F(LifecycleTest, EffectsOfScoped) {
  const EventId m = write_note("acme", "memory");
  const EventId e1 = typed({{RelationshipKind::DerivedFrom, m}});
  const EventId e2 = typed({{RelationshipKind::DerivedFrom, m}});
  CausalRecord foreign = make_record("zeta", note("other tenant"));
  foreign.caused_by = {m};
  ASSERT_TRUE(engine->write_auto(std::move(foreign)).has_value());
  ASSERT_TRUE(engine->soft_delete(e2).has_value());
  EXPECT_EQ(engine->effects_of_scoped(m, "acme"), std::vector<EventId>{e1});
  EXPECT_TRUE(engine->effects_of_scoped(m, "zeta").empty());
  EXPECT_TRUE(engine->effects_of_scoped(EventId::generate_v7(), "acme").empty());
  ASSERT_TRUE(engine->soft_delete(m).has_value());
  EXPECT_TRUE(engine->effects_of_scoped(m, "acme").empty());
}

// ---------------------------------------------------------------------------
// Marks on records that live only in table files

TEST_F(LifecycleTest, MarksOnTableRecordsKeepTheirWriteTime) {
  options.l0_compaction_threshold = 3;
  open();
  const EventId a = write_note("acme", "a");
  const EventId b = write_note("acme", "b");
  const EventId c = write_note("acme", "c");
  ASSERT_TRUE(engine->drain().has_value());
  const HybridTimestamp wa = engine->get(a)->write_ts;
  const HybridTimestamp wc = engine->get(c)->write_ts;

  auto superseded = engine->supersede(a, b);
  ASSERT_TRUE(superseded.has_value());
  auto deleted = engine->soft_delete(c);
  ASSERT_TRUE(deleted.has_value());

  auto check = [&](const char* stage) {
    SCOPED_TRACE(stage);
    auto ra = engine->get(a);
    ASSERT_TRUE(ra.has_value());
    EXPECT_EQ(ra->superseded_by, b);
    EXPECT_EQ(ra->write_ts, wa);
    auto rc = engine->get(c);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(rc->deleted_at, *deleted);
    EXPECT_EQ(rc->write_ts, wc);
    EXPECT_FALSE(engine->get_scoped(c, "acme").has_value());
    // The visible copy of a carries its successor; c is gone from scans.
    auto va = engine->get_visible_scoped_at(a, "acme", engine->clock()->now());
    ASSERT_TRUE(va.has_value());
    EXPECT_EQ(va->superseded_by, b);
    auto all = engine->scan("acme", std::nullopt, std::nullopt, 10);
    for (const auto& r : all) EXPECT_NE(r.event_id, c);
    // The chain still verifies: the marks changed nothing the hash covers.
    const ChainCheckReport report = engine->recall_consistency_check(TenantId("acme"));
    EXPECT_TRUE(report.intact) << report.reason.value_or("");
    EXPECT_FALSE(engine->tv_visible(*ra, engine->clock()->now(), false));
  };
  check("marked copies in the memtable");
  ASSERT_TRUE(engine->drain().has_value());  // the marked copies reach a second table file
  EXPECT_EQ(engine->manifest().l0().size(), 2u);
  check("marked copies flushed");
  write_note("acme", "d");
  ASSERT_TRUE(engine->drain().has_value());  // three level-0 files compact into level 1
  EXPECT_TRUE(engine->manifest().l0().empty());
  check("after compaction");
  reopen();
  check("after reopening");
}

TEST_F(LifecycleTest, MarksReplayedFromTheLogKeepTheirWriteTime) {
  const EventId a = write_note("acme", "a");
  const EventId b = write_note("acme", "b");
  ASSERT_TRUE(engine->drain().has_value());
  const HybridTimestamp wa = engine->get(a)->write_ts;
  ASSERT_TRUE(engine->supersede(a, b).has_value());
  auto t = engine->soft_delete(b);
  ASSERT_TRUE(t.has_value());
  reopen();  // the marks come back from the log onto the table records
  EXPECT_EQ(engine->get(a)->superseded_by, b);
  EXPECT_EQ(engine->get(a)->write_ts, wa);
  EXPECT_EQ(engine->get(b)->deleted_at, *t);
  EXPECT_TRUE(engine->recall_consistency_check(TenantId("acme")).intact);
}

// ---------------------------------------------------------------------------
// Deleting a deleted record

// The record's newest copy in a memtable or only in a table file at the first
// and at the second deletion: the second keeps the first time and returns it,
// in memory, after the log's replay, in table files and after compaction, so a
// read that began between the two never sees the record live again.
TEST_F(LifecycleTest, ASecondDeletionKeepsTheFirstDeletionTime) {
  options.l0_compaction_threshold = 2;
  open();
  struct Case {
    const char* name;
    bool flushed_before_first;  // the first deletion stores a copy in the memtable
    bool flushed_between;       // the second finds the tombstone in a table file
  };
  const Case cases[] = {
      {"both in the memtable", false, false},
      {"again once the tombstone is flushed", false, true},
      {"first on a table record, again on its copy in the memtable", true, false},
      {"first on a table record, again once its copy is flushed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EventId id = write_note("acme", c.name);
    if (c.flushed_before_first) {
      ASSERT_TRUE(engine->drain().has_value());
    }
    auto first = engine->soft_delete(id);
    ASSERT_TRUE(first.has_value());
    if (c.flushed_between) {
      ASSERT_TRUE(engine->drain().has_value());
    }
    const HybridTimestamp between = engine->clock()->now();
    auto again = engine->soft_delete(id);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);

    auto check = [&](const char* stage, bool in_tables) {
      SCOPED_TRACE(stage);
      auto got = engine->get(id);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->deleted_at, *first);
      if (in_tables) {
        EXPECT_EQ(engine->sstable_get(id)->deleted_at, *first);
      }
      // A scan that began between the two deletions.
      for (const CausalRecord& r :
           engine->active_snapshot()->scan("acme", std::nullopt, std::nullopt, between, 100)) {
        EXPECT_NE(r.event_id, id);
      }
      EXPECT_EQ(engine->soft_delete(id).value_or(HybridTimestamp{}), *first);
    };
    check("in memory", c.flushed_between);
    reopen();
    check("after the log's replay", c.flushed_between);
    ASSERT_TRUE(engine->drain().has_value());
    check("flushed", true);
    write_note("acme", "another table");
    ASSERT_TRUE(engine->drain().has_value());  // level 0 merges, two files at a time
    check("after more flushes and compactions", true);
  }
  EXPECT_FALSE(engine->manifest().l1().empty());
}

TEST(CopyMarksTest, Order) {
  CausalRecord plain = make_record("acme", note("x"));
  CausalRecord successor = plain;
  successor.superseded_by = EventId::generate_v7();
  CausalRecord early = plain;
  early.deleted_at = HybridTimestamp{10, 0};
  CausalRecord late = successor;
  late.deleted_at = HybridTimestamp{11, 0};
  EXPECT_EQ(compare_copy_marks(plain, plain), 0);
  EXPECT_GT(compare_copy_marks(successor, plain), 0);
  EXPECT_GT(compare_copy_marks(early, successor), 0);
  // Of two tombstones the earlier stands: a deletion time never moves later.
  EXPECT_GT(compare_copy_marks(early, late), 0);
  EXPECT_LT(compare_copy_marks(plain, late), 0);
}

}  // namespace
}  // namespace halvane
