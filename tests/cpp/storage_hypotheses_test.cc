// Hypotheses and their resolutions, adaptation proposals and their human
// decisions: the records written, the derived statuses (walk depth, deadline,
// which records decide) and the pending listings.
#include <gtest/gtest.h>

#include "hypotheses/adaptation.h"
#include "hypotheses/hypotheses.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;

// Shared helpers for writing hypotheses and plain records. Each write is checked with EXPECT,
// because ASSERT cannot be used in a function that returns a value; a failed write is reported and
// gives back a default EventId, so the test goes on. AdaptationTest derives from this class to
// reuse the same helpers.
class HypothesisTest : public EngineTest {
 protected:
  // The deadline is a packed timestamp, wall milliseconds shifted left by 16 with the logical
  // counter in the low 16 bits. Leaving it out means no deadline, which differs from passing 0.
  EventId hypothesis(const std::string& prediction = "rain",
                     std::optional<std::uint64_t> deadline = std::nullopt,
                     const std::string& tenant = "acme",
                     MemoryScope scope = MemoryScope::Workspace) {
    HypothesisRequest req;
    req.tenant_id = TenantId(tenant);
    req.scope = scope;
    req.prediction = prediction;
    req.resolution_deadline_packed = deadline;
    auto id = engine->write_auto(make_hypothesis_record(std::move(req)));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }

  // A plain record with the given tags and payload, caused by `parents`.
  EventId plain(std::vector<EventId> parents, std::vector<std::string> tags = {},
                const std::string& payload = R"({"n":1})", const std::string& tenant = "acme") {
    // The payload has to be valid JSON, since the parse result is dereferenced directly.
    CausalRecord r = make_record(tenant, *parse_json(payload));
    // These links are what the status walks follow: a record that names an id here lies one hop
    // from that id.
    r.caused_by = std::move(parents);
    r.tags = std::move(tags);
    auto id = engine->write_auto(std::move(r));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }

  // A running total for the whole engine, so tests take a reading first and compare differences
  // rather than absolute values.
  std::uint64_t traces() const { return engine->stats().causal_traces.get(); }
};

// ---------------------------------------------------------------------------
// Hypotheses

TEST_F(HypothesisTest, HypothesisRecordCarriesItsPrediction) {
  HypothesisRequest req;
  req.tenant_id = TenantId("acme");
  req.scope = MemoryScope::Org;
  req.prediction = "it rains";
  req.expected_outcome = JsonValue(42);
  // Packs wall 1000 and logical 7 into 65'536'007; the record has to hold the two parts separately
  // again.
  req.resolution_deadline_packed = (std::uint64_t{1000} << 16) | 7;
  req.confidence = 1.5;  // not range-checked
  const CausalRecord r = make_hypothesis_record(req);
  EXPECT_EQ(r.mem_type, MemoryType::Hypothesis);
  EXPECT_EQ(r.scope, MemoryScope::Org);
  EXPECT_EQ(r.tags, std::vector<std::string>{"hypothesis"});
  EXPECT_EQ(r.importance, 0.7);
  EXPECT_EQ(r.actor, "system");
  EXPECT_TRUE(r.caused_by.empty());
  // The full text is compared, so an added or renamed key fails here. The deadline is not part of
  // the payload; it lives only in the record's prediction data.
  EXPECT_EQ(to_json_string(r.payload),
            R"({"confidence":1.5,"expected_outcome":42,"prediction":"it rains"})");
  ASSERT_TRUE(r.hypothesis.has_value());
  EXPECT_EQ(r.hypothesis->prediction, "it rains");
  EXPECT_EQ(r.hypothesis->expected_outcome, JsonValue(42));
  EXPECT_EQ(r.hypothesis->resolution_deadline, (HybridTimestamp{1000, 7}));
  EXPECT_EQ(r.hypothesis->confidence, 1.5);

  // Defaults; a confidence that is not finite is stored as null and left out
  // of the prediction data (the stored form could not read it back).
  HypothesisRequest nan;
  nan.tenant_id = TenantId("acme");
  nan.prediction = "p";
  nan.confidence = std::nan("");
  const CausalRecord n = make_hypothesis_record(nan);
  // An expected outcome that was not set is written as an empty object, while the unusable
  // confidence keeps its key with a null value.
  EXPECT_EQ(to_json_string(n.payload), R"({"confidence":null,"expected_outcome":{},"prediction":"p"})");
  EXPECT_EQ(n.hypothesis->confidence, std::nullopt);
  EXPECT_EQ(n.hypothesis->resolution_deadline, std::nullopt);
  EXPECT_EQ(n.scope, MemoryScope::Workspace);
}

// The hypothesis is given the Org scope, not the helper's default Workspace, so the check on the
// resolution's scope shows that it is taken from the hypothesis.
TEST_F(HypothesisTest, ResolutionRecordAndItsRefusals) {
  const EventId h = hypothesis("rain", std::nullopt, "acme", MemoryScope::Org);
  const EventId outcome = write_note("acme", "it rained");
  auto res = resolve_hypothesis(*engine, h, outcome, HypothesisStatus::Invalidated);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  const CausalRecord r = *engine->get(*res);
  EXPECT_EQ(r.tenant_id.value, "acme");
  EXPECT_EQ(r.scope, MemoryScope::Org);
  EXPECT_EQ(r.mem_type, MemoryType::LongTerm);
  EXPECT_EQ(r.tags, std::vector<std::string>{"hypothesis_resolution"});
  EXPECT_EQ(r.importance, 0.75);
  // Hypothesis first, then outcome. The first link puts the resolution one hop from the
  // hypothesis, where hypothesis_status can find it.
  EXPECT_EQ(r.caused_by, (std::vector<EventId>{h, outcome}));
  EXPECT_EQ(to_json_string(r.payload), R"({"outcome_event_id":")" + outcome.to_string() +
                                           R"(","resolves_hypothesis":")" + h.to_string() +
                                           R"(","status":"invalidated"})");
  EXPECT_EQ(hypothesis_status(*engine, h), HypothesisStatus::Invalidated);

  // An id that is not written to the engine; it stands in turn for an absent hypothesis and an
  // absent outcome.
  const EventId missing = EventId::generate_v7();
  const EventId plain_id = write_note("acme", "plain");
  // The right type alone does not make a hypothesis: without prediction data the record is
  // refused, and the message then oddly reads "mem_type = Hypothesis".
  CausalRecord typeless = make_record("acme", note("x"));
  typeless.mem_type = MemoryType::Hypothesis;  // no prediction data
  const EventId no_data = *engine->write_auto(std::move(typeless));
  struct Case {
    EventId hypothesis, outcome;
    std::string message;
  };
  // The first three cases fail on the hypothesis and the last on the outcome, which is reported as
  // a plain event-not-found error without the "Internal error" prefix.
  const std::vector<Case> cases = {
      {missing, outcome, "Internal error: resolve_hypothesis: hypothesis " + missing.to_string() + " not found"},
      {plain_id, outcome, "Internal error: resolve_hypothesis: event " + plain_id.to_string() +
                              " is not a hypothesis (mem_type = LongTerm)"},
      {no_data, outcome, "Internal error: resolve_hypothesis: event " + no_data.to_string() +
                             " is not a hypothesis (mem_type = Hypothesis)"},
      {h, missing, "Event " + missing.to_string() + " not found"},
  };
  // Read after the setup writes above, so a difference at the end could only come from a refused
  // call.
  const std::uint64_t before = engine->total_records();
  for (const Case& c : cases) {
    auto r2 = resolve_hypothesis(*engine, c.hypothesis, c.outcome, HypothesisStatus::Validated);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().message(), c.message);
  }
  EXPECT_EQ(engine->total_records(), before);
}

// The last argument of hypothesis_status is the packed time at which the deadline is judged;
// passing it makes both sides of the boundary testable without waiting.
TEST_F(HypothesisTest, DeadlineDecidesOnlyWithoutResolution) {
  // The deadline's millisecond itself is still pending (its logical part
  // never decides); the next one is past it.
  const std::uint64_t wall = 5'000'000;
  const EventId h = hypothesis("p", (wall << 16) | 9);
  const std::uint64_t traces_before = traces();
  EXPECT_EQ(hypothesis_status(*engine, h, wall << 16), HypothesisStatus::Pending);
  EXPECT_EQ(hypothesis_status(*engine, h, (wall + 1) << 16), HypothesisStatus::Expired);
  // Both calls counted a trace, the expired one included: the walk for a resolution is made even
  // when the deadline has passed, because a resolution would take precedence.
  EXPECT_EQ(traces(), traces_before + 2);
  EXPECT_EQ(hypothesis_status(*engine, h), HypothesisStatus::Expired);  // long past

  const EventId zero = hypothesis("p", 0);  // a deadline, not its absence
  EXPECT_EQ(hypothesis_status(*engine, zero), HypothesisStatus::Expired);
  const EventId open = hypothesis("p");
  // Without a deadline even the largest packed time does not expire the hypothesis.
  EXPECT_EQ(hypothesis_status(*engine, open, UINT64_MAX), HypothesisStatus::Pending);

  // A resolution after the deadline still decides.
  ASSERT_TRUE(resolve_hypothesis(*engine, h, write_note("acme", "o"), HypothesisStatus::Validated)
                  .has_value());
  // The same hypothesis read as Expired a moment ago, so an expired status is not final.
  EXPECT_EQ(hypothesis_status(*engine, h), HypothesisStatus::Validated);

  // No hypothesis: nothing, and nothing counted.
  const std::uint64_t t = traces();
  EXPECT_EQ(hypothesis_status(*engine, EventId::generate_v7()), std::nullopt);
  EXPECT_EQ(hypothesis_status(*engine, write_note("acme", "plain")), std::nullopt);
  // Unknown ids and records of another kind are turned away before a trace is counted.
  EXPECT_EQ(traces(), t);
}

// Builds chains of growing length between a hypothesis and its resolution. With 1 hop the
// resolution names the hypothesis directly; with 4 hops three plain records lie between, the
// resolution is out of reach and the status stays Pending.
TEST_F(HypothesisTest, WalkFindsResolutionsWithinThreeHops) {
  const std::string validated = R"({"status":"validated"})";
  for (int hops = 1; hops <= 4; ++hops) {
    const EventId h = hypothesis();
    EventId last = h;
    // Runs hops - 1 times, each record caused by the one before, so the resolution written next
    // lands exactly at the wanted distance.
    for (int i = 1; i < hops; ++i) last = plain({last});
    // The tag and a status in the payload are enough here; the record has no resolves_hypothesis
    // key, unlike those written by resolve_hypothesis.
    plain({last}, {"hypothesis_resolution"}, validated);
    EXPECT_EQ(hypothesis_status(*engine, h),
              hops <= 3 ? HypothesisStatus::Validated : HypothesisStatus::Pending)
        << hops << " hops";
  }

  // Records that do not decide are passed over, in walk order.
  const EventId h = hypothesis();
  // This record and the three after it each miss one condition: a status that settles something,
  // the resolution tag, an object as payload, and the hypothesis's own tenant.
  plain({h}, {"hypothesis_resolution"}, R"({"status":"pending"})");
  plain({h}, {"other"}, validated);
  plain({h}, {"hypothesis_resolution"}, "[]");
  plain({h}, {"hypothesis_resolution"}, R"({"status":"validated"})", "other-tenant");
  EXPECT_EQ(hypothesis_status(*engine, h), HypothesisStatus::Pending);
  // The tag counts in any position, here the second.
  plain({h}, {"x", "hypothesis_resolution"}, R"({"status":"invalidated"})");
  plain({h}, {"hypothesis_resolution"}, validated);
  // Both deciding records are one hop away; the invalidated one was written first and wins over
  // the later validated one.
  EXPECT_EQ(hypothesis_status(*engine, h), HypothesisStatus::Invalidated);  // the first met
}

TEST_F(HypothesisTest, ResolutionOfAnotherHypothesisDoesNotDecide) {
  // The outcome of one hypothesis is an effect of another; resolving the
  // second leaves the first pending.
  const EventId first = hypothesis("first");
  // Being caused by the first hypothesis, this outcome links it to whatever later cites the
  // outcome.
  const EventId outcome = plain({first});
  const EventId second = hypothesis("second");
  ASSERT_TRUE(
      resolve_hypothesis(*engine, second, outcome, HypothesisStatus::Validated).has_value());
  EXPECT_EQ(hypothesis_status(*engine, second), HypothesisStatus::Validated);
  // The resolution cites the outcome, which cites the first hypothesis, so it is two hops away and
  // within the walk's reach. Its payload, however, names the second hypothesis in
  // resolves_hypothesis.
  EXPECT_EQ(hypothesis_status(*engine, first), HypothesisStatus::Pending);
}

// Only two of these records may be listed, b before a. The others are left out for being resolved,
// expired, deleted, of another tenant or no hypothesis at all. The two listed have different
// scopes, User and Org, so the listing spans scopes.
TEST_F(HypothesisTest, PendingListingScansNewestFirst) {
  const EventId a = hypothesis("a", std::nullopt, "acme", MemoryScope::User);
  const EventId resolved = hypothesis("resolved");
  ASSERT_TRUE(resolve_hypothesis(*engine, resolved, write_note("acme", "o"),
                                 HypothesisStatus::Validated)
                  .has_value());
  const EventId expired = hypothesis("expired", 0);
  const EventId gone = hypothesis("gone");
  ASSERT_TRUE(engine->soft_delete(gone).has_value());
  hypothesis("theirs", std::nullopt, "other");
  HypothesisRequest req;
  req.tenant_id = TenantId("acme");
  req.scope = MemoryScope::Org;
  req.prediction = "b";
  req.confidence = 0.25;
  // The largest packed value is a deadline still ahead, so the hypothesis stays pending and the
  // listing has a deadline to return.
  req.resolution_deadline_packed = UINT64_MAX;
  const EventId b = *engine->write_auto(make_hypothesis_record(req));
  // Not a hypothesis, yet it uses up one place of the scan limit: with a limit of 2 the scan
  // covers this note and b, and returns one entry.
  write_note("acme", "newest");

  // The limit is far above the number of records, so it cuts nothing off.
  const std::vector<PendingHypothesis> all = list_pending_hypotheses(*engine, "acme", 10'000);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].event_id, b);
  EXPECT_EQ(all[0].prediction, "b");
  EXPECT_EQ(all[0].confidence, 0.25);
  EXPECT_EQ(all[0].resolution_deadline, HybridTimestamp::from_packed(UINT64_MAX));
  EXPECT_EQ(all[0].write_ts, engine->get(b)->write_ts);
  EXPECT_EQ(all[1].event_id, a);
  EXPECT_EQ(all[1].confidence, std::nullopt);
  EXPECT_TRUE(list_pending_hypotheses(*engine, "acme", 0).empty());
  // The limit caps the scan: the newest two records hold one hypothesis.
  ASSERT_EQ(list_pending_hypotheses(*engine, "acme", 2).size(), 1u);
  // A deleted hypothesis is not listed, but its status is still derived.
  EXPECT_EQ(hypothesis_status(*engine, gone), HypothesisStatus::Pending);
  // The helper returns a default id when a write fails; this confirms that the expired hypothesis
  // was really stored and was absent from the listing for its deadline.
  EXPECT_NE(expired, EventId{});
}

// ---------------------------------------------------------------------------
// Adaptation proposals

class AdaptationTest : public HypothesisTest {
 protected:
  // The evidence ids become the proposal's caused_by links, so evidence that is itself a proposal
  // gets this one as an effect.
  EventId propose(JsonValue proposal, std::vector<EventId> evidence = {},
                  std::optional<double> confidence = std::nullopt,
                  MemoryScope scope = MemoryScope::Workspace) {
    auto id = propose_adaptation(*engine, TenantId("acme"), scope, std::move(proposal),
                                 std::move(evidence), confidence);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }
};

TEST_F(AdaptationTest, ProposalAndDecisionRecords) {
  const EventId e = write_note("acme", "evidence");
  // Repeated evidence is kept twice in caused_by, and a confidence of 2.0 is stored without a
  // range check.
  const EventId p = propose(*parse_json(R"({"kind":"tune","x":1})"), {e, e}, 2.0, MemoryScope::Org);
  const CausalRecord r = *engine->get(p);
  EXPECT_EQ(r.mem_type, MemoryType::Artifact);
  EXPECT_EQ(r.scope, MemoryScope::Org);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"adaptation_proposal", "loop2"}));
  EXPECT_EQ(r.importance, 0.85);
  EXPECT_EQ(r.caused_by, (std::vector<EventId>{e, e}));
  // The proposal's own "kind" stays nested under "proposal", apart from the outer "kind" that
  // marks the record.
  EXPECT_EQ(to_json_string(r.payload),
            R"({"confidence":2.0,"kind":"adaptation_proposal","loop":"loop2",)"
            R"("proposal":{"kind":"tune","x":1}})");
  EXPECT_EQ(adaptation_decision_status(*engine, p), AdaptationStatus::PendingApproval);

  // An empty operator is accepted and stored as an empty string, while a missing rationale is
  // written as null.
  auto d = record_hitl_decision(*engine, p, AdaptationStatus::Approved, "", std::nullopt);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  const CausalRecord dr = *engine->get(*d);
  // The decision takes its scope from the proposal, which was made with Org rather than the
  // default.
  EXPECT_EQ(dr.scope, MemoryScope::Org);
  EXPECT_EQ(dr.mem_type, MemoryType::Artifact);
  EXPECT_EQ(dr.tags, (std::vector<std::string>{"hitl_decision", "loop2"}));
  EXPECT_EQ(dr.importance, 0.9);
  EXPECT_EQ(dr.actor, "system");
  EXPECT_EQ(dr.caused_by, std::vector<EventId>{p});
  EXPECT_EQ(to_json_string(dr.payload),
            R"({"decision":"approved","kind":"hitl_decision","loop":"loop2","operator":"",)"
            R"("rationale":null,"resolves_proposal":")" + p.to_string() + R"("})");
  EXPECT_EQ(adaptation_decision_status(*engine, p), AdaptationStatus::Approved);
  // A later rejection is written, the first decision stands.
  ASSERT_TRUE(record_hitl_decision(*engine, p, AdaptationStatus::Rejected, "op", "no").has_value());
  // The status comes from the first decision the walk meets, so a recorded approval cannot be
  // reversed by adding a rejection.
  EXPECT_EQ(adaptation_decision_status(*engine, p), AdaptationStatus::Approved);

  // The proposal need not be an object. A confidence that is not a number still leaves its key in
  // the payload, with null as its value.
  const EventId q = propose(JsonValue("text"), {}, std::nan(""));
  EXPECT_TRUE(engine->get(q)->caused_by.empty());
  EXPECT_EQ(to_json_string(*engine->get(q)->payload.find("confidence")), "null");
  ASSERT_TRUE(record_hitl_decision(*engine, q, AdaptationStatus::Rejected, "op", "why").has_value());
  EXPECT_EQ(adaptation_decision_status(*engine, q), AdaptationStatus::Rejected);
}

TEST_F(AdaptationTest, RefusalsWriteNothing) {
  const EventId missing = EventId::generate_v7();
  const EventId h = hypothesis();
  const std::uint64_t before = engine->total_records();
  // One of the two evidence ids exists; a single missing one is enough to refuse the whole
  // proposal.
  auto bad_evidence = propose_adaptation(*engine, TenantId("acme"), MemoryScope::Workspace,
                                         JsonValue::object(), {h, missing}, std::nullopt);
  ASSERT_FALSE(bad_evidence.has_value());
  EXPECT_EQ(bad_evidence.error().message(), "Event " + missing.to_string() + " not found");
  EXPECT_EQ(record_hitl_decision(*engine, missing, AdaptationStatus::Approved, "op", std::nullopt)
                .error()
                .message(),
            "Internal error: record_hitl_decision: proposal " + missing.to_string() + " not found");
  // The hypothesis exists but lacks the proposal tag, so this reaches the check on kind rather
  // than the one on existence.
  EXPECT_EQ(record_hitl_decision(*engine, h, AdaptationStatus::Approved, "op", std::nullopt)
                .error()
                .message(),
            "Internal error: record_hitl_decision: event " + h.to_string() +
                " is not an adaptation_proposal");
  // Covers all three refusals, since the count was read after the hypothesis was written.
  EXPECT_EQ(engine->total_records(), before);

  // A plain record carrying the tag is a proposal like any other.
  const EventId tagged = plain({}, {"x", "adaptation_proposal"});
  EXPECT_EQ(adaptation_decision_status(*engine, tagged), AdaptationStatus::PendingApproval);
  // The tag alone qualifies the record, in second place and with a payload of just {"n":1}.
  EXPECT_TRUE(record_hitl_decision(*engine, tagged, AdaptationStatus::Rejected, "op", std::nullopt)
                  .has_value());
  EXPECT_EQ(adaptation_decision_status(*engine, tagged), AdaptationStatus::Rejected);
}

TEST_F(AdaptationTest, StatusWalkAndItsCounter) {
  const EventId p = propose(JsonValue::object());
  const std::uint64_t t0 = traces();
  EXPECT_EQ(adaptation_decision_status(*engine, p), AdaptationStatus::PendingApproval);
  EXPECT_EQ(adaptation_decision_status(*engine, EventId::generate_v7()), std::nullopt);
  EXPECT_EQ(adaptation_decision_status(*engine, write_note("acme", "x")), std::nullopt);
  // Of the three calls only the one on a real proposal counts a trace; the unknown id and the
  // plain note are refused before the walk.
  EXPECT_EQ(traces(), t0 + 1);

  // Undecided records and decisions of another tenant are passed over; a
  // plain decision two hops away decides.
  plain({p}, {"hitl_decision"}, R"({"decision":"Approved"})");
  plain({p}, {"hitl_decision"}, R"({"decision":"approved"})", "other");
  EXPECT_EQ(adaptation_decision_status(*engine, p), AdaptationStatus::PendingApproval);
  // The inner record is written first and cites the proposal; the decision cites that record,
  // which puts it two hops away. It has no resolves_proposal key and still decides.
  plain({plain({p})}, {"hitl_decision"}, R"({"decision":"rejected"})");
  EXPECT_EQ(adaptation_decision_status(*engine, p), AdaptationStatus::Rejected);
}

TEST_F(AdaptationTest, ApprovingAProposalDoesNotApproveTheProposalsItCites) {
  const EventId first = propose(JsonValue::object());
  // Citing the first proposal as evidence puts the decision on this one two hops from the first, a
  // distance at which a decision is otherwise found.
  const EventId second = propose(JsonValue::object(), {first});
  ASSERT_TRUE(
      record_hitl_decision(*engine, second, AdaptationStatus::Approved, "op", std::nullopt)
          .has_value());
  EXPECT_EQ(adaptation_decision_status(*engine, second), AdaptationStatus::Approved);
  // The decision names the second proposal in resolves_proposal, so the walk from the first passes
  // it over.
  EXPECT_EQ(adaptation_decision_status(*engine, first), AdaptationStatus::PendingApproval);
}

// Four undecided proposals come back newest first, d, c, b, a, and the decided one is dropped.
// They differ in how much of the confidence and kind can be read from the payload.
TEST_F(AdaptationTest, PendingListing) {
  const EventId a = propose(*parse_json(R"({"kind":"tune"})"), {}, 0.5, MemoryScope::User);
  const EventId decided = propose(JsonValue::object());
  ASSERT_TRUE(
      record_hitl_decision(*engine, decided, AdaptationStatus::Approved, "op", std::nullopt)
          .has_value());
  // A kind that is not a string is listed as absent, but the proposal itself is still listed.
  const EventId b = propose(*parse_json(R"({"kind":3})"), {}, std::nullopt, MemoryScope::Org);
  // An array has no kind to read, so only its confidence is reported.
  const EventId c = propose(*parse_json("[1]"), {}, 2.0);
  // Written by hand rather than proposed: the tag gets it listed, and the integer 7 in its payload
  // reads back as the confidence 7.0.
  const EventId d = plain({}, {"adaptation_proposal"}, R"({"confidence":7,"proposal":{"kind":"k"}})");

  const std::vector<PendingAdaptation> list = list_pending_adaptations(*engine, "acme", 10'000);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].event_id, d);
  EXPECT_EQ(list[0].confidence, 7.0);
  EXPECT_EQ(list[0].proposal_kind, "k");
  EXPECT_EQ(list[1].event_id, c);
  EXPECT_EQ(list[1].confidence, 2.0);
  EXPECT_EQ(list[1].proposal_kind, std::nullopt);
  EXPECT_EQ(list[2].event_id, b);
  EXPECT_EQ(list[2].confidence, std::nullopt);
  EXPECT_EQ(list[2].proposal_kind, std::nullopt);
  EXPECT_EQ(list[3].event_id, a);
  EXPECT_EQ(list[3].proposal_kind, "tune");
  EXPECT_EQ(list[3].write_ts, engine->get(a)->write_ts);
  EXPECT_TRUE(list_pending_adaptations(*engine, "acme", 0).empty());
  EXPECT_TRUE(list_pending_adaptations(*engine, "other", 100).empty());
}

}  // namespace
}  // namespace halvane
