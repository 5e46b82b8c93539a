// Cycle archives: loading around a root, the structural replay with its
// issue texts, and the tenant-isolated causal walk.
#include <gtest/gtest.h>

#include "engine/cycle_archive.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;

// Builds small causal graphs, loads an archive around a chosen root with load_cycle, and compares
// its replay with exact expectations, issue texts included. Each test draws its graph by passing
// the ids of earlier records to child as causes. Replay runs through the engine or through
// replay_cycle_archive, which takes the archive alone and so can judge altered copies. The last
// test checks trace_scoped instead, the walk that leaves out deleted records and other tenants.
class CycleTest : public EngineTest {
 protected:
  EventId child(const std::string& tenant, const std::vector<EventId>& parents,
                const std::string& text = "x") {
    CausalRecord r = make_record(tenant, note(text));
    r.caused_by = parents;
    auto id = engine->write_auto(std::move(r));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }
  // Keeps the archive's order, so comparing its result checks the order of the records as well as
  // which ones are there.
  static std::vector<EventId> ids_of(const CycleArchive& a) {
    std::vector<EventId> out;
    for (const auto& r : a.records) out.push_back(r.event_id);
    return out;
  }
};

TEST_F(CycleTest, UnknownRootAndDepthZero) {
  EXPECT_FALSE(engine->load_cycle(EventId::generate_v7(), 10).has_value());

  const EventId p = write_note("t1", "parent");
  const EventId root = child("t1", {p});
  child("t1", {root});
  const std::uint64_t traces = engine->stats().causal_traces.get();
  auto a = engine->load_cycle(root, 0);
  ASSERT_TRUE(a.has_value());
  // One load adds two to the trace counter, even at depth 0; trace_scoped below adds one per walk.
  EXPECT_EQ(engine->stats().causal_traces.get(), traces + 2);
  EXPECT_EQ(ids_of(*a), std::vector<EventId>{root});
  EXPECT_EQ(a->span_start, engine->get(root)->write_ts);
  EXPECT_EQ(a->span_end, a->span_start);
  EXPECT_EQ(a->max_depth_used, 0u);
  EXPECT_EQ(a->tenant_id, TenantId("t1"));

  const ReplayResult r = engine->replay_cycle(*a);
  EXPECT_TRUE(r.intact);
  EXPECT_TRUE(r.dag_intact);  // the root's own parents outside do not count
  EXPECT_EQ(r.missing_parents, std::vector<std::string>{p.to_string()});
  EXPECT_EQ(r.chain_intact, true);
  EXPECT_TRUE(r.integrity_issues.empty());
  EXPECT_EQ(r.total_records, 1u);
}

TEST_F(CycleTest, CrossTenantRecordsAreLeftOutAndTheirGapReported) {
  const EventId a = write_note("t1", "A");
  // The graph is a (t1), b (t2), c (t1), each caused by the one before. c lies at depth 2 and is
  // linked only through b, so finding it shows that the walk passes through the other tenant's
  // record and drops it afterwards.
  const EventId b = child("t2", {a});
  const EventId c = child("t1", {b});
  auto archive = engine->load_cycle(a, 2);
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(ids_of(*archive), (std::vector<EventId>{a, c}));
  EXPECT_EQ(archive->cross_tenant_excluded, 1u);
  EXPECT_EQ(archive->span_start, engine->get(a)->write_ts);
  EXPECT_EQ(archive->span_end, engine->get(c)->write_ts);

  const ReplayResult r = engine->replay_cycle(*archive);
  EXPECT_FALSE(r.intact);
  EXPECT_FALSE(r.dag_intact);
  // The gap counts against the DAG alone: the hashes and the order of the records that are present
  // still hold.
  EXPECT_TRUE(r.causal_order_valid);
  EXPECT_EQ(r.chain_intact, true);
  EXPECT_EQ(r.missing_parents, std::vector<std::string>{b.to_string()});
  EXPECT_EQ(r.orphan_records, std::vector<std::string>{c.to_string()});
  EXPECT_EQ(r.integrity_issues,
            (std::vector<std::string>{
                "record " + c.to_string() + " references caused_by parent " + b.to_string() +
                    " which is not in the archive",
                "1 orphan record(s) not reachable from root via the in-archive DAG"}));
}

TEST_F(CycleTest, ChainOfFourLoadedFromItsEnd) {
  const EventId r1 = write_note("t1", "1");
  const EventId r2 = child("t1", {r1});
  const EventId r3 = child("t1", {r2});
  const EventId r4 = child("t1", {r3});
  // Depth counts from r4: r3 is at 1 and r2 at 2, so r1 is left out.
  auto archive = engine->load_cycle(r4, 2);
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(ids_of(*archive), (std::vector<EventId>{r2, r3, r4}));
  const ReplayResult r = engine->replay_cycle(*archive);
  EXPECT_FALSE(r.dag_intact);  // r2's parent lies outside, nothing is damaged
  // r2 and r3 are causes of the root, not effects, yet they are no orphans: links count towards
  // reachability in this direction too.
  EXPECT_TRUE(r.orphan_records.empty());
  EXPECT_EQ(r.chain_intact, true);
  EXPECT_FALSE(r.intact);

  auto whole = engine->load_cycle(r4, 10);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(engine->replay_cycle(*whole).intact);
}

TEST_F(CycleTest, TamperedRecordAndCausalOrder) {
  const EventId a = write_note("t1", "a");
  const EventId b = child("t1", {a});
  const EventId c = child("t1", {b});
  auto archive = engine->load_cycle(a, 5);
  ASSERT_TRUE(archive.has_value());
  ASSERT_EQ(archive->records.size(), 3u);

  CycleArchive tampered = *archive;
  // The records are in write order, so index 1 is b and index 2 is c. The stored chain hashes stay
  // as they were and no longer fit the new payloads.
  tampered.records[1].payload = note("rewritten");
  tampered.records[2].payload = note("rewritten too");  // only the first mismatch is reported
  ReplayResult r = replay_cycle_archive(tampered);
  EXPECT_EQ(r.chain_intact, false);
  EXPECT_FALSE(r.intact);
  EXPECT_EQ(r.integrity_issues,
            std::vector<std::string>{"record " + b.to_string() +
                                     " chain_hash mismatch (record fields tampered)"});

  // A parent written at the same time as its child breaks causal order.
  CycleArchive same_time = *archive;
  same_time.records[1].write_ts = same_time.records[0].write_ts;
  // The changed write_ts must not show up as a hash mismatch as well, or the causal order issue
  // would not stand alone.
  same_time.records[1].chain_hash.reset();
  r = replay_cycle_archive(same_time);
  EXPECT_FALSE(r.causal_order_valid);
  const std::string ts = std::to_string(same_time.records[0].write_ts.to_packed());
  EXPECT_EQ(r.integrity_issues,
            std::vector<std::string>{"causal order violation: parent " + a.to_string() + " ts " + ts +
                                     " >= child " + b.to_string() + " ts " + ts});
  EXPECT_EQ(r.chain_intact, true);  // a record without a hash is not checked
  (void)c;
}

TEST_F(CycleTest, ReplayStaysIntactAfterMarksOnTableRecords) {
  const EventId a = write_note("t1", "a");
  const EventId b = child("t1", {a});
  const EventId c = child("t1", {b});
  ASSERT_TRUE(engine->drain().has_value());
  ASSERT_TRUE(engine->soft_delete(b).has_value());
  ASSERT_TRUE(engine->supersede(c, a).has_value());
  // Unlike trace_scoped, load_cycle keeps the soft-deleted b; without it c would lose its parent
  // and the replay would not be intact.
  auto archive = engine->load_cycle(a, 5);
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(ids_of(*archive), (std::vector<EventId>{a, b, c}));  // still in write order
  const ReplayResult r = engine->replay_cycle(*archive);
  EXPECT_TRUE(r.intact);
  EXPECT_EQ(r.chain_intact, true);
  EXPECT_TRUE(r.causal_order_valid);
}

TEST_F(CycleTest, ScopedTrace) {
  const EventId a = write_note("t1", "a");
  const EventId b = child("t1", {a});
  const EventId c = child("t1", {b});
  const EventId d = child("t1", {c});
  const EventId foreign = child("t2", {a});
  ASSERT_TRUE(engine->soft_delete(b).has_value());

  const std::uint64_t traces = engine->stats().causal_traces.get();
  auto links = engine->trace_scoped(a, "t1", TraceDirection::Forward, 3, std::nullopt);
  EXPECT_EQ(engine->stats().causal_traces.get(), traces + 1);
  // Links touching the deleted b or the foreign record go; c -> d stays at its depth.
  ASSERT_EQ(links.size(), 1u);
  // Of the four forward links, a to b and b to c touch the deleted b, and a to foreign crosses
  // tenants. c to d remains with depth 3, its distance from a, though the path to it is gone.
  EXPECT_EQ(links[0], (CausalLink{c, d, 3}));

  auto back = engine->trace_scoped(d, "t1", TraceDirection::Backward, 1, std::nullopt);
  // A backward link names the end nearer the start first, so d comes before its cause c.
  EXPECT_EQ(back, (std::vector<CausalLink>{{d, c, 1}}));

  // A deleted start, another tenant's start, an unknown start: nothing, no walk.
  EXPECT_TRUE(engine->trace_scoped(b, "t1", TraceDirection::Forward, 3, std::nullopt).empty());
  EXPECT_TRUE(engine->trace_scoped(a, "t2", TraceDirection::Forward, 3, std::nullopt).empty());
  EXPECT_TRUE(engine->trace_scoped(EventId::generate_v7(), "t1", TraceDirection::Forward, 3,
                                   std::nullopt)
                  .empty());
  EXPECT_EQ(engine->stats().causal_traces.get(), traces + 2);
  (void)foreign;
}

}  // namespace
}  // namespace halvane
