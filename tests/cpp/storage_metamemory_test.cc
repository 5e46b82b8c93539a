// Metamemory: query terms, the assessment arithmetic, the policy and
// assessment JSON, the refresh of selected records, and receipts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "metamemory/metamemory.h"
#include "support/engine_fixture.h"
#include "support/typed_records.h"

namespace halvane {
namespace {

using testing::EngineTest;

// Puts the subject first and passes the fixed source "test" to the shared helper, so a case spells
// out only what changes the score: status and confidence. Unless a case names a kind, the envelope
// is an Observation.
EpistemicEnvelope envelope(const std::string& subject, EpistemicStatus status, double confidence,
                           MemoryKind kind = MemoryKind::Observation) {
  return testing::test_envelope(kind, status, "test", subject, confidence);
}

JsonValue body(const std::string& text) { return testing::body_payload(text); }

// Builds evidence in memory without storing it, which lets the scoring tests run without an
// engine. Leaving out status and confidence stands for a record without an epistemic envelope; the
// authority table further down shows how such an item is weighed.
MetamemoryEvidence evidence(const std::string& actor, const std::string& text, float relevance,
                            std::optional<EpistemicStatus> status = std::nullopt,
                            std::optional<double> confidence = std::nullopt,
                            std::optional<std::string> subject = std::nullopt) {
  MetamemoryEvidence e;
  e.record = CausalRecord::make_new(TenantId("acme"), MemoryScope::User, MemoryType::LongTerm,
                                    body(text));
  e.record.actor = actor;
  e.relevance_score = relevance;
  e.status = status;
  e.confidence = confidence;
  e.subject = std::move(subject);
  return e;
}

// Fills only what the scorer needs from a bundle. The selected list stays empty because
// score_metamemory takes its evidence as a separate argument, while each exclusion gets a fresh id
// and a dummy detail, since the tests vary nothing but the reason.
ExecutiveContextBundle bundle(const std::string& query,
                              std::vector<ContextExclusionReason> exclusions = {}) {
  ExecutiveContextBundle b;
  b.tenant_id = TenantId("acme");
  b.query = query;
  for (ContextExclusionReason r : exclusions) {
    b.excluded.push_back(ContextExclusion{EventId::generate_v7(), r, "d"});
  }
  return b;
}

// The JSON text of the assessment from "evidence_items" to "reasons" inclusive.
std::string figures(const MetamemoryAssessment& a) {
  const std::string text = a.to_json();
  // The cut relies on the key order of to_json: tenant, query and goal come before this key, and
  // the fixed trailing flags come after the reasons. Moving a key in the writer therefore breaks
  // every test that compares figures.
  const std::size_t from = text.find("\"evidence_items\"");
  // The marker begins with the comma, so the cut ends right after the closing bracket of the
  // reasons.
  const std::size_t to = text.find(",\"support_confidence_is_not");
  return text.substr(from, to - from);
}

// ---------------------------------------------------------------------------
// Terms and arithmetic

TEST(MetamemoryTerms, SplitLowerCaseAndLength) {
  // The minimum length is three bytes, not three characters: "up" is dropped, while "né" has two
  // letters but three bytes in UTF-8 and stays. Underscore, dash and dot all split, so "v2.0"
  // falls into "v2" and "0" and leaves nothing. Repeats that differ only in case, such as "AND
  // and", give one term.
  struct Case {
    std::string query;
    std::vector<std::string> terms;  // sorted
  } cases[] = {
      {"Is the DB up?", {"the"}},
      {"is db up", {}},
      {"né", {"né"}},
      {"Ünïcode", {"ünïcode"}},
      {"snake_case-words  and AND and", {"and", "case", "snake", "words"}},
      {"ΟΔΟΣ", {"οδος"}},  // final sigma
      {"v2.0 abc123 x", {"abc123"}},
  };
  // The result is compared as a whole vector, so its sorted order is part of the contract. The
  // Greek case needs lower-casing that looks at the position in the word: a capital sigma at the
  // end becomes ς, in the middle σ.
  for (const auto& c : cases) {
    EXPECT_EQ(metamemory_query_terms(c.query), c.terms) << c.query;
  }
}

TEST(MetamemoryScore, WorkedExamples) {
  const MetamemoryPolicy p;
  // "gamma" occurs only in the subject of the first item, so full coverage proves that subjects
  // are searched as well as payload text. Authority is the mean (0.9 + 0.9) / 2.
  std::vector<MetamemoryEvidence> first{
      evidence("ann", "alpha beta", 0.8f, EpistemicStatus::Validated, 0.9, "gamma"),
      evidence("bob", "beta", 0.6f, EpistemicStatus::Validated, 0.9)};
  MetamemoryAssessment a = score_metamemory(bundle("Alpha, beta; GAMMA?"), first, p);
  // The mean of 0.8 and 0.6 prints as 0.70000005 because the figures are computed and written in
  // single precision. Summing in double, or in another order, may change the last digits and fail
  // this comparison.
  EXPECT_EQ(figures(a),
            "\"evidence_items\":2,\"independent_actors\":2,\"query_terms\":3,"
            "\"covered_query_terms\":3,\"query_coverage\":1.0,\"authority_score\":0.9,"
            "\"evidence_sufficiency\":1.0,\"source_diversity\":1.0,\"mean_relevance\":0.70000005,"
            "\"conflict_pressure\":0.0,\"support_confidence\":0.945,\"unknown\":false,"
            "\"should_abstain\":false,\"reasons\":[]");

  // The second item has neither status nor confidence, so it counts 0.5 x 0.5 = 0.25 next to 0.85
  // x 0.8 = 0.68 for the asserted one, and the mean is 0.465. Both items come from "ann", which
  // halves the source diversity.
  std::vector<MetamemoryEvidence> second{
      evidence("ann", "alpha", 0.9f, EpistemicStatus::Asserted, 0.8),
      evidence("ann", "beta", 0.4f)};
  // One contested exclusion beside two evidence items gives a conflict pressure of 1 / (1 + 2).
  // Coverage is 2 of 3 terms, which is above its threshold, so no coverage gap appears among the
  // reasons.
  a = score_metamemory(bundle("alpha beta gamma", {ContextExclusionReason::Contested}), second, p);
  // The whole text is compared here, which fixes the key order, the null for an absent goal and
  // the three closing flags.
  EXPECT_EQ(a.to_json(),
            "{\"tenant_id\":\"acme\",\"query\":\"alpha beta gamma\",\"goal_event_id\":null,"
            "\"evidence_items\":2,\"independent_actors\":1,\"query_terms\":3,"
            "\"covered_query_terms\":2,\"query_coverage\":0.6666667,\"authority_score\":0.465,"
            "\"evidence_sufficiency\":1.0,\"source_diversity\":0.5,\"mean_relevance\":0.65,"
            "\"conflict_pressure\":0.33333334,\"support_confidence\":0.5729167,\"unknown\":true,"
            "\"should_abstain\":true,\"reasons\":[\"insufficient_source_diversity\","
            "\"weak_epistemic_authority\",\"conflict_pressure_too_high\","
            "\"support_confidence_below_threshold\"],"
            "\"support_confidence_is_not_correctness_probability\":true,"
            "\"side_effect_executed\":false,\"biological_equivalence_claimed\":false}");
}

TEST(MetamemoryScore, EmptyBundleAndConflicts) {
  const MetamemoryPolicy p;
  // With no evidence the averages must come out as 0 rather than as a division by zero. Conflict
  // pressure is 0 too, so its reason is the one missing from the list.
  MetamemoryAssessment a = score_metamemory(bundle("anything here"), {}, p);
  EXPECT_EQ(figures(a),
            "\"evidence_items\":0,\"independent_actors\":0,\"query_terms\":2,"
            "\"covered_query_terms\":0,\"query_coverage\":0.0,\"authority_score\":0.0,"
            "\"evidence_sufficiency\":0.0,\"source_diversity\":0.0,\"mean_relevance\":0.0,"
            "\"conflict_pressure\":0.0,\"support_confidence\":0.0,\"unknown\":true,"
            "\"should_abstain\":true,\"reasons\":[\"insufficient_evidence_items\","
            "\"insufficient_source_diversity\",\"query_coverage_gap\",\"weak_epistemic_authority\","
            "\"support_confidence_below_threshold\"]");

  using R = ContextExclusionReason;
  // One invalidated exclusion and no evidence give 1 / (1 + 0) = 1, the highest pressure. This
  // adds the sixth reason, and the comparison also fixes the order of the reasons, with conflict
  // placed before support confidence.
  a = score_metamemory(bundle("anything", {R::Invalidated}), {}, p);
  EXPECT_EQ(a.conflict_pressure, 1.0f);
  EXPECT_EQ(a.reasons,
            (std::vector<std::string>{"insufficient_evidence_items",
                                      "insufficient_source_diversity", "query_coverage_gap",
                                      "weak_epistemic_authority", "conflict_pressure_too_high",
                                      "support_confidence_below_threshold"}));

  // Only invalidated and contested exclusions are conflicts.
  std::vector<MetamemoryEvidence> one{evidence("ann", "x", 0.5f)};
  a = score_metamemory(bundle("q", {R::LowConfidence, R::LowRelevance, R::SubjectDiversityLimit,
                                    R::ProvisionalDisallowed, R::TokenBudget, R::ItemLimit}),
                       one, p);
  EXPECT_EQ(a.conflict_pressure, 0.0f);
  // The token budget exclusion stays out of the denominator too: two conflicts and one evidence
  // item give 2 / (2 + 1). Counting it there would give 2 / 4.
  a = score_metamemory(bundle("q", {R::Contested, R::Invalidated, R::TokenBudget}), one, p);
  EXPECT_EQ(a.conflict_pressure, 2.0f / 3.0f);
}

TEST(MetamemoryScore, EvidenceTextActorsRelevanceAndThresholds) {
  const MetamemoryPolicy p;
  // A term inside a word, in a tag, in a JSON key, in the subject.
  MetamemoryEvidence e = evidence("ann", "the Catalog", 1.7f, EpistemicStatus::Observed, 1.0,
                                  "Release Train");
  // The tag is in mixed case while the query term is "deploy", so the match also depends on
  // lower-casing the evidence text.
  e.record.tags = {"Deploy:Prod"};
  // The word "confidence" enters only as a key of the payload with a number as its value, so
  // covering it means that keys are searched, not just string values.
  e.record.payload.as_object()->insert_or_assign("confidence", JsonValue(1));
  MetamemoryEvidence low = evidence("ann", "nothing", -0.2f);
  // "log" is found inside "Catalog", "train" in the subject, "deploy" in the tag and "confidence"
  // in the key, while "missing" is nowhere: 4 of 5 terms. Matching is by substring, not by whole
  // word.
  MetamemoryAssessment a = score_metamemory(
      bundle("log train deploy confidence missing"), {e, low, e}, p);
  EXPECT_EQ(a.query_terms, 5u);
  EXPECT_EQ(a.covered_query_terms, 4u);
  EXPECT_EQ(a.evidence_items, 3u);  // the repeated record counts twice
  EXPECT_EQ(a.independent_actors, 1u);
  // Each score is clamped to [0, 1] before averaging, giving (1 + 0 + 1) / 3. Without the clamp
  // the mean would be (1.7 - 0.2 + 1.7) / 3, which is above 1.
  EXPECT_EQ(a.mean_relevance, 2.0f / 3.0f);  // 1.7 counts as 1, -0.2 as 0

  // A coverage exactly at the threshold gives no gap.
  std::vector<MetamemoryEvidence> two{
      evidence("ann", "alpha", 1.0f, EpistemicStatus::Validated, 1.0),
      evidence("bob", "alpha", 1.0f, EpistemicStatus::Validated, 1.0)};
  // One of two terms is covered, which is exactly 0.5. The two actors, full confidence and full
  // relevance keep the other reasons away, so an empty list shows that the coverage comparison is
  // strict.
  a = score_metamemory(bundle("alpha omega"), two, p);
  EXPECT_EQ(a.query_coverage, 0.5f);
  EXPECT_TRUE(a.reasons.empty());
  EXPECT_FALSE(a.unknown);
  EXPECT_FALSE(a.should_abstain);

  // Authority: weight x confidence, 0.5 without a confidence.
  struct Case {
    std::optional<EpistemicStatus> status;
    std::optional<double> confidence;
    float authority;
  } cases[] = {{std::nullopt, std::nullopt, 0.25f},
               {EpistemicStatus::Observed, 1.0, 0.7f},
               {EpistemicStatus::Asserted, 0.5, 0.425f},
               {EpistemicStatus::Provisional, 1.0, 0.5f},
               {EpistemicStatus::Validated, 0.25, 0.25f},
               {EpistemicStatus::Invalidated, 1.0, 0.0f},
               {EpistemicStatus::Contested, 1.0, 0.25f}};
  // One item per case makes the mean equal to that item's own product. Asserted at 0.5 gives 0.85
  // x 0.5 = 0.425, and Validated at 0.25 gives 1.0 x 0.25. An invalidated record contributes
  // nothing even at full confidence, and a record without a status has weight 0.5.
  for (const auto& c : cases) {
    a = score_metamemory(bundle("q"), {evidence("ann", "x", 0.5f, c.status, c.confidence)}, p);
    EXPECT_EQ(a.authority_score, c.authority);
  }
}

// ---------------------------------------------------------------------------
// JSON

TEST(MetamemoryPolicyJson, ReaderAndCheck) {
  // The array form is positional: item and actor minima, then coverage, authority, support
  // confidence and conflict pressure. The values differ from one another, so swapped fields would
  // show.
  auto arr = MetamemoryPolicy::from_json_text("[3, 2, 0.5, 0.55, 0.6, 0.3]");
  ASSERT_TRUE(arr.has_value()) << arr.error().to_string();
  EXPECT_EQ(*arr, (MetamemoryPolicy{3, 2, 0.5f, 0.55f, 0.6f, 0.3f}));
  // The object form takes its keys in any order and skips the unknown key "x"; here they run in
  // reverse and must still give the same policy as the array.
  auto obj = MetamemoryPolicy::from_json_text(
      R"({"max_conflict_pressure":0.3,"min_support_confidence":0.6,"x":null,"min_authority":0.55,)"
      R"("min_query_coverage":0.5,"min_independent_actors":2,"min_evidence_items":3})");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(*obj, *arr);

  // When several fields are absent, the first in declaration order is named. The repeated key is
  // reported although the other five fields are missing as well, so duplicates are caught during
  // reading, before the check for missing fields.
  struct Bad {
    std::string text;
    std::string prefix;
  } bad[] = {
      {"[3, 2]", "invalid length 2, expected struct MetamemoryPolicy with 6 elements"},
      {"null", "invalid type: null, expected struct MetamemoryPolicy"},
      {R"({"min_evidence_items":1})", "missing field `min_independent_actors`"},
      {R"({"min_evidence_items":1,"min_evidence_items":1})", "duplicate field `min_evidence_items`"},
      {"[3, 2, 0.5, 0.55, 0.6, \"x\"]", "invalid type: string \"x\", expected f32"},
  };
  for (const auto& c : bad) {
    auto r = MetamemoryPolicy::from_json_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Calling rfind with position 0 tests for a prefix, so text that follows the expected words in
    // the message does not matter.
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
  }

  const std::string minima = "metamemory evidence and actor minima must be greater than zero";
  // Both ends of [0, 1] are valid. Cases with two bad values fix the order of the checks: a zero
  // actor minimum wins over a coverage of 2.0, and an authority of 1.1 wins over a conflict limit
  // of 1.5.
  struct Check {
    MetamemoryPolicy p;
    std::string error;
  } checks[] = {
      {{}, ""},
      {{1, 1, 0.0f, 1.0f, 0.0f, 1.0f}, ""},
      {{0, 2, 0.5f, 0.55f, 0.6f, 0.3f}, minima},
      {{2, 0, 2.0f, 0.55f, 0.6f, 0.3f}, minima},
      {{2, 2, -0.5f, 0.55f, 0.6f, 0.3f}, "min_query_coverage must be finite and in [0, 1]"},
      {{2, 2, 0.5f, 1.1f, 0.6f, 1.5f}, "min_authority must be finite and in [0, 1]"},
      {{2, 2, 0.5f, 0.5f, std::numeric_limits<float>::infinity(), 0.3f},
       "min_support_confidence must be finite and in [0, 1]"},
      {{2, 2, 0.5f, 0.5f, 0.6f, 1.5f}, "max_conflict_pressure must be finite and in [0, 1]"},
  };
  for (const auto& c : checks) {
    auto r = c.p.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message(), "Input validation failed: " + c.error);
    }
  }
}

TEST(MetamemoryAssessmentJson, RoundTripAndRequiredFields) {
  MetamemoryAssessment a = score_metamemory(
      bundle("alpha beta", {ContextExclusionReason::Contested}),
      {evidence("ann", "alpha", 0.3f, EpistemicStatus::Asserted, 0.7)}, MetamemoryPolicy{});
  // The bundle had no goal, so an id is set here to take the non-null form through the round trip
  // as well.
  a.goal_event_id = EventId::generate_v7();
  auto back = MetamemoryAssessment::from_json_text(a.to_json());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Equality of all fields requires the shortened float text, such as 0.33333334, to read back to
  // the same single-precision value.
  EXPECT_EQ(*back, a);

  std::string text = a.to_json();
  // The leading comma is part of the removed text, which leaves valid JSON. An absent goal reads
  // like a null one, unlike the fields in the loop below, which are required.
  const std::string goal = ",\"goal_event_id\":\"" + a.goal_event_id->to_string() + "\"";
  text.replace(text.find(goal), goal.size(), "");
  auto no_goal = MetamemoryAssessment::from_json_text(text);
  ASSERT_TRUE(no_goal.has_value());
  EXPECT_FALSE(no_goal->goal_event_id.has_value());

  // Even the flags with a constant value must be present in the input; the reader does not fill
  // them in.
  for (const char* field : {"side_effect_executed", "support_confidence_is_not_correctness_probability",
                            "reasons", "tenant_id"}) {
    std::string t = a.to_json();
    const std::string key = std::string("\"") + field + "\":";
    const std::size_t at = t.find(key);
    // A scalar value ends at the next comma or closing brace. That holds for these fields because
    // their values contain neither character.
    std::size_t end = t.find_first_of(",}", at + key.size());
    // The reasons are an array with commas inside, so the end is found by its closing bracket
    // instead.
    if (t[at + key.size()] == '[') end = t.find(']', at) + 1;
    // The comma after the value goes with it, so the neighbouring keys stay properly separated and
    // the reader fails on the missing field, not on the syntax.
    t.erase(at, end - at + (t[end] == ',' ? 1 : 0));
    if (t[at - 1] == ',' && t[at] == '}') t.erase(at - 1, 1);
    auto r = MetamemoryAssessment::from_json_text(t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error().message, std::string("missing field `") + field + "`");
  }
  auto short_array = MetamemoryAssessment::from_json_text("[\"acme\", \"q\", null]");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().message,
            "invalid length 3, expected struct MetamemoryAssessment with 20 elements");
}

// ---------------------------------------------------------------------------
// Over the engine

class MetamemoryEngineTest : public EngineTest {
 protected:
  // Writes through the engine, so the record carries a checked envelope. A function that returns a
  // value cannot use ASSERT, hence a failed write is reported and a default id returned. All
  // records written here share the subject "topic".
  EventId typed(const std::string& text, const std::string& actor = "ann",
                EpistemicStatus status = EpistemicStatus::Validated, double confidence = 0.9,
                const std::string& tenant = "acme") {
    auto id = engine->write_epistemic(TenantId(tenant), MemoryScope::Workspace, body(text),
                                      envelope("topic", status, confidence), actor, {},
                                      std::nullopt);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }

  // The two vectors run in parallel, so relevance must hold at least as many entries as ids.
  ExecutiveContextBundle bundle_of(const std::vector<EventId>& ids,
                                   const std::vector<float>& relevance) {
    ExecutiveContextBundle b = bundle("alpha beta");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      WorkingContextItem item;
      // A missing record is named by a copy carrying its id.
      item.record = engine->get(ids[i]).value_or(CausalRecord::make_new(
          TenantId("acme"), MemoryScope::User, MemoryType::LongTerm, body("copy")));
      item.record.event_id = ids[i];
      item.relevance_score = relevance[i];
      b.selected.push_back(std::move(item));
    }
    return b;
  }
};

TEST_F(MetamemoryEngineTest, AssessReadsTheStoredRecords) {
  const EventId a = typed("alpha", "ann");
  const EventId b = typed("beta", "bob");
  ExecutiveContextBundle bun = bundle_of({a, b}, {0.8f, 0.6f});
  // The copies in the bundle are not trusted: actor, payload and envelope
  // come from the store.
  bun.selected[1].record.actor = "ann";
  bun.selected[1].record.payload = body("nothing relevant");
  bun.selected[1].status = EpistemicStatus::Invalidated;
  // Had the altered copy been used, there would be one actor, one covered term and an authority of
  // (0.9 + 0) / 2 = 0.45. Relevance does come from the bundle: 0.8 and 0.6 lead to the same 0.945
  // as in the worked example.
  auto r = assess_metamemory(*engine, bun, MetamemoryPolicy{});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->independent_actors, 2u);
  EXPECT_EQ(r->covered_query_terms, 2u);
  EXPECT_EQ(r->authority_score, 0.9f);
  EXPECT_EQ(r->support_confidence, 0.945f);
  EXPECT_TRUE(r->reasons.empty());
}

TEST_F(MetamemoryEngineTest, AssessRefusals) {
  const EventId a = typed("alpha");
  const EventId gone = typed("gone");
  const EventId foreign = typed("alpha", "ann", EpistemicStatus::Validated, 0.9, "other");
  ASSERT_TRUE(engine->soft_delete(gone).has_value());
  MetamemoryPolicy bad;
  bad.min_evidence_items = 0;

  // A deleted record, a record of another tenant and an id never written give the same message, so
  // the caller cannot tell them apart. The policy is invalid as well, which shows that records are
  // looked up before the policy is checked.
  for (const EventId& id : {gone, foreign, EventId::generate_v7()}) {
    auto r = assess_metamemory(*engine, bundle_of({a, id}, {0.5f, 0.5f}), bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Event " + id.to_string() + " not found");
  }
  // With the record found, the same policy is now refused.
  auto r = assess_metamemory(*engine, bundle_of({a}, {0.5f}), bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), OrviError::Kind::InputValidation);

  // A stored envelope that fails its checks (planted in the log: a write
  // and an import both refuse it).
  CausalRecord broken = CausalRecord::make_new(TenantId("acme"), MemoryScope::User,
                                               MemoryType::LongTerm, body("x"));
  broken.payload.as_object()->insert_or_assign(
      std::string(kEpistemicPayloadKey),
      envelope("s", EpistemicStatus::Observed, 0.5).to_json_value());
  // The envelope is valid when serialised and only its confidence is overwritten afterwards, so
  // the range check is what fails.
  broken.payload.as_object()->find(kEpistemicPayloadKey)->as_object()->insert_or_assign(
      "confidence", JsonValue(2.0));
  broken.commit_ts = broken.timestamp;
  EXPECT_FALSE(engine->import_records({broken}).has_value());
  plant({broken});
  r = assess_metamemory(*engine, bundle_of({broken.event_id}, {0.5f}), MetamemoryPolicy{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Input validation failed: epistemic confidence must be finite and in [0, 1]");
}

TEST_F(MetamemoryEngineTest, ReceiptWithoutGoalOrEvidence) {
  // Nothing supports this assessment, so unknown and should_abstain are both true. Such a receipt
  // is still written, but as Provisional; the next test clears both flags and gets Asserted.
  MetamemoryAssessment a = score_metamemory(bundle("q"), {}, MetamemoryPolicy{});
  auto r = record_metamemory(*engine, a, {}, "agent", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->to_json(), "{\"receipt_event_id\":\"" + r->receipt_event_id.to_string() +
                              "\",\"goal_event_id\":null,\"evidence\":[],"
                              "\"support_confidence\":0.0,\"unknown\":true,"
                              "\"should_abstain\":true}");
  auto rec = engine->get(r->receipt_event_id);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->caused_by.empty());
  EXPECT_EQ(rec->tags, (std::vector<std::string>{"epistemic", "kind:contextmap",
                                                  "subject:metamemory:unanchored"}));
  EXPECT_EQ(rec->mem_type, MemoryType::Artifact);
  EXPECT_EQ(rec->scope, MemoryScope::Workspace);
  auto env = **rec->epistemic_envelope();
  EXPECT_EQ(env.status, EpistemicStatus::Provisional);
  EXPECT_EQ(env.source, "orvi:metamemory:v1");
  EXPECT_TRUE(env.relationships.empty());
  EXPECT_EQ(to_json_string(env.provenance),
            "{\"biological_equivalence_claimed\":false,\"confidence_semantics\":"
            "\"retrieval_support_not_correctness_probability\",\"side_effect_free\":true}");
}

TEST_F(MetamemoryEngineTest, ReceiptParentsRolesAndPayload) {
  const EventId goal = write_note("acme", "goal");
  const EventId e1 = typed("alpha");
  const EventId e2 = typed("beta");
  MetamemoryAssessment a = score_metamemory(bundle("q"), {}, MetamemoryPolicy{});
  // The fields are set by hand to show that the receipt copies the assessment and does not compute
  // it again. This is why the payload below has evidence_items 0 although four ids are passed.
  a.goal_event_id = goal;
  a.query = "what happened";
  a.support_confidence = 0.6f;
  // JSON has no NaN, so this must appear as null in the payload and must not make the write fail.
  a.authority_score = std::numeric_limits<float>::quiet_NaN();
  a.unknown = false;
  a.should_abstain = false;
  a.side_effect_executed = true;  // ignored: the receipt says false
  a.reasons = {"custom"};
  auto r = record_metamemory(*engine, a, {e1, e2, e1, goal}, "agent", std::string("mm-1"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->evidence, (std::vector<EventId>{e1, e2, e1, goal}));
  auto rec = engine->get(r->receipt_event_id);
  // The goal comes first, then the evidence in the caller's order. The second e1 and the goal
  // within the evidence add no further parent, whereas the result above keeps all four entries.
  EXPECT_EQ(rec->caused_by, (std::vector<EventId>{goal, e1, e2}));
  EXPECT_EQ(rec->tags[2], "subject:metamemory:" + goal.to_string());
  auto env = **rec->epistemic_envelope();
  EXPECT_EQ(env.status, EpistemicStatus::Asserted);
  // The single-precision 0.6 is widened to double for the envelope and the payload, which exposes
  // the digits 0.6000000238418579. The receipt's own JSON keeps the short 0.6.
  EXPECT_EQ(env.confidence, 0.6000000238418579);
  ASSERT_EQ(env.relationships.size(), 3u);
  const char* roles[] = {"goal_anchor", "metamemory_evidence", "metamemory_evidence"};
  // Relationships follow the parents index by index, and their time is that of the envelope's
  // observation.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(env.relationships[i].target, rec->caused_by[i]);
    EXPECT_EQ(env.relationships[i].kind, RelationshipKind::DerivedFrom);
    EXPECT_EQ(*env.relationships[i].metadata.find("role")->as_string(), roles[i]);
    EXPECT_EQ(env.relationships[i].asserted_at, env.observed_at);
  }
  JsonValue payload = rec->payload;
  // The envelope was checked field by field above and holds a time that changes with each run, so
  // it is taken out before the text comparison.
  payload.as_object()->erase(kEpistemicPayloadKey);
  const std::string ids = "[\"" + e1.to_string() + "\",\"" + e2.to_string() + "\",\"" +
                          e1.to_string() + "\",\"" + goal.to_string() + "\"]";
  EXPECT_EQ(to_json_string(payload),
            "{\"authority_score\":null,\"conflict_pressure\":0.0,\"evidence\":" + ids +
                ",\"evidence_items\":0,\"goal_event_id\":\"" + goal.to_string() +
                "\",\"independent_actors\":0,\"query\":\"what happened\",\"query_coverage\":0.0,"
                "\"reasons\":[\"custom\"],\"should_abstain\":false,\"side_effect_executed\":false,"
                "\"support_confidence\":0.6000000238418579,"
                "\"support_confidence_is_not_correctness_probability\":true,\"unknown\":false}");
  // The two positions agree only if the first support_confidence key is directly followed by 0.6
  // and a comma.
  EXPECT_EQ(r->to_json().find("\"support_confidence\":0.6,"), r->to_json().find("\"support_confidence\""));

  // The key "mm-1" returns with an empty evidence list, so the content differs from the first
  // write. That is refused as a conflict; neither the old receipt is returned nor a second one
  // written.
  auto again = record_metamemory(*engine, a, {}, "agent", std::string("mm-1"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), OrviError::Kind::IdempotencyConflict);
}

// The receipt names the goal and as many evidence records as a record may
// name as parents (here 4), in the caller's order, each once; its payload
// and the result list every evidence id.
TEST_F(MetamemoryEngineTest, ReceiptParentsStayWithinTheLimit) {
  // The limit is changed in the configuration and the engine reopened before any record is
  // written, so the whole test runs under it.
  config.max_causal_parents = 4;
  reopen();
  const EventId g = write_note("acme", "goal");
  std::vector<EventId> e;
  for (int i = 0; i < 6; ++i) e.push_back(typed("e" + std::to_string(i)));
  struct Case {
    std::string name;
    std::optional<EventId> goal;
    std::vector<EventId> evidence;
    std::vector<EventId> parents;
  };
  // In the last case the six entries shrink to e0, e1, e2 and e3 once the repeat and the goal are
  // gone. With the goal taking one of four places, e3 is cut. If repeats used up places, e1 or e2
  // would be lost too.
  const std::vector<Case> cases = {
      {"no goal, more than fit", std::nullopt, e, {e[0], e[1], e[2], e[3]}},
      {"goal and exactly what fits", g, {e[0], e[1], e[2]}, {g, e[0], e[1], e[2]}},
      {"goal, more than fit", g, e, {g, e[0], e[1], e[2]}},
      {"repeats and the goal count once", g, {e[0], g, e[0], e[1], e[2], e[3]},
       {g, e[0], e[1], e[2]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetamemoryAssessment a = score_metamemory(bundle("q"), {}, MetamemoryPolicy{});
    a.goal_event_id = c.goal;
    auto r = record_metamemory(*engine, a, c.evidence, "agent", std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->evidence, c.evidence);
    auto rec = engine->get(r->receipt_event_id);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->caused_by, c.parents);
    auto env = **rec->epistemic_envelope();
    ASSERT_EQ(env.relationships.size(), c.parents.size());
    for (std::size_t i = 0; i < c.parents.size(); ++i) {
      EXPECT_EQ(env.relationships[i].target, c.parents[i]);
      // An empty goal never equals an id, so without a goal every parent is expected to have the
      // evidence role.
      EXPECT_EQ(*env.relationships[i].metadata.find("role")->as_string(),
                c.goal == c.parents[i] ? "goal_anchor" : "metamemory_evidence");
    }
    std::vector<EventId> listed;
    // The payload list is read back id by id to show that the limit on parents shortens neither
    // this list nor its repeats.
    for (const JsonValue& v : *rec->payload.find("evidence")->as_array()) {
      listed.push_back(*EventId::parse(*v.as_string()));
    }
    EXPECT_EQ(listed, c.evidence);
  }
}

// With the default limit of 64: a context of up to 100 items over 70 typed
// records, assessed and recorded with every admitted record as evidence.
TEST_F(MetamemoryEngineTest, ReceiptOverAWideContext) {
  const EventId goal = write_note("acme", "goal");
  // Each record gets its own subject, since the assembly can exclude items under a subject
  // diversity limit.
  for (int i = 0; i < 70; ++i) {
    auto id = engine->write_epistemic(
        TenantId("acme"), MemoryScope::Workspace, body("alpha fact " + std::to_string(i)),
        envelope("topic " + std::to_string(i), EpistemicStatus::Validated, 0.9), "ann", {},
        std::nullopt);
    ASSERT_TRUE(id.has_value()) << id.error().message();
  }
  ExecutiveContextRequest req;
  req.tenant_id = TenantId("acme");
  req.query = "alpha fact";
  req.goal_event_id = goal;
  // Item count, token budget and minimum relevance are set wide, so that all 70 records are
  // admitted and exceed the parent limit.
  req.policy.max_items = 100;
  req.policy.budget_tokens = 1000000;
  req.policy.min_relevance_score = 0.0f;
  auto bun = assemble_executive_context(*engine, req);
  ASSERT_TRUE(bun.has_value()) << bun.error().message();
  std::vector<EventId> admitted;
  for (const auto& item : bun->selected) admitted.push_back(item.record.event_id);
  ASSERT_EQ(admitted.size(), 70u);
  auto a = assess_metamemory(*engine, *bun, MetamemoryPolicy{});
  ASSERT_TRUE(a.has_value()) << a.error().message();

  auto r = record_metamemory(*engine, *a, admitted, "agent", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->evidence, admitted);
  auto rec = engine->get(r->receipt_event_id);
  ASSERT_TRUE(rec.has_value());
  std::vector<EventId> parents{goal};
  // The goal takes one of the 64 places, which leaves 63 for evidence. The last seven admitted
  // records appear only in the payload.
  parents.insert(parents.end(), admitted.begin(), admitted.begin() + 63);
  EXPECT_EQ(rec->caused_by, parents);
  EXPECT_EQ(rec->payload.find("evidence")->as_array()->size(), 70u);
}

TEST_F(MetamemoryEngineTest, ReceiptRefusalsWriteNothing) {
  const EventId goal = write_note("acme", "goal");
  const EventId e1 = typed("alpha");
  const EventId foreign = typed("alpha", "ann", EpistemicStatus::Validated, 0.9, "other");
  const EventId gone = typed("gone");
  ASSERT_TRUE(engine->soft_delete(gone).has_value());
  MetamemoryAssessment base = score_metamemory(bundle("q"), {}, MetamemoryPolicy{});
  // Counted after the setup writes and the deletion, so any later difference could come only from
  // a refused receipt.
  const std::uint64_t before = engine->total_records();

  struct Case {
    std::string name;
    MetamemoryAssessment a;
    std::vector<EventId> evidence;
    std::string message;
  };
  std::vector<Case> cases;
  MetamemoryAssessment bad_tenant = base;
  bad_tenant.tenant_id = TenantId("../x");
  cases.push_back({"tenant", bad_tenant, {e1}, "Invalid tenant ID: "});
  MetamemoryAssessment gone_goal = base;
  gone_goal.goal_event_id = gone;
  cases.push_back({"goal", gone_goal, {e1}, "Event " + gone.to_string() + " not found"});
  MetamemoryAssessment anchored = base;
  anchored.goal_event_id = goal;
  // The first evidence id is valid and the second belongs to another tenant, so one bad id must
  // refuse the whole receipt and not just be skipped.
  cases.push_back({"foreign evidence", anchored, {e1, foreign},
                   "Event " + foreign.to_string() + " not found"});
  MetamemoryAssessment too_sure = base;
  // The support confidence becomes the confidence of the receipt's envelope, so 1.5 is caught by
  // the envelope's range check.
  too_sure.support_confidence = 1.5f;
  cases.push_back({"confidence", too_sure, {e1},
                   "Input validation failed: epistemic confidence must be finite and in [0, 1]"});
  for (const Case& c : cases) {
    auto r = record_metamemory(*engine, c.a, c.evidence, "agent", std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(engine->total_records(), before);
}

}  // namespace
}  // namespace halvane
