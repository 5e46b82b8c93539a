// Replay selection, replay cycles and receipts, frozen proposals, the
// held-out gate and skill promotion, through the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/epistemic.h"
#include "skills/consolidation.h"
#include "support/engine_fixture.h"
#include "support/typed_records.h"

namespace halvane {
namespace {

using ::testing::HasSubstr;
using testing::EngineTest;
using testing::note;

// Tenant used by the helpers unless a test passes another; "other" serves as the foreign tenant in
// the isolation checks.
const TenantId kAcme("acme");

// Builds an envelope with a fixed confidence of 0.5. The default provenance carries no signal
// numbers, and the default source "sensor" differs from the "orvi:" sources that mark receipts,
// proposals and promoted skills, so a test must pass one of those to imitate such a record.
EpistemicEnvelope envelope(MemoryKind kind, const std::string& subject,
                           EpistemicStatus status = EpistemicStatus::Observed,
                           JsonValue provenance = JsonValue(), std::string source = "sensor") {
  EpistemicEnvelope e = testing::test_envelope(kind, status, std::move(source), subject, 0.5);
  e.provenance = std::move(provenance);
  return e;
}

JsonValue object(std::initializer_list<JsonMember> members) { return JsonValue(JsonObject(members)); }

// Fixture that wraps the consolidation calls. Helpers returning a plain value record a non-fatal
// failure and hand back a default object when the call fails, because the ASSERT macros cannot be
// used in functions that return a value. The propose and promote helpers return the Result itself,
// so tests can inspect refusals.
class ConsolidationTest : public EngineTest {
 protected:
  // Writes without an idempotency key, so repeating the same envelope makes a separate record. On
  // failure the caller gets a default EventId.
  EventId typed(const EpistemicEnvelope& env, JsonValue payload = JsonValue::object(),
                const TenantId& tenant = kAcme) {
    auto id = engine->write_epistemic(tenant, MemoryScope::Workspace, std::move(payload), env,
                                      "tester", {}, std::nullopt);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }
  // A typed observation whose provenance holds the given signal numbers.
  EventId memory(const std::string& subject, JsonValue provenance = JsonValue(),
                 MemoryKind kind = MemoryKind::Observation) {
    return typed(envelope(kind, subject, EpistemicStatus::Observed, std::move(provenance)));
  }

  // Runs a selection without writing a receipt, so calling it repeatedly does not change the
  // replay counts that later selections see.
  ReplaySelectionReport select(ReplaySelectionPolicy policy = {}, const TenantId& t = kAcme) {
    auto r = select_replay_candidates(*engine, t, policy);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : ReplaySelectionReport{};
  }
  // Returns a pointer into the report, valid while that report lives, or null when the event was
  // not selected. A null result is how several tests check that a record was left out.
  const ReplayCandidate* find(const ReplaySelectionReport& r, const EventId& id) {
    for (const ReplayCandidate& c : r.candidates) {
      if (c.event_id == id) return &c;
    }
    return nullptr;
  }

  // Unlike select, this writes a receipt, which counts as a replay of the chosen memories in later
  // selections. Without a key each call writes a new one.
  ReplayCycleResult cycle(std::optional<std::string> key = std::nullopt,
                          ReplaySelectionPolicy policy = {}, const TenantId& t = kAcme) {
    auto r = run_replay_cycle(*engine, t, policy, "replayer", std::move(key));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : ReplayCycleResult{};
  }

  // The default subject matches the one used by evidence and expected by the gate tests.
  Result<EventId> propose(const EventId& receipt, const std::string& subject = "deploy safely",
                          JsonValue proposal = object({{"steps", JsonValue("canary first")}}),
                          std::optional<std::string> key = std::nullopt) {
    return propose_consolidated_skill(
        *engine, ConsolidationProposalRequest{kAcme, receipt, subject, std::move(proposal),
                                              "agent", std::move(key)});
  }

  // Held-out evidence for `proposal`: a typed record of `kind` with `status`
  // relating to it as `rel_kinds` say, each with the given metadata.
  EventId evidence(const EventId& proposal, std::vector<RelationshipKind> rel_kinds,
                   EpistemicStatus status = EpistemicStatus::Validated,
                   const std::string& source = "judge-a", MemoryKind kind = MemoryKind::Evidence,
                   JsonValue metadata = object({{"held_out", JsonValue(true)}})) {
    // The source goes into the envelope because the gate counts independent sources from it, so
    // tests vary this argument to change that count.
    EpistemicEnvelope e = envelope(kind, "deploy safely", status, JsonValue(), source);
    // Adds one link per kind, all to the same proposal. Passing both Validates and Invalidates
    // therefore makes a single record that contradicts itself.
    for (RelationshipKind k : rel_kinds) {
      e.relationships.push_back(MemoryRelationship{k, proposal, HybridTimestamp{1000, 0}, metadata});
    }
    return typed(e);
  }

  // A receipt over one memory and a proposal frozen from it.
  std::pair<EventId, EventId> receipt_and_proposal() {
    // The memory has to be written before the cycle, otherwise the receipt would have nothing to
    // replay; the proposal comes last because it must name an existing receipt.
    replayed = memory("incident");
    const EventId receipt = cycle().receipt_event_id;
    auto p = propose(receipt);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    return {receipt, p ? *p : EventId{}};
  }

  // Asks the gate for its verdict without promoting. Unmet thresholds come back as a successful
  // report with reasons, not as an error, so a failure here means the inputs themselves were
  // refused.
  PromotionEvaluationReport evaluate(const EventId& receipt, const EventId& proposal,
                                     PromotionPolicy policy = {}) {
    auto r = evaluate_skill_promotion(*engine, kAcme, receipt, proposal, policy);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : PromotionEvaluationReport{};
  }

  // Promotes with the same default policy as evaluate, so a test can compare the verdict and the
  // action directly.
  Result<PromotionResult> promote(const EventId& receipt, const EventId& proposal,
                                  std::optional<std::string> key = std::nullopt,
                                  PromotionPolicy policy = {}) {
    return promote_consolidated_skill(
        *engine, PromotionRequest{kAcme, receipt, proposal, "promoter", std::move(key), policy});
  }

  EventId replayed;
};

// ---------------------------------------------------------------------------
// Selection

TEST_F(ConsolidationTest, SelectionPolicyChecksComeInOrderBeforeAnyRead) {
  memory("anything");
  // The policy is filled by position: max_candidates, max_per_subject, min_score, scan_limit.
  struct Case {
    ReplaySelectionPolicy policy;
    const char* message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Rows with several bad fields fix the order of the checks. {0, 0, nan, 0} is wrong in all four
  // and must name max_candidates; {5, 6, nan, 0} must name max_per_subject; {5, 5, inf, 0} must
  // name min_score before scan_limit.
  const Case cases[] = {
      {{0, 1, 0.1f, 10}, "max_candidates must be in 1..=1000"},
      {{1001, 1, 0.1f, 10}, "max_candidates must be in 1..=1000"},
      {{0, 0, nan, 0}, "max_candidates must be in 1..=1000"},
      {{5, 0, 0.1f, 10}, "max_per_subject must be in 1..=max_candidates"},
      {{5, 6, nan, 0}, "max_per_subject must be in 1..=max_candidates"},
      {{5, 5, -0.01f, 10}, "min_score must be finite and in [0, 1]"},
      {{5, 5, 1.01f, 10}, "min_score must be finite and in [0, 1]"},
      {{5, 5, nan, 10}, "min_score must be finite and in [0, 1]"},
      {{5, 5, inf, 0}, "min_score must be finite and in [0, 1]"},
      {{5, 5, 0.1f, 0}, "scan_limit must be greater than zero"},
  };
  for (const Case& c : cases) {
    auto r = select_replay_candidates(*engine, kAcme, c.policy);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), std::string("Input validation failed: ") + c.message);
  }
  // The limits are inclusive: 1000 candidates, a per-subject cap equal to max_candidates, a
  // min_score of 1 or 0, and a scan of one record are all accepted.
  EXPECT_TRUE(select_replay_candidates(*engine, kAcme, {1000, 1000, 1.0f, 1}).has_value());
  EXPECT_TRUE(select_replay_candidates(*engine, kAcme, {1, 1, 0.0f, 1}).has_value());
}

TEST_F(ConsolidationTest, EmptyTenantAndRecordsThatAreNeverScored) {
  // A tenant with no records gets a normal, empty report rather than an error, and the two
  // promotion flags already have their fixed values.
  ReplaySelectionReport empty = select();
  EXPECT_EQ(empty.tenant_id, "acme");
  EXPECT_EQ(empty.scanned, 0u);
  EXPECT_EQ(empty.typed_current_eligible, 0u);
  EXPECT_TRUE(empty.candidates.empty());
  EXPECT_FALSE(empty.promotion_performed);
  EXPECT_TRUE(empty.held_out_validation_required);

  write_note("acme", "untyped");
  typed(envelope(MemoryKind::Skill, "a skill"));
  typed(envelope(MemoryKind::ContextMap, "a map"));
  const EventId old_claim = memory("claim");
  const EventId new_claim = memory("claim");
  // Superseding leaves the old claim in the scan but makes it non-current, so it is counted as
  // scanned and not as eligible.
  ASSERT_TRUE(engine->supersede(old_claim, new_claim).has_value());
  memory("second");
  // Belongs to another tenant, so it must not appear even in the scanned count.
  typed(envelope(MemoryKind::Observation, "foreign"), JsonValue::object(), TenantId("other"));

  ReplaySelectionReport r = select();
  // The six are the untyped note, the skill, the context map, both claims and "second".
  EXPECT_EQ(r.scanned, 6u);
  // Only the new claim and "second" remain after dropping the untyped note, the skill, the map and
  // the superseded claim.
  EXPECT_EQ(r.typed_current_eligible, 2u);
  EXPECT_EQ(find(r, old_claim), nullptr);
  EXPECT_NE(find(r, new_claim), nullptr);
}

// Writes one record per signal rule and then reads them all from a single report. Expected scores
// rely on 32-bit arithmetic, so changing a weight, its type or the order of the additions can
// break the exact comparisons.
TEST_F(ConsolidationTest, SignalsFromProvenancePayloadAndStatus) {
  // An observation accessed once, surprised: the 32-bit score is 0.20400001.
  EpistemicEnvelope surprised =
      envelope(MemoryKind::Observation, "surprise", EpistemicStatus::Observed,
               object({{"surprise", JsonValue(0.8)}}));
  // The envelope is put into the payload by hand because this record goes through write_auto,
  // where access_count can be set; the typed helper offers no way to do that.
  JsonValue payload = JsonValue::object();
  ASSERT_TRUE(surprised.store_in_payload(payload).has_value());
  CausalRecord accessed = testing::make_record("acme", std::move(payload), MemoryScope::Workspace);
  // One access halves the rehearsal deficit from 1 to 0.5, which is the last signal expected
  // below.
  accessed.access_count = 1;
  auto accessed_id = engine->write_auto(std::move(accessed));
  ASSERT_TRUE(accessed_id.has_value());

  // Covers out-of-range and mistyped numbers: 2 is clamped to 1, -3 is clamped to 0, and the
  // string "0.9" under risk is not read as a number, so consequence stays 0.
  const EventId clamped = memory("clamp", object({{"surprise", JsonValue(2)},
                                                  {"risk", JsonValue("0.9")},
                                                  {"prediction_error", JsonValue(-3)}}));
  // Both loss and consequence feed the consequence signal. With 0.7 and 0.2 given, the signal is
  // 0.7.
  const EventId loss = memory("loss", object({{"loss", JsonValue(0.7)},
                                              {"consequence", JsonValue(0.2)},
                                              {"novelty", JsonValue(0.5)}}));
  // The provenance says failure 0, yet the payload's success false still sets the failure signal
  // to 1.
  const EventId failed_outcome = typed(
      envelope(MemoryKind::Outcome, "outcome", EpistemicStatus::Observed,
               object({{"failure", JsonValue(0)}})),
      object({{"success", JsonValue(false)}}));
  // A status of "failed" marks the outcome as a failure even though success is true.
  const EventId status_failed = typed(envelope(MemoryKind::Outcome, "outcome2"),
                                      object({{"success", JsonValue(true)},
                                              {"status", JsonValue("failed")}}));
  // The same success false on a Decision does not count, so the payload flag matters here because
  // of the Outcome kind.
  const EventId not_outcome = typed(envelope(MemoryKind::Decision, "decision"),
                                    object({{"success", JsonValue(false)}}));
  // Status alone can raise a signal: Invalidated gives failure 1, and Contested below gives
  // contradiction 1. An invalidated record is still scored.
  const EventId invalidated = typed(envelope(MemoryKind::Plan, "plan", EpistemicStatus::Invalidated));
  const EventId contested = typed(envelope(MemoryKind::Plan, "plan2", EpistemicStatus::Contested));

  // Wide caps and a min_score of 0 keep filtering out of the way, so all eight records written
  // above must come back.
  ReplaySelectionReport r = select({1000, 1000, 0.0f, 100});
  ASSERT_EQ(r.candidates.size(), 8u);

  const ReplayCandidate* a = find(r, *accessed_id);
  ASSERT_NE(a, nullptr);
  // Signals in order: surprise, prediction_error, contradiction, failure, consequence, novelty,
  // rehearsal_deficit.
  EXPECT_EQ(a->signals, (ReplaySignals{0.8f, 0, 0, 0, 0, 0, 0.5f}));
  EXPECT_EQ(a->reasons, (std::vector<std::string>{"surprise", "under_rehearsed"}));
  // 0.18 * 0.8 + 0.12 * 0.5 = 0.144 + 0.06 = 0.204. The comparison is exact, so the expected value
  // is computed in float as well.
  EXPECT_EQ(a->score, 0.18f * 0.8f + 0.12f * 0.5f);
  EXPECT_THAT(r.to_json(), HasSubstr("\"score\":0.20400001,"));
  // Floats are printed in their short 32-bit form, and whole numbers keep a decimal part, as in
  // 0.0.
  EXPECT_THAT(r.to_json(), HasSubstr("\"signals\":{\"surprise\":0.8,\"prediction_error\":0.0,"
                                     "\"contradiction\":0.0,\"failure\":0.0,\"consequence\":0.0,"
                                     "\"novelty\":0.0,\"rehearsal_deficit\":0.5}"));

  const ReplayCandidate* c = find(r, clamped);
  EXPECT_EQ(c->signals.surprise, 1.0f);
  EXPECT_EQ(c->signals.prediction_error, 0.0f);
  EXPECT_EQ(c->signals.consequence, 0.0f);

  // The reasons follow the signals' order and name the non-zero ones, so surprise is absent here
  // while high_consequence, novelty and under_rehearsed appear.
  const ReplayCandidate* l = find(r, loss);
  EXPECT_EQ(l->signals.consequence, 0.7f);
  EXPECT_EQ(l->reasons,
            (std::vector<std::string>{"high_consequence", "novelty", "under_rehearsed"}));

  EXPECT_EQ(find(r, failed_outcome)->signals.failure, 1.0f);
  EXPECT_EQ(find(r, failed_outcome)->kind, MemoryKind::Outcome);
  EXPECT_EQ(find(r, status_failed)->signals.failure, 1.0f);
  EXPECT_EQ(find(r, not_outcome)->signals.failure, 0.0f);
  EXPECT_EQ(find(r, invalidated)->signals.failure, 1.0f);
  EXPECT_EQ(find(r, contested)->signals.contradiction, 1.0f);
  EXPECT_EQ(find(r, contested)->reasons,
            (std::vector<std::string>{"contradiction", "under_rehearsed"}));
}

// Checks that a memory's score also depends on links held by other records, which means writing a
// new record can change the ranking of older ones.
TEST_F(ConsolidationTest, EffectsCountReplaysAndContradictions) {
  const EventId m = memory("memory");
  const EventId deleted_effect_target = memory("deleted effect");
  EpistemicEnvelope e = envelope(MemoryKind::Evidence, "effect");
  // The same record names the memory twice with ReplayedFrom; both links count.
  for (RelationshipKind k : {RelationshipKind::ReplayedFrom, RelationshipKind::ReplayedFrom,
                             RelationshipKind::Contradicts}) {
    e.relationships.push_back(MemoryRelationship{k, m, HybridTimestamp{1, 0}, JsonValue()});
  }
  const EventId effect = typed(e);
  EpistemicEnvelope gone = envelope(MemoryKind::Evidence, "gone");
  // This link would speak against its target, but its record is deleted at once, so the target's
  // contradiction must stay 0.
  gone.relationships.push_back(MemoryRelationship{RelationshipKind::Invalidates,
                                                  deleted_effect_target, HybridTimestamp{1, 0},
                                                  JsonValue()});
  ASSERT_TRUE(engine->soft_delete(typed(gone)).has_value());

  ReplaySelectionReport r = select({1000, 1000, 0.0f, 100});
  const ReplayCandidate* c = find(r, m);
  ASSERT_NE(c, nullptr);
  // Two replay links lower the deficit to 1 / (1 + 2 * 2) = 0.2. A single link gives 1/3, as the
  // receipt test below shows.
  EXPECT_EQ(c->signals.rehearsal_deficit, 1.0f / 5.0f);
  EXPECT_EQ(c->signals.contradiction, 1.0f);
  // The effect's own contradicts link counts for the effect as well.
  EXPECT_EQ(find(r, effect)->signals.contradiction, 1.0f);
  // A deleted effect says nothing.
  EXPECT_EQ(find(r, deleted_effect_target)->signals.contradiction, 0.0f);
}

// With a full rehearsal deficit each memory starts at 0.12, so "A" scores about 0.30, "B" 0.18 *
// 0.5 + 0.12 = 0.21, and "C" 0.12.
TEST_F(ConsolidationTest, RankingTiesSubjectCapAndMinScore) {
  const JsonValue high = object({{"surprise", JsonValue(1.0)}});
  // The three "A" records are identical apart from their ids, so the id alone decides their order.
  // The expected list relies on ids growing with creation.
  const EventId a1 = memory("A", high);
  const EventId a2 = memory("A", high);
  const EventId a3 = memory("A", high);
  const EventId b = memory("B", object({{"surprise", JsonValue(0.5)}}));
  const EventId c = memory("C");

  // Room for three candidates, two per subject. The ranking is a1, a2, a3, b, c; a3 exceeds the
  // subject cap and is skipped without using up a place.
  ReplaySelectionReport r = select({3, 2, 0.1f, 100});
  std::vector<EventId> got;
  for (const ReplayCandidate& cand : r.candidates) got.push_back(cand.event_id);
  // Equal scores by ascending id (the scan returned them newest first); the
  // third "A" is dropped and "B" takes its place.
  EXPECT_EQ(got, (std::vector<EventId>{a1, a2, b}));
  // Eligibility is counted before the score threshold and the caps, so all five records are
  // included.
  EXPECT_EQ(r.typed_current_eligible, 5u);

  // A score equal to min_score is admitted: 0.12 is the untouched memory's.
  ReplaySelectionReport at_min = select({1000, 1000, 0.12f, 100});
  EXPECT_NE(find(at_min, c), nullptr);
  EXPECT_EQ(find(at_min, c)->score, 0.12f);
  // nextafter yields the smallest float above 0.12, so "C" just misses the threshold while the
  // three "A" records and "B" stay.
  ReplaySelectionReport above = select({1000, 1000, std::nextafter(0.12f, 1.0f), 100});
  EXPECT_EQ(find(above, c), nullptr);
  EXPECT_EQ(above.candidates.size(), 4u);
  (void)a3;
}

TEST_F(ConsolidationTest, ScanLimitBoundsWhatIsScannedAndScored) {
  // The scan returns the newest records first: a limit of two sees only the
  // two newest memories, an untyped record among them counted but not scored.
  const EventId oldest = memory("A");
  // Written after "A" and before the note, so a limit of two reaches this memory and not the older
  // one.
  const EventId middle = memory("B");
  write_note("acme", "untyped newest");
  struct Case {
    std::uint64_t scan_limit;
    std::uint64_t scanned;
    std::uint64_t eligible;
    std::vector<EventId> scored;
  };
  // With limit 1 the scan sees just the untyped note: one scanned, none eligible. Limit 3 covers
  // everything, and 50 gives the same result because no more records exist.
  const Case cases[] = {
      {1, 1, 0, {}},
      {2, 2, 1, {middle}},
      {3, 3, 2, {oldest, middle}},
      {50, 3, 2, {oldest, middle}},
  };
  for (const Case& c : cases) {
    const ReplaySelectionReport r = select({1000, 1000, 0.0f, c.scan_limit});
    EXPECT_EQ(r.scanned, c.scanned) << c.scan_limit;
    EXPECT_EQ(r.typed_current_eligible, c.eligible) << c.scan_limit;
    std::vector<EventId> got;
    for (const ReplayCandidate& cand : r.candidates) got.push_back(cand.event_id);
    // Sorted by id so the comparison is about which records were scored, not how they ranked; the
    // expected lists are written oldest first for the same reason.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.scored) << c.scan_limit;
  }
}

// ---------------------------------------------------------------------------
// The report's JSON forms

TEST_F(ConsolidationTest, ReportRoundTripsThroughEveryForm) {
  // Values such as 0.3 and 0.123456789 have no exact 32-bit form, so the round trips below prove
  // that the narrowed floats survive being written and read.
  memory("A", object({{"surprise", JsonValue(0.3)}, {"novelty", JsonValue(0.9)}}));
  memory("B", object({{"loss", JsonValue(0.123456789)}}));
  const ReplaySelectionReport r = select();
  // Fatal, since candidates[0] is used below to build the positional text.
  ASSERT_EQ(r.candidates.size(), 2u);

  // The report is read in three ways: straight from text, from a parsed JSON tree, and from the
  // tree built by to_json_value. All three must give an equal report.
  auto from_text = ReplaySelectionReport::from_json_text(r.to_json());
  ASSERT_TRUE(from_text.has_value()) << from_text.error().to_string();
  EXPECT_EQ(*from_text, r);
  auto parsed = parse_json(r.to_json());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(ReplaySelectionReport::from_json_value(*parsed).value(), r);
  // The stored form holds the widened values, which narrow back exactly.
  EXPECT_EQ(ReplaySelectionReport::from_json_value(r.to_json_value()).value(), r);

  // Positional arrays at every level.
  const std::string id = r.candidates[0].event_id.to_string();
  // Fields appear by position in place of names: tenant, scanned, eligible, candidates, then the
  // two flags. The integer signals 1 and 0 must be accepted as floats.
  const std::string positional =
      "[\"acme\",2,2,[[\"" + id + "\",\"s\",\"outcome\",0.5,[1,0,0,0,0,0,0.5],[\"surprise\"]]],"
      "true,false]";
  auto pos = ReplaySelectionReport::from_json_text(positional);
  ASSERT_TRUE(pos.has_value()) << pos.error().to_string();
  EXPECT_TRUE(pos->promotion_performed);  // taken as stored
  // The flags are inverted compared with a real report, which shows that the reader copies them
  // and does not force the usual values.
  EXPECT_FALSE(pos->held_out_validation_required);
  EXPECT_EQ(pos->candidates[0].kind, MemoryKind::Outcome);
  EXPECT_EQ(pos->candidates[0].signals.surprise, 1.0f);
}

TEST_F(ConsolidationTest, ReportReaderRefusesMalformedReports) {
  // A complete, valid candidate. The cases below are derived from it by cutting, doubling or
  // replacing one part.
  const std::string cand =
      R"({"event_id":"01234567-89ab-cdef-0123-456789abcdef","subject":"s","kind":"plan",)"
      R"("score":0.5,"signals":{"surprise":0,"prediction_error":0,"contradiction":0,)"
      R"("failure":0,"consequence":0,"novelty":0,"rehearsal_deficit":1},"reasons":[]})";
  // Wraps candidate text in a valid report. The extra text is inserted right after tenant_id, so
  // it must end with a comma.
  auto report = [&](const std::string& candidates, const std::string& extra = "") {
    return R"({"tenant_id":"acme",)" + extra +
           R"("scanned":1,"typed_current_eligible":1,"candidates":[)" + candidates +
           R"(],"promotion_performed":false,"held_out_validation_required":true})";
  };
  // The unmodified text parses, even with an unknown field holding an array, so a failure further
  // down comes from the altered part and not from the base text.
  ASSERT_TRUE(ReplaySelectionReport::from_json_text(report(cand, R"("unknown":[1],)")).has_value());

  struct Case {
    std::string text;
    const char* message;  // a prefix of the reader's message
  };
  std::string no_subject = cand;
  // 14 is the length of the removed member including its trailing comma; a different count would
  // leave broken JSON and a different error.
  no_subject.replace(no_subject.find(R"("subject":"s",)"), 14, "");
  std::string no_novelty = cand;
  no_novelty.replace(no_novelty.find(R"("novelty":0,)"), 12, "");
  // Covers missing and repeated fields at several levels, arrays of the wrong length, values of
  // the wrong type, a negative count, and a kind in the wrong letter case. Unknown fields are
  // tolerated but duplicates of known ones are not.
  const Case cases[] = {
      {R"({"tenant_id":"acme","scanned":1})", "missing field `typed_current_eligible`"},
      {report(cand, R"("tenant_id":"x",)"), "duplicate field `tenant_id`"},
      {report(no_subject), "missing field `subject`"},
      {report(no_novelty), "missing field `novelty`"},
      {report(cand + "," + cand.substr(0, cand.size() - 1) + R"(,"score":1})"),
       "duplicate field `score`"},
      {R"(["acme",1,1,[]])", "invalid length 4, expected struct ReplaySelectionReport with 6 elements"},
      {report(R"(["01234567-89ab-cdef-0123-456789abcdef","s"])"),
       "invalid length 2, expected struct ReplayCandidate with 6 elements"},
      {report(R"(["01234567-89ab-cdef-0123-456789abcdef","s","plan",1,[1,2],[]])"),
       "invalid length 2, expected struct ReplaySignals with 7 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct ReplaySelectionReport"},
      {report("7"), "invalid type: integer `7`, expected struct ReplayCandidate"},
      {report(cand.substr(0, cand.find("\"signals\"")) + R"("signals":true,"reasons":[]})"),
       "invalid type: boolean `true`, expected struct ReplaySignals"},
      {report(cand).replace(report(cand).find("\"scanned\":1"), 11, "\"scanned\":-1"),
       "invalid value: integer `-1`"},
      {report(cand).replace(report(cand).find("\"plan\""), 6, "\"Plan\""), "unknown variant `Plan`"},
  };
  for (const Case& c : cases) {
    auto r = ReplaySelectionReport::from_json_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Compared as a prefix, so whatever the text reader adds after this wording does not matter.
    EXPECT_THAT(r.error().message, ::testing::StartsWith(c.message)) << c.text;
  }

  // The value reader: too long an array, and a missing key.
  auto too_long = parse_json(R"(["acme",1,1,[],false,true,0])");
  ASSERT_TRUE(too_long.has_value());
  auto tl = ReplaySelectionReport::from_json_value(*too_long);
  ASSERT_FALSE(tl.has_value());
  // The tree reader words an overlong array differently from the text reader, so the two messages
  // must not be merged without changing these expectations.
  EXPECT_EQ(tl.error().message, "invalid length 7, expected fewer elements in array");
  // Everything is present except the last flag, which shows that the flags have no defaults when
  // read.
  auto missing = parse_json(R"({"tenant_id":"acme","scanned":1,"typed_current_eligible":1,)"
                            R"("candidates":[],"promotion_performed":false})");
  auto mr = ReplaySelectionReport::from_json_value(*missing);
  ASSERT_FALSE(mr.has_value());
  EXPECT_EQ(mr.error().message, "missing field `held_out_validation_required`");
}

// ---------------------------------------------------------------------------
// Replay cycles

TEST_F(ConsolidationTest, CycleWritesAnImmutableReceipt) {
  // Surprise 1.0 puts this memory at about 0.30 against 0.12 for the plain one, so it must come
  // first in the selection and in the receipt's parents.
  const EventId m1 = memory("A", object({{"surprise", JsonValue(1.0)}}));
  const EventId m2 = memory("B");
  const ReplayCycleResult res = cycle();
  ASSERT_EQ(res.selection.candidates.size(), 2u);
  EXPECT_EQ(res.selection.candidates[0].event_id, m1);

  auto stored = engine->get(res.receipt_event_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->scope, MemoryScope::Workspace);
  EXPECT_EQ(stored->mem_type, MemoryType::Artifact);
  EXPECT_EQ(stored->actor, "replayer");
  // The kind tag is written in lower case without a separator, "contextmap". The subject tag is
  // derived from the tenant id.
  EXPECT_EQ(stored->tags,
            (std::vector<std::string>{"epistemic", "kind:contextmap", "subject:replay-cycle:acme"}));
  // The parents are the selected memories in ranking order, which ties the causal graph to the
  // selection stored in the payload.
  EXPECT_EQ(stored->caused_by, (std::vector<EventId>{m1, m2}));
  EXPECT_EQ(*stored->payload.find("operation"), JsonValue("episodic_replay"));
  EXPECT_EQ(*stored->payload.find("promotion_performed"), JsonValue(false));
  EXPECT_EQ(*stored->payload.find("held_out_validation_required"), JsonValue(true));

  auto env = stored->epistemic_envelope();
  // Two layers are unwrapped: the outer one fails when the envelope cannot be read, and the inner
  // one is empty when the record is not typed.
  ASSERT_TRUE(env.has_value() && env->has_value());
  const EpistemicEnvelope& e = **env;
  EXPECT_EQ(e.kind, MemoryKind::ContextMap);
  EXPECT_EQ(e.status, EpistemicStatus::Observed);
  EXPECT_EQ(e.source, "orvi:replay-selector:v1");
  EXPECT_EQ(e.subject, "replay-cycle:acme");
  EXPECT_EQ(e.confidence, 1.0);
  // The receipt is valid from the moment it was observed and has no end, so it does not expire as
  // a basis for proposals.
  EXPECT_EQ(e.validity.valid_from, e.observed_at);
  EXPECT_FALSE(e.validity.valid_until.has_value());
  EXPECT_EQ(to_json_string(e.provenance),
            R"({"algorithm":"weighted-salience-with-subject-cap",)"
            R"("held_out_validation_required":true,"promotion_performed":false})");
  ASSERT_EQ(e.relationships.size(), 2u);
  // Links and candidates run in parallel: link i targets candidate i and carries its score.
  for (std::size_t i = 0; i < 2; ++i) {
    const MemoryRelationship& rel = e.relationships[i];
    EXPECT_EQ(rel.kind, RelationshipKind::ReplayedFrom);
    EXPECT_EQ(rel.target, res.selection.candidates[i].event_id);
    EXPECT_EQ(rel.asserted_at, e.observed_at);
    // The 32-bit score is stored as a double, and 0.12f widened is not the double 0.12. The
    // expected value therefore takes the same cast.
    EXPECT_EQ(rel.metadata,
              object({{"score", JsonValue(static_cast<double>(res.selection.candidates[i].score))}}));
  }
  EXPECT_THAT(res.to_json(),
              ::testing::StartsWith("{\"receipt_event_id\":\"" +
                                    res.receipt_event_id.to_string() + "\",\"selection\":{"));
  // The nested selection is the same text that the report produces on its own, so both forms stay
  // in step.
  EXPECT_EQ(res.to_json(), "{\"receipt_event_id\":\"" + res.receipt_event_id.to_string() +
                               "\",\"selection\":" + res.selection.to_json() + "}");

  // The receipt replays its memories: each now has a replay on record.
  ReplaySelectionReport after = select({1000, 1000, 0.0f, 100});
  ASSERT_NE(find(after, m2), nullptr);
  // One ReplayedFrom link from the receipt lowers the deficit from 1 to 1 / (1 + 2) = 1/3.
  EXPECT_EQ(find(after, m2)->signals.rehearsal_deficit, 1.0f / 3.0f);
  EXPECT_EQ(after.typed_current_eligible, 2u);  // the receipt itself is never scored
}

// An empty selection is a valid outcome and still leaves a receipt, here one without parents.
TEST_F(ConsolidationTest, CycleWithoutKeyAlwaysWritesAndEmptySelectionsToo) {
  const ReplayCycleResult empty = cycle();
  EXPECT_TRUE(empty.selection.candidates.empty());
  auto stored = engine->get(empty.receipt_event_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->caused_by.empty());
  // The tenant now holds the first receipt, which the second cycle scans. It is a ContextMap, so
  // it is not eligible and the new selection stays empty too.
  const ReplayCycleResult again = cycle();
  EXPECT_NE(again.receipt_event_id, empty.receipt_event_id);
  EXPECT_EQ(again.selection.scanned, 1u);  // the first receipt, never a candidate
  EXPECT_EQ(again.selection.typed_current_eligible, 0u);

  // With no key to look up, a bad policy is refused with the same message as in a plain selection.
  auto bad = run_replay_cycle(*engine, kAcme, {0, 1, 0.1f, 1}, "a", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Input validation failed: max_candidates must be in 1..=1000");
}

// Follows one key through each place its receipt can live: active memtable, frozen memtable, table
// file, and a reopened engine.
TEST_F(ConsolidationTest, ReusedKeyReturnsTheFirstReceiptFromMemoryAndTables) {
  memory("A");
  const ReplayCycleResult first = cycle("cycle-1");
  // Added after the first cycle, so a selection that was recomputed would include it and differ
  // from the stored one.
  memory("B");
  const std::uint64_t records = engine->total_records();
  // Records added and a policy that would be refused: still the first receipt.
  auto second = run_replay_cycle(*engine, kAcme, {0, 0, -1.0f, 0}, "x", "cycle-1");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->receipt_event_id, first.receipt_event_id);
  // The selection is restored from the receipt, so it shows the memories as they were ranked then,
  // without "B".
  EXPECT_EQ(second->selection, first.selection);
  EXPECT_EQ(engine->total_records(), records);

  // A frozen memtable still answers before its flush.
  engine->rotate_memtable(true);
  auto from_frozen = replay_receipt_by_idempotency_key(*engine, kAcme, "cycle-1");
  ASSERT_TRUE(from_frozen.has_value() && from_frozen->has_value());
  EXPECT_EQ((*from_frozen)->receipt_event_id, first.receipt_event_id);
  EXPECT_EQ((*from_frozen)->selection, first.selection);

  // After a flush the receipt is found in a table file.
  while (engine->frozen_snapshot().size() > 0) {
    auto flushed = engine->flush_oldest_frozen_memtable();
    // The flush must both succeed and report that it wrote something. Otherwise the loop could
    // spin forever on a frozen memtable that never leaves.
    ASSERT_TRUE(flushed.has_value() && *flushed);
  }
  // Confirms that a table file exists, so that the lookup below really exercises that path.
  ASSERT_GE(engine->sstable_count(), 1u);
  auto from_table = replay_receipt_by_idempotency_key(*engine, kAcme, "cycle-1");
  ASSERT_TRUE(from_table.has_value() && from_table->has_value());
  EXPECT_EQ((*from_table)->receipt_event_id, first.receipt_event_id);
  EXPECT_EQ((*from_table)->selection, first.selection);
  reopen();
  // Calling the full cycle after reopening must find the old receipt, not write a second one under
  // the same key.
  EXPECT_EQ(cycle("cycle-1").receipt_event_id, first.receipt_event_id);
  // An unused key is a successful lookup with an empty result, distinct from an error.
  auto none = replay_receipt_by_idempotency_key(*engine, kAcme, "never-used");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// Prepares four ways in which a key can be taken without a usable receipt behind it. The cycle
// must refuse in each case rather than return a wrong record or write a new one.
TEST_F(ConsolidationTest, KeyConflictsAndForeignKeys) {
  // An ordinary record and a typed record that is not a receipt.
  CausalRecord plain = testing::make_record("acme", note("plain"));
  plain.idempotency_key = "plain-key";
  ASSERT_TRUE(engine->write_auto(std::move(plain)).has_value());
  ASSERT_TRUE(engine
                  ->write_epistemic(kAcme, MemoryScope::Workspace, JsonValue::object(),
                                    envelope(MemoryKind::Plan, "p"), "t", {}, "typed-key")
                  .has_value());
  // Held by "acme" and later tried by "other", which shows that a key taken by one tenant also
  // blocks another tenant.
  ASSERT_TRUE(cycle("shared-key").receipt_event_id != EventId{});
  const ReplayCycleResult deleted = cycle("deleted-key");
  // Deletion hides the receipt but does not free its key.
  ASSERT_TRUE(engine->soft_delete(deleted.receipt_event_id).has_value());

  struct Case {
    const char* tenant;
    const char* key;
    const char* message;
  };
  // In the last two rows the caller has no live receipt under the key, yet the key is taken. The
  // cycle can neither return an earlier result nor write a new one, so it reports the conflict as
  // unresolved.
  const Case cases[] = {
      {"acme", "plain-key", "idempotency key belongs to a non-epistemic record"},
      {"acme", "typed-key", "idempotency key belongs to a non-replay record"},
      {"other", "shared-key", "replay-cycle idempotency conflict could not be resolved"},
      {"acme", "deleted-key", "replay-cycle idempotency conflict could not be resolved"},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = engine->total_records();
    auto r = run_replay_cycle(*engine, TenantId(c.tenant), {}, "a", std::string(c.key));
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().message(), std::string("Input validation failed: ") + c.message) << c.key;
    // An unchanged count proves that the refusal left no receipt behind.
    EXPECT_EQ(engine->total_records(), before) << c.key;
  }
}

// ---------------------------------------------------------------------------
// Proposals

TEST_F(ConsolidationTest, ProposalIsFrozenFromItsReceipt) {
  // The tenant has no memories, so this receipt has an empty selection; that is enough to derive a
  // proposal from.
  const EventId receipt = cycle().receipt_event_id;
  // The subject has outer spaces, which must be stored as given. The payload brings its own
  // "_orvi_epistemic" member, the name under which the envelope is stored.
  auto id = propose(receipt, "  deploy safely ",
                    object({{"_orvi_epistemic", JsonValue("caller's")}, {"x", JsonValue(1)}}),
                    "prop-1");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto stored = engine->get(*id);
  ASSERT_TRUE(stored.has_value());
  // Proposals are LongTerm, whereas receipts and promoted skills are stored as Artifact.
  EXPECT_EQ(stored->mem_type, MemoryType::LongTerm);
  EXPECT_EQ(stored->scope, MemoryScope::Workspace);
  EXPECT_EQ(stored->actor, "agent");
  EXPECT_EQ(stored->caused_by, std::vector<EventId>{receipt});
  EXPECT_EQ(stored->tags, (std::vector<std::string>{"epistemic", "kind:hypothesis",
                                                    "subject:  deploy safely "}));
  EXPECT_EQ(*stored->payload.find("x"), JsonValue(1));
  // Reading a proper envelope here shows that the caller's string under the reserved name was
  // replaced, while the ordinary member "x" was kept.
  auto env = stored->epistemic_envelope();
  ASSERT_TRUE(env.has_value() && env->has_value());
  const EpistemicEnvelope& e = **env;
  EXPECT_EQ(e.kind, MemoryKind::Hypothesis);
  // Provisional status and a confidence of 0 mark the proposal as untested. Promotion writes a
  // separate skill record instead of raising these values.
  EXPECT_EQ(e.status, EpistemicStatus::Provisional);
  EXPECT_EQ(e.source, "orvi:consolidation-proposal:v1");
  EXPECT_EQ(e.subject, "  deploy safely ");
  EXPECT_EQ(e.confidence, 0.0);
  EXPECT_EQ(to_json_string(e.provenance),
            R"({"promotion_performed":false,"requires_held_out_validation":true})");
  ASSERT_EQ(e.relationships.size(), 1u);
  // This DerivedFrom link is what the gate later matches against the supplied receipt.
  EXPECT_EQ(e.relationships[0].kind, RelationshipKind::DerivedFrom);
  EXPECT_EQ(e.relationships[0].target, receipt);
  EXPECT_EQ(e.relationships[0].metadata, object({{"frozen_before_validation", JsonValue(true)}}));

  // The same key again is the write's idempotency conflict.
  auto again = propose(receipt, "deploy safely", JsonValue::object(), "prop-1");
  // Unlike a replay cycle, a repeated key is an error here and does not return the earlier
  // proposal.
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<OrviError::IdempotencyConflict>());
  // An empty object is accepted.
  EXPECT_TRUE(propose(receipt, "s", JsonValue::object()).has_value());
}

TEST_F(ConsolidationTest, ProposalRefusals) {
  const EventId receipt = cycle().receipt_event_id;
  // A real receipt, but of another tenant; it must be reported exactly like one that does not
  // exist.
  const EventId foreign_receipt = cycle(std::nullopt, {}, TenantId("other")).receipt_event_id;
  const EventId plain = write_note("acme", "plain");
  const EventId other_typed = memory("x");
  const EventId proposal = *propose(receipt);
  // A fresh id that no record carries.
  const EventId missing = EventId::generate_v7();
  struct Case {
    EventId receipt;
    std::string subject;
    JsonValue payload;
    std::string message;
  };
  // The first row pairs a blank subject with a missing receipt, and the subject error wins, so the
  // subject is checked before the receipt is read. Its characters are a space, a tab and the
  // ideographic space U+3000, so blankness covers more than ASCII. A proposal cannot stand in for
  // a receipt, and an array or a number is refused as payload.
  const std::vector<Case> cases = {
      {missing, " \t\u3000", JsonValue::object(),
       "Input validation failed: promotion proposal subject must not be empty"},
      {missing, "s", JsonValue::object(), "Event " + missing.to_string() + " not found"},
      {foreign_receipt, "s", JsonValue::object(),
       "Event " + foreign_receipt.to_string() + " not found"},
      {plain, "s", JsonValue::object(),
       "Input validation failed: promotion requires a typed replay receipt"},
      {other_typed, "s", JsonValue::object(),
       "Input validation failed: promotion proposal must derive from a replay receipt"},
      {proposal, "s", JsonValue::object(),
       "Input validation failed: promotion proposal must derive from a replay receipt"},
      {receipt, "s", JsonValue(JsonArray{}),
       "Input validation failed: epistemic payload must be a JSON object"},
      {receipt, "s", JsonValue(3), "Input validation failed: epistemic payload must be a JSON object"},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = engine->total_records();
    auto r = propose(c.receipt, c.subject, c.payload);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(engine->total_records(), before);
  }
}

// ---------------------------------------------------------------------------
// The gate

TEST_F(ConsolidationTest, WilsonLowerBoundReferencePoints) {
  // With no trials the bound is defined as 0, which avoids dividing by zero.
  EXPECT_EQ(wilson_lower_bound_95(0, 0), 0.0f);
  // When all n trials succeed the bound reduces to n / (n + z * z) with z about 1.96: 5 / 8.84 =
  // 0.5655 and 10 / 13.84 = 0.7225. A perfect but short record thus scores well below 1.
  EXPECT_NEAR(wilson_lower_bound_95(5, 5), 0.5655, 1e-4);
  EXPECT_NEAR(wilson_lower_bound_95(10, 10), 0.7225, 1e-4);
  EXPECT_NEAR(wilson_lower_bound_95(4, 5), 0.3755, 1e-4);
  // Compared exactly: with no successes, rounding must not leave a tiny positive or negative
  // remainder.
  EXPECT_EQ(wilson_lower_bound_95(0, 5), 0.0f);
  EXPECT_GT(wilson_lower_bound_95(1000000, 1000000), 0.99999f);
  // Rounding must not lift the bound above 1 either, even for a very long perfect record.
  EXPECT_LE(wilson_lower_bound_95(1000000, 1000000), 1.0f);
}

TEST_F(ConsolidationTest, GatePolicyChecks) {
  auto [receipt, proposal] = receipt_and_proposal();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The policy is filled by position: min_validation_events, min_independent_sources,
  // min_success_rate, min_wilson_lower_bound.
  struct Case {
    PromotionPolicy policy;
    const char* message;
  };
  // As with the selection policy, the first wrong field is the one reported: {5, 0, nan, nan}
  // names the sources, and {5, 5, -0.1, nan} names the success rate.
  const Case cases[] = {
      {{0, 1, 0.8f, 0.5f}, "min_validation_events must be in 1..=10000"},
      {{10001, 1, 0.8f, 0.5f}, "min_validation_events must be in 1..=10000"},
      {{5, 0, nan, nan}, "min_independent_sources must be in 1..=min_validation_events"},
      {{5, 6, 0.8f, 0.5f}, "min_independent_sources must be in 1..=min_validation_events"},
      {{5, 5, -0.1f, nan}, "min_success_rate must be finite and in [0, 1]"},
      {{5, 5, nan, 0.5f}, "min_success_rate must be finite and in [0, 1]"},
      {{5, 5, 1.0f, 1.5f}, "min_wilson_lower_bound must be finite and in [0, 1]"},
      {{5, 5, 1.0f, -std::numeric_limits<float>::infinity()},
       "min_wilson_lower_bound must be finite and in [0, 1]"},
  };
  for (const Case& c : cases) {
    // Checked before anything is read: a missing receipt is not reported.
    auto r = evaluate_skill_promotion(*engine, kAcme, EventId::generate_v7(), proposal, c.policy);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), std::string("Input validation failed: ") + c.message);
  }
  // The upper limits of 10000 are accepted. Nothing meets them here, but unmet thresholds are a
  // verdict inside the report, so the call itself succeeds.
  EXPECT_TRUE(evaluate_skill_promotion(*engine, kAcme, receipt, proposal, {10000, 10000, 1.0f, 0.0f})
                  .has_value());
}

TEST_F(ConsolidationTest, GateRefusesWrongReceiptsAndProposals) {
  auto [receipt, proposal] = receipt_and_proposal();
  // A valid receipt of the same tenant, but not the one this proposal was derived from.
  const EventId other_receipt = cycle().receipt_event_id;
  const EventId foreign = cycle(std::nullopt, {}, TenantId("other")).receipt_event_id;
  const EventId plain = write_note("acme", "plain");
  const EventId typed_plan = memory("plan");
  const EventId missing = EventId::generate_v7();

  // A receipt without its selection, and one whose selection is unreadable.
  EpistemicEnvelope fake = envelope(MemoryKind::ContextMap, "fake", EpistemicStatus::Observed,
                                    JsonValue(), "orvi:replay-selector:v1");
  // Has the kind and source of a receipt, so it passes that check and fails at the next step
  // because its payload holds no selection.
  const EventId no_selection = typed(fake);
  // Here the selection exists but is a number, so the report reader's error comes through as a
  // serialization error instead of a validation message.
  const EventId bad_selection = typed(fake, object({{"selection", JsonValue(1)}}));
  // A proposal of another kind, and one that is superseded.
  EpistemicEnvelope not_hypothesis = envelope(MemoryKind::Plan, "s", EpistemicStatus::Provisional,
                                              JsonValue(), "orvi:consolidation-proposal:v1");
  // The source and the link to the receipt are both right, which leaves the Plan kind as the
  // reason for the refusal.
  not_hypothesis.relationships.push_back(
      MemoryRelationship{RelationshipKind::DerivedFrom, receipt, HybridTimestamp{1, 0}, JsonValue()});
  const EventId wrong_kind = typed(not_hypothesis);
  const EventId superseded = *propose(receipt, "old");
  // The older proposal is replaced by a newer one. It still exists, so the gate must say "not
  // current" and not "not found".
  ASSERT_TRUE(engine->supersede(superseded, *propose(receipt, "new")).has_value());

  struct Case {
    EventId receipt;
    EventId proposal;
    std::string message;
  };
  const std::string iv = "Input validation failed: ";
  // The rows with a bad receipt use the good proposal, and most of the later rows keep the good
  // receipt, so every message can be traced to a single cause.
  const std::vector<Case> cases = {
      {missing, proposal, "Event " + missing.to_string() + " not found"},
      {foreign, proposal, "Event " + foreign.to_string() + " not found"},
      {plain, proposal, iv + "promotion requires a typed replay receipt"},
      {typed_plan, proposal, iv + "promotion requires a replay-selector receipt"},
      {no_selection, proposal, iv + "replay receipt is missing selection evidence"},
      {bad_selection, proposal,
       "Serialization error: invalid type: integer `1`, expected struct ReplaySelectionReport"},
      {receipt, missing, "Event " + missing.to_string() + " not found"},
      {receipt, superseded, iv + "promotion proposal is not current"},
      {receipt, plain, iv + "promotion proposal must be typed"},
      {receipt, wrong_kind, iv + "proposal is not frozen from the supplied replay receipt"},
      {other_receipt, proposal, iv + "proposal is not frozen from the supplied replay receipt"},
  };
  for (const Case& c : cases) {
    auto r = evaluate_skill_promotion(*engine, kAcme, c.receipt, c.proposal, {});
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A proposal frozen from a later receipt than the one given "predates" it
  // only when its own time is earlier; a proposal is always written after
  // its receipt, so this check passes in practice.
  EXPECT_TRUE(evaluate_skill_promotion(*engine, kAcme, receipt, proposal, {}).has_value());
}

// Without any evidence the rates are 0 rather than undefined, so all four thresholds fail and all
// four reasons are listed, in alphabetical order.
TEST_F(ConsolidationTest, GateWithoutEvidenceReportsEveryReason) {
  auto [receipt, proposal] = receipt_and_proposal();
  const PromotionEvaluationReport r = evaluate(receipt, proposal);
  EXPECT_EQ(r.stats, PromotionStats{});
  EXPECT_FALSE(r.eligible);
  EXPECT_EQ(r.rejection_reasons,
            (std::vector<std::string>{"insufficient_independent_sources",
                                      "insufficient_validation_events",
                                      "success_rate_below_threshold",
                                      "wilson_lower_bound_below_threshold"}));
  EXPECT_EQ(r.proposal_subject, "deploy safely");
  EXPECT_FALSE(r.already_promoted_skill.has_value());
  // Pins the complete text, including field order, whole floats written as 0.0, and a missing
  // skill written as null instead of being left out.
  EXPECT_EQ(r.to_json(),
            "{\"tenant_id\":\"acme\",\"replay_receipt_id\":\"" + receipt.to_string() +
                "\",\"proposal_id\":\"" + proposal.to_string() +
                "\",\"proposal_subject\":\"deploy safely\",\"validation_event_ids\":[],"
                "\"stats\":{\"validation_events\":0,\"successful\":0,\"failed\":0,"
                "\"independent_sources\":0,\"success_rate\":0.0,\"wilson_lower_bound_95\":0.0},"
                "\"eligible\":false,\"rejection_reasons\":[\"insufficient_independent_sources\","
                "\"insufficient_validation_events\",\"success_rate_below_threshold\","
                "\"wilson_lower_bound_below_threshold\"],\"already_promoted_skill\":null,"
                "\"biological_equivalence_claimed\":false}");
}

TEST_F(ConsolidationTest, GateCountsOnlyHeldOutEvidence) {
  auto [receipt, proposal] = receipt_and_proposal();
  const auto V = RelationshipKind::Validates;
  const auto I = RelationshipKind::Invalidates;
  std::vector<EventId> counted;
  // Four successes, alternating between judge-b and judge-a, so repeated records from one judge
  // add events but not sources.
  for (int i = 0; i < 4; ++i) counted.push_back(evidence(proposal, {V}, EpistemicStatus::Validated,
                                                         i % 2 ? "judge-a" : "judge-b"));
  // Outcome records count like Evidence. A failure needs both the Invalidates link and the
  // Invalidated status, and judge-c brings the number of sources to three.
  counted.push_back(evidence(proposal, {I}, EpistemicStatus::Invalidated, "judge-c",
                             MemoryKind::Outcome));
  // Not counted and no reason: no marker, marker false, wrong kind, another
  // relationship kind, and a deleted record.
  evidence(proposal, {V}, EpistemicStatus::Validated, "x", MemoryKind::Evidence, JsonValue());
  // The marker must be the JSON boolean; the string "true" does not count.
  evidence(proposal, {V}, EpistemicStatus::Validated, "x", MemoryKind::Evidence,
           object({{"held_out", JsonValue("true")}}));
  evidence(proposal, {V}, EpistemicStatus::Validated, "x", MemoryKind::Observation);
  evidence(proposal, {RelationshipKind::DerivedFrom}, EpistemicStatus::Validated, "x");
  // Well formed in every respect, so the deletion alone keeps it out.
  ASSERT_TRUE(engine->soft_delete(evidence(proposal, {V})).has_value());
  PromotionEvaluationReport r = evaluate(receipt, proposal);
  // The report lists evidence ids in ascending order, so the expected list is sorted to match.
  std::sort(counted.begin(), counted.end());
  EXPECT_EQ(r.validation_event_ids, counted);
  EXPECT_EQ(r.stats.validation_events, 5u);
  EXPECT_EQ(r.stats.successful, 4u);
  EXPECT_EQ(r.stats.failed, 1u);
  EXPECT_EQ(r.stats.independent_sources, 3u);
  // 4 successes out of 5 give 0.8, while the Wilson bound for the same numbers is about 0.3755.
  EXPECT_EQ(r.stats.success_rate, 0.8f);
  EXPECT_EQ(r.stats.wilson_lower_bound_95, wilson_lower_bound_95(4, 5));
  // success_rate equal to the threshold passes; the Wilson bound does not.
  EXPECT_EQ(r.rejection_reasons, std::vector<std::string>{"wilson_lower_bound_below_threshold"});
  // Lowering the bound to 0.3 makes the same evidence pass, because 0.3755 is now enough and three
  // sources meet the limit of three.
  EXPECT_TRUE(evaluate(receipt, proposal, {5, 3, 0.8f, 0.3f}).eligible);
  // Raising the source limit to four leaves three sources short by one, and that is then the
  // single reason.
  EXPECT_EQ(evaluate(receipt, proposal, {5, 4, 0.8f, 0.3f}).rejection_reasons,
            std::vector<std::string>{"insufficient_independent_sources"});

  // Malformed records are not counted and give one reason, however many.
  evidence(proposal, {V, I});
  // Link and status disagree here: a Validates link needs the Validated status. The next record
  // has the reverse mismatch, an Invalidates link with the Validated status.
  evidence(proposal, {V}, EpistemicStatus::Provisional);
  evidence(proposal, {I}, EpistemicStatus::Validated);
  // This policy was met a moment ago. The malformed records do not change the statistics, yet
  // their presence alone blocks eligibility.
  PromotionEvaluationReport m = evaluate(receipt, proposal, {5, 3, 0.8f, 0.3f});
  EXPECT_EQ(m.stats.validation_events, 5u);
  EXPECT_EQ(m.rejection_reasons, std::vector<std::string>{"malformed_held_out_validation"});
  EXPECT_FALSE(m.eligible);
}

// ---------------------------------------------------------------------------
// Promotion

class PromotionTest : public ConsolidationTest {
 protected:
  // The base SetUp must run first, since the steps after it already write through the engine.
  void SetUp() override {
    ConsolidationTest::SetUp();
    std::tie(receipt, proposal) = receipt_and_proposal();
    // Five successes, three from judge-a and two from judge-b. That gives a rate of 1.0 and a
    // bound of about 0.5655, so the default policy is met with no event or source to spare.
    for (int i = 0; i < 5; ++i) {
      validators.push_back(evidence(proposal, {RelationshipKind::Validates},
                                    EpistemicStatus::Validated, i < 3 ? "judge-a" : "judge-b"));
    }
    // Ascending order matches the order in which the gate lists evidence and the promoted skill
    // links to it.
    std::sort(validators.begin(), validators.end());
  }
  EventId receipt;
  EventId proposal;
  std::vector<EventId> validators;
};

TEST_F(PromotionTest, PromotesOnceWithTheGateReport) {
  auto first = promote(receipt, proposal, "promo-1");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The returned evaluation already names the new skill, unlike the copy stored inside the skill,
  // which is checked below.
  EXPECT_EQ(first->evaluation.already_promoted_skill, first->skill_event_id);
  EXPECT_TRUE(first->evaluation.eligible);

  auto skill = engine->get(first->skill_event_id);
  ASSERT_TRUE(skill.has_value());
  EXPECT_EQ(skill->mem_type, MemoryType::Artifact);
  EXPECT_EQ(skill->actor, "promoter");
  EXPECT_EQ(skill->idempotency_key, std::optional<std::string>("promo-1"));
  EXPECT_EQ(skill->tags,
            (std::vector<std::string>{"epistemic", "kind:skill", "subject:deploy safely"}));
  auto env = skill->epistemic_envelope();
  ASSERT_TRUE(env.has_value() && env->has_value());
  const EpistemicEnvelope& e = **env;
  EXPECT_EQ(e.kind, MemoryKind::Skill);
  EXPECT_EQ(e.status, EpistemicStatus::Validated);
  EXPECT_EQ(e.source, "orvi:held-out-promotion:v1");
  // The skill's confidence is the Wilson bound, not the raw success rate, so five out of five
  // gives 0.5655 and not 1.
  EXPECT_EQ(e.confidence, static_cast<double>(wilson_lower_bound_95(5, 5)));
  EXPECT_NEAR(e.confidence, 0.5655, 1e-4);
  // The policy used is recorded with the skill. 0.8 was a 32-bit float, so widening shows it as
  // 0.800000011920929, while 0.5 is exact.
  EXPECT_EQ(to_json_string(e.provenance),
            "{\"biological_equivalence_claimed\":false,\"held_out_validation\":true,"
            "\"promotion_policy\":{\"min_independent_sources\":2,\"min_success_rate\":"
            "0.800000011920929,\"min_validation_events\":5,\"min_wilson_lower_bound\":0.5}}");
  // The links are collected with their roles to compare the order too: the proposal first, then
  // the receipt, then the evidence by ascending id.
  std::vector<std::pair<EventId, std::string>> rels;
  for (const MemoryRelationship& r : e.relationships) {
    EXPECT_EQ(r.kind, RelationshipKind::DerivedFrom);
    EXPECT_EQ(r.asserted_at, e.observed_at);
    rels.emplace_back(r.target, *r.metadata.find("role")->as_string());
  }
  std::vector<std::pair<EventId, std::string>> expected{{proposal, "frozen_proposal"},
                                                        {receipt, "replay_receipt"}};
  for (const EventId& v : validators) expected.emplace_back(v, "held_out_validation");
  EXPECT_EQ(rels, expected);

  // The payload: the proposal's whole stored payload and the admitting report.
  auto stored_proposal = engine->get(proposal);
  EXPECT_EQ(*skill->payload.find("proposal"), stored_proposal->payload);
  // The proposal's own envelope is kept inside the copy, nested below the skill's envelope, so the
  // two do not collide.
  ASSERT_NE(skill->payload.find("proposal")->find("_orvi_epistemic"), nullptr);
  const JsonValue* admitted = skill->payload.find("promotion_evaluation");
  ASSERT_NE(admitted, nullptr);
  EXPECT_EQ(*admitted->find("eligible"), JsonValue(true));
  // The stored report is the one from before the write, so it names no skill yet.
  EXPECT_TRUE(admitted->find("already_promoted_skill")->is_null());
  EXPECT_EQ(admitted->find("validation_event_ids")->as_array()->size(), 5u);

  // Twice: nothing written, the same skill.
  const std::uint64_t records = engine->total_records();
  // No key is passed, so the repeat is recognised by the live skill derived from this proposal and
  // not by the idempotency key.
  auto second = promote(receipt, proposal);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->skill_event_id, first->skill_event_id);
  EXPECT_EQ(second->evaluation.already_promoted_skill, first->skill_event_id);
  EXPECT_EQ(engine->total_records(), records);
  EXPECT_EQ(second->to_json(), "{\"skill_event_id\":\"" + first->skill_event_id.to_string() +
                                   "\",\"evaluation\":" + second->evaluation.to_json() + "}");

  // The promoted skill even answers once the evidence has turned.
  for (int i = 0; i < 5; ++i) {
    // Five failures against five successes bring the rate down to 0.5, below the required 0.8.
    evidence(proposal, {RelationshipKind::Invalidates}, EpistemicStatus::Invalidated, "judge-c");
  }
  auto third = promote(receipt, proposal);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->skill_event_id, first->skill_event_id);
  // The fresh evaluation is returned honestly as not eligible, but an existing skill is found
  // before eligibility could refuse the call.
  EXPECT_FALSE(third->evaluation.eligible);
}

// A receipt and a skill name what they cover as causal parents, never more
// than a record may: with a limit of 4, a cycle replays at most 4 memories
// and a skill over 5 validations names the proposal, the receipt and the
// first 2 of them (its stored evaluation lists all 5).
TEST_F(PromotionTest, CyclesAndSkillsStayWithinTheParentLimit) {
  // The new limit is set on the config and takes effect through reopen; the receipt, proposal and
  // evidence from SetUp carry over.
  config.max_causal_parents = 4;
  reopen();
  for (int i = 0; i < 6; ++i) memory("subject " + std::to_string(i));
  ReplaySelectionPolicy wide;
  // Asks for ten candidates, more than the limit of four parents, so the cycle has to narrow the
  // request.
  wide.max_candidates = 10;
  wide.max_per_subject = 10;
  const ReplayCycleResult c = cycle(std::nullopt, wide);
  ASSERT_EQ(c.selection.candidates.size(), 4u);
  std::vector<EventId> replayed_ids;
  for (const ReplayCandidate& k : c.selection.candidates) replayed_ids.push_back(k.event_id);
  // The selection itself was cut to four, so the report and the receipt's parents name the same
  // memories in the same order.
  EXPECT_EQ(engine->get(c.receipt_event_id)->caused_by, replayed_ids);
  // A policy that is wrong as given is still refused as given.
  wide.max_per_subject = 11;
  // 11 per subject exceeds the 10 candidates asked for. Adapting a policy to the parent limit must
  // not hide such a mistake.
  auto bad = run_replay_cycle(*engine, kAcme, wide, "replayer", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("max_per_subject must be in 1..=max_candidates"));

  auto promoted = promote(receipt, proposal);
  ASSERT_TRUE(promoted) << promoted.error().message();
  auto skill = engine->get(promoted->skill_event_id);
  // Seven parents would be needed: proposal, receipt and five validations. The first two are kept
  // and the remaining two places go to the validations with the lowest ids.
  EXPECT_EQ(skill->caused_by,
            (std::vector<EventId>{proposal, receipt, validators[0], validators[1]}));
  // Cutting the parent list must not shorten the evidence on record, so the stored evaluation
  // still has all five ids.
  EXPECT_EQ(skill->payload.find("promotion_evaluation")
                ->find("validation_event_ids")
                ->as_array()
                ->size(),
            5u);
  EXPECT_EQ(promoted->evaluation.already_promoted_skill, promoted->skill_event_id);
}

TEST_F(PromotionTest, RejectionsAndWriteFailuresWriteNothing) {
  struct Case {
    PromotionPolicy policy;
    std::optional<std::string> key;
    std::string message;
  };
  // An ordinary record that occupies the key for the last case.
  CausalRecord keyed = testing::make_record("acme", note("holder"));
  keyed.idempotency_key = "taken";
  ASSERT_TRUE(engine->write_auto(std::move(keyed)).has_value());
  // The first row asks for 6 events and 3 sources where 5 and 2 exist, and both reasons are joined
  // by a comma. In the second, a bound of 0.5655 falls short of 0.6. The third passes the gate and
  // fails at the write because its key is taken.
  const std::vector<Case> cases = {
      {{6, 3, 0.8f, 0.5f}, std::nullopt,
       "Input validation failed: held-out promotion rejected: "
       "insufficient_independent_sources,insufficient_validation_events"},
      {{5, 2, 0.8f, 0.6f}, std::nullopt,
       "Input validation failed: held-out promotion rejected: wilson_lower_bound_below_threshold"},
      {{5, 2, 0.8f, 0.5f}, "taken", "Idempotency conflict: event with key 'taken' already exists..."},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = engine->total_records();
    auto r = promote(receipt, proposal, c.key, c.policy);
    ASSERT_FALSE(r.has_value()) << c.message;
    // A message ending in three dots is compared as a prefix, with the dots removed first.
    if (c.message.ends_with("...")) {
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.message.substr(0, c.message.size() - 3)));
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(engine->total_records(), before);
  }
  // After all the failures the gate still finds no skill, so a later promotion remains possible.
  EXPECT_FALSE(evaluate(receipt, proposal).already_promoted_skill.has_value());
}

TEST_F(PromotionTest, DeletedAndMultipleSkills) {
  auto first = promote(receipt, proposal);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(engine->soft_delete(first->skill_event_id).has_value());
  // A deleted skill no longer counts as the promotion, so the proposal can be promoted again and
  // gets a new record.
  EXPECT_FALSE(evaluate(receipt, proposal).already_promoted_skill.has_value());
  auto second = promote(receipt, proposal);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->skill_event_id, first->skill_event_id);

  // A second live skill of the proposal (written around the promotion).
  EpistemicEnvelope rogue = envelope(MemoryKind::Skill, "deploy safely", EpistemicStatus::Validated,
                                     JsonValue(), "orvi:held-out-promotion:v1");
  // The kind, the source and this link to the proposal make the record look like a promoted skill
  // to the gate, although no promotion wrote it.
  rogue.relationships.push_back(
      MemoryRelationship{RelationshipKind::DerivedFrom, proposal, HybridTimestamp{1, 0}, JsonValue()});
  const EventId extra = typed(rogue);
  PromotionEvaluationReport r = evaluate(receipt, proposal);
  // With two live skills the lower id is reported, which keeps the answer stable whatever order
  // they are found in.
  EXPECT_EQ(r.already_promoted_skill, std::min(extra, second->skill_event_id));
  // The evidence still meets every threshold, so the duplicate skill is the single reason for
  // refusing.
  EXPECT_EQ(r.rejection_reasons, std::vector<std::string>{"multiple_promoted_skills"});
  EXPECT_EQ(r.validation_event_ids, validators);
}

}  // namespace
}  // namespace halvane
