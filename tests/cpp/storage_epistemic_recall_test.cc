// Epistemic recall: candidates, subject matching, scores, warnings and the
// budget.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "working_context/epistemic_recall.h"
#include "engine/lifecycle.h"
#include "support/engine_fixture.h"
#include "support/typed_records.h"

namespace halvane {
namespace {

using testing::EngineTest;

// The status is fixed to Observed. The source defaults to "test", and only the retention record in
// OnlyCurrentTypedRecordsAreCandidates passes another one.
EpistemicEnvelope envelope(const std::string& subject, MemoryKind kind, double confidence,
                           const std::string& source = "test") {
  return testing::test_envelope(kind, EpistemicStatus::Observed, source, subject, confidence);
}

// The result must be a JSON object, because shaped() adds the envelope to it as one more member.
JsonValue text_payload(const std::string& text) {
  JsonObject o;
  o.insert_or_assign("body", JsonValue(text));
  return JsonValue(std::move(o));
}

class EpistemicRecallTest : public EngineTest {
 protected:
  // Goes through the engine's typed write, which takes no timestamp. Tests that must control the
  // time or store a faulty envelope use shaped() instead.
  EventId typed(const std::string& subject, const std::string& body,
                MemoryKind kind = MemoryKind::Observation, double confidence = 0.5,
                std::vector<EventId> parents = {}) {
    auto id = engine->write_epistemic(TenantId("acme"), MemoryScope::Workspace,
                                      text_payload(body), envelope(subject, kind, confidence),
                                      "tester", std::move(parents), std::nullopt);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return *id;
  }

  // A typed record as the typed write shapes it, stamped at `ts` and stored
  // through the import (which takes stored values as they are).
  CausalRecord shaped(const std::string& subject, const std::string& body, HybridTimestamp ts,
                      const EpistemicEnvelope& env) {
    CausalRecord r = CausalRecord::make_new(TenantId("acme"), MemoryScope::Workspace,
                                            MemoryType::LongTerm, text_payload(body));
    JsonValue env_json = env.to_json_value();
    r.payload.as_object()->insert_or_assign(std::string(kEpistemicPayloadKey), env_json);
    // The subject tag repeats the argument, while the envelope has its own subject, so callers
    // pass the same text for both.
    r.tags = {"epistemic", memory_kind_tag(env.kind), "subject:" + subject};
    // All three stamps are equal, so two records shaped with one `ts` tie on time whichever stamp
    // the ranking reads.
    r.timestamp = r.write_ts = r.commit_ts = ts;
    return r;
  }

  // Overwrites the tenant, which is why the callers leave an empty TenantId() in that place. A
  // failed recall is reported here and gives an empty report, so the caller's own checks still
  // run.
  EpistemicRecallReport run(EpistemicRecallRequest q) {
    q.tenant_id = TenantId("acme");
    auto r = recall_epistemic(*engine, q);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : EpistemicRecallReport{};
  }

  // Keeps the report's order, so comparing with an id list checks the ranking as well as the
  // membership.
  static std::vector<EventId> ids(const EpistemicRecallReport& r) {
    std::vector<EventId> out;
    for (const auto& i : r.items) out.push_back(i.record.event_id);
    return out;
  }
};

TEST_F(EpistemicRecallTest, RequestChecks) {
  // Blank text counts as absent for both cue and subject, and either one alone is enough. The
  // top_k rows sit on the edges: 0 and 1001 are refused, 1000 is accepted.
  struct Case {
    std::string cue;
    std::optional<std::string> subject;
    std::uint64_t top_k, budget;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"  \t", std::nullopt, 10, 4000, "epistemic recall requires a cue or subject"},
      {"", std::string("   "), 10, 4000, "epistemic recall requires a cue or subject"},
      {"", std::string("sky"), 10, 4000, nullptr},
      {"sky", std::nullopt, 0, 4000, "epistemic recall top_k must be in 1..=1000"},
      {"sky", std::nullopt, 1001, 4000, "epistemic recall top_k must be in 1..=1000"},
      {"sky", std::nullopt, 1000, 4000, nullptr},
      {"sky", std::nullopt, 10, 0, "epistemic recall budget_tokens must be greater than zero"},
  };
  for (const Case& c : cases) {
    EpistemicRecallRequest q{c.cue, TenantId("acme"), c.subject, std::nullopt, c.top_k, c.budget};
    // Nothing is stored here, so an accepted request shows that the checks passed even when there
    // is nothing to recall.
    auto r = recall_epistemic(*engine, q);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.cue;
    } else {
      ASSERT_FALSE(r.has_value()) << c.cue;
      // The table holds only the specific part of the message; the validation error puts the
      // common prefix in front.
      EXPECT_EQ(r.error().message(), std::string("Input validation failed: ") + c.message);
    }
  }
}

TEST_F(EpistemicRecallTest, ExactSubjectHidesPartialMatches) {
  const EventId exact = typed("Project Apollo", "launch window moved", MemoryKind::Observation, 0.9);
  const EventId partial = typed("Apollo budget", "costs rose", MemoryKind::Observation, 0.7);
  typed("unrelated", "nothing here");

  // The requested subject has outer blanks and different case, yet still matches "Project Apollo"
  // exactly.
  auto r = run({"launch", TenantId(), std::string(" project APOLLO "), std::nullopt, 10, 4000});
  ASSERT_EQ(ids(r), std::vector<EventId>{exact});
  const auto& item = r.items[0];
  EXPECT_TRUE(item.explanation.exact_subject_match);
  EXPECT_EQ(item.explanation.subject_overlap, 1.0f);
  EXPECT_EQ(item.explanation.reasons,
            (std::vector<std::string>{"exact_subject", "cue_content_overlap", "current_authority"}));
  // Confidence 0.9 with weight 0.1. The product is written in float, as the comparison is exact
  // and a double result could differ in the last bits.
  EXPECT_EQ(item.explanation.confidence_contribution, 0.9f * 0.1f);
  // The record was written a moment ago, so recency is close to its full 0.1; the tolerance covers
  // the time that passed since.
  EXPECT_NEAR(item.explanation.recency_contribution, 0.1f, 1e-6);
  // Rebuilds the score term by term: 0.55 for the exact subject, up to 0.25 for the cue, a term
  // that is zero here, then confidence and recency. Float addition depends on order, so regrouping
  // these lines could break the exact comparison below.
  float expected = 0.55f;
  expected += item.explanation.cue_overlap * 0.25f;
  expected += 0.0f;
  expected += item.explanation.confidence_contribution;
  expected += item.explanation.recency_contribution;
  EXPECT_EQ(item.score, expected);
  // Three records scanned, three typed and current, then one each for exact, partial and returned.
  // The partial match is counted even though it is not returned.
  EXPECT_EQ(r.coverage, (EpistemicRecallCoverage{3, 3, 1, 1, 1}));
  EXPECT_EQ(r.warnings, std::vector<std::string>{"missing_kind_constraint"});

  // Without the exact match the partial one is returned, with its warning.
  auto p = run({"", TenantId(), std::string("budget apollo"), std::nullopt, 10, 4000});
  // "budget apollo" has both words of "Apollo budget", but in another order, so it stays partial.
  // It shares two words with `partial` and one with `exact`, which outweighs the confidence of 0.7
  // against 0.9.
  EXPECT_EQ(ids(p), (std::vector<EventId>{partial, exact}));
  EXPECT_EQ(p.warnings,
            (std::vector<std::string>{"missing_kind_constraint", "partial_subject_completion"}));
  // The cue is empty, so no cue reason is listed.
  EXPECT_EQ(p.items[0].explanation.reasons,
            (std::vector<std::string>{"partial_subject_completion", "current_authority"}));
}

TEST_F(EpistemicRecallTest, KindFilterAndSubjectEdgeCases) {
  const EventId obs = typed("weather", "rain expected", MemoryKind::Observation);
  typed("weather", "take an umbrella", MemoryKind::Decision);

  // The cue has a word from each body, so only the kind filter can keep the Decision out.
  auto r = run({"rain umbrella", TenantId(), std::nullopt, MemoryKind::Observation, 10, 4000});
  ASSERT_EQ(ids(r), std::vector<EventId>{obs});
  EXPECT_EQ(r.items[0].explanation.reasons.back(), "current_authority");
  EXPECT_EQ(r.items[0].explanation.reasons[1], "exact_memory_kind");
  EXPECT_EQ(r.warnings, std::vector<std::string>{"missing_subject_constraint"});
  // Counted before the kind filter: the Decision is typed and current although it cannot be
  // returned.
  EXPECT_EQ(r.coverage.typed_current, 2u);

  // An empty subject matches nothing and counts as missing; blanks do not.
  auto empty = run({"rain", TenantId(), std::string(""), std::nullopt, 10, 4000});
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.warnings,
            (std::vector<std::string>{"missing_subject_constraint", "missing_kind_constraint",
                                      "no_matching_current_episode"}));
  // The cue makes the request valid. The blank subject still counts as a given constraint, so only
  // the kind is reported missing.
  auto blank = run({"rain", TenantId(), std::string("  "), std::nullopt, 10, 4000});
  EXPECT_EQ(blank.warnings, (std::vector<std::string>{"missing_kind_constraint",
                                                      "no_matching_current_episode"}));

  // A stored subject with a trailing blank is only a partial match.
  const EventId trailing = typed("storm ", "wind", MemoryKind::Plan);
  auto t = run({"", TenantId(), std::string("storm"), std::nullopt, 10, 4000});
  ASSERT_EQ(ids(t), std::vector<EventId>{trailing});
  EXPECT_FALSE(t.items[0].explanation.exact_subject_match);
  EXPECT_EQ(t.items[0].explanation.subject_overlap, 1.0f);
}

TEST_F(EpistemicRecallTest, OnlyCurrentTypedRecordsAreCandidates) {
  const EventId kept = typed("alpha", "current");
  const EventId superseded = typed("alpha", "old");
  // The successor has another subject, so it counts as typed and current without appearing in the
  // result for "alpha".
  const EventId successor = typed("beta", "newer");
  ASSERT_TRUE(engine->supersede(superseded, successor));
  const EventId suppressed = typed("alpha", "hidden");
  JsonObject state;
  state.insert_or_assign(std::string(kRetentionStateMember), JsonValue("suppressed"));
  // Suppression is itself a typed record: a Decision from the retention source, with the
  // suppressed record as its parent and the state in its payload.
  ASSERT_TRUE(engine->write_epistemic(TenantId("acme"), MemoryScope::Workspace,
                                      JsonValue(std::move(state)),
                                      envelope("retention", MemoryKind::Decision, 1.0,
                                               std::string(kRetentionLifecycleSource)),
                                      "system", {suppressed}, std::nullopt));
  const EventId deleted = typed("alpha", "gone");
  ASSERT_TRUE(engine->soft_delete(deleted));
  CausalRecord untyped = testing::make_record("acme", text_payload("alpha"));
  // The tag alone does not make a record typed; this payload has no envelope.
  untyped.tags = {"epistemic"};
  ASSERT_TRUE(engine->write_auto(std::move(untyped)));

  auto r = run({"", TenantId(), std::string("alpha"), std::nullopt, 10, 4000});
  EXPECT_EQ(ids(r), std::vector<EventId>{kept});
  // Scanned: kept, superseded, successor, suppressed, retention record,
  // untyped (the deleted one is not even scanned); typed and current: kept,
  // successor, retention record.
  EXPECT_EQ(r.coverage.scanned, 6u);
  EXPECT_EQ(r.coverage.typed_current, 3u);
}

TEST_F(EpistemicRecallTest, UnreadableStoredEnvelopeFailsTheCall) {
  auto env = envelope("alpha", MemoryKind::Observation, 0.5);
  env.source = "";
  const CausalRecord broken = shaped("alpha", "x", engine->clock()->now(), env);
  // An import refuses it as a write would; a store may still hold one from
  // before that check.
  EXPECT_FALSE(engine->import_records({broken}).has_value());
  plant({broken});
  // The broken record is not skipped: one unreadable envelope fails the recall with the envelope's
  // own validation message.
  auto r = recall_epistemic(*engine, {"alpha", TenantId("acme"), std::nullopt, std::nullopt, 10, 4000});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Input validation failed: epistemic source must not be empty");
}

TEST_F(EpistemicRecallTest, OrderAmbiguityAndBudget) {
  // Equal scores (same subject, text, confidence and time) come out by id.
  const HybridTimestamp ts = engine->clock()->now();
  const auto env = envelope("gamma", MemoryKind::Observation, 0.5);
  CausalRecord a = shaped("gamma", "same", ts, env), b = shaped("gamma", "same", ts, env);
  // Imported in the reverse of creation order, so the check on ids below does not simply follow
  // creation order.
  ASSERT_TRUE(engine->import_records({b, a}));
  auto eq = run({"", TenantId(), std::string("gamma"), std::nullopt, 10, 4000});
  ASSERT_EQ(eq.items.size(), 2u);
  EXPECT_EQ(eq.items[0].score, eq.items[1].score);
  EXPECT_LT(eq.items[0].record.event_id, eq.items[1].record.event_id);
  EXPECT_EQ(eq.coverage.exact_subject_candidates, 2u);

  // Two partial matches with different subjects and close scores.
  typed("delta red", "x", MemoryKind::Observation, 0.5);
  typed("delta blue", "y", MemoryKind::Observation, 0.4);
  auto amb = run({"", TenantId(), std::string("delta"), std::nullopt, 10, 4000});
  ASSERT_EQ(amb.items.size(), 2u);
  EXPECT_EQ(amb.warnings, (std::vector<std::string>{"missing_kind_constraint",
                                                    "partial_subject_completion",
                                                    "ambiguous_partial_cue"}));

  // The first item is returned whatever its size; the budget stops the next.
  const std::string big(100, 'z');
  // Confidence 0.9 against 0.1 is worth 0.08 in the score, which puts the large record first.
  const EventId large = typed("epsilon", big, MemoryKind::Observation, 0.9);
  typed("epsilon", "small", MemoryKind::Observation, 0.1);
  auto budget = run({"", TenantId(), std::string("epsilon"), std::nullopt, 10, 1});
  EXPECT_EQ(ids(budget), std::vector<EventId>{large});
  EXPECT_EQ(budget.coverage.returned, 1u);
  auto top1 = run({"", TenantId(), std::string("epsilon"), std::nullopt, 1, 4000});
  EXPECT_EQ(ids(top1), std::vector<EventId>{large});
  // With room for both, both come back, so the two short results above are due to the budget and
  // to top_k.
  auto both = run({"", TenantId(), std::string("epsilon"), std::nullopt, 10, 4000});
  EXPECT_EQ(both.items.size(), 2u);
}

TEST_F(EpistemicRecallTest, ReportJson) {
  typed("zeta", "hello world", MemoryKind::Observation, 1.0);
  auto r = run({"hello", TenantId(), std::string("zeta"), MemoryKind::Observation, 10, 4000});
  const std::string json = r.to_json();
  auto parsed = parse_json(json);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(json.find(' '), json.find("hello world") + 5);  // compact: only the payload's blank
  const JsonValue& item = (*parsed->find("items")->as_array())[0];
  EXPECT_EQ(item.find("record")->as_object()->size(), CausalRecord::kFieldCount);
  // A whole number keeps its decimal point, so the confidence stays a JSON float.
  EXPECT_EQ(to_json_string(*item.find("envelope")->find("confidence")), "1.0");
  // Parsed and written again, the coverage members come out in alphabetical order.
  EXPECT_EQ(to_json_string(*parsed->find("coverage")),
            R"({"exact_subject_candidates":1,"partial_subject_candidates":0,"returned":1,)"
            R"("scanned":1,"typed_current":1})");
  // An empty warning list is written as an empty array, not left out.
  EXPECT_TRUE(json.ends_with(R"(,"warnings":[]})"));
}

}  // namespace
}  // namespace halvane
