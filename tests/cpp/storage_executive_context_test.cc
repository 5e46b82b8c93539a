// The executive context: token estimate, policy and bundle JSON, candidate
// ordering and admission, assembly over the engine, and receipts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "working_context/executive_context.h"
#include "support/engine_fixture.h"
#include "support/typed_records.h"

namespace halvane {
namespace {

using testing::EngineTest;

// With these defaults a candidate passes the default policy's status and confidence checks, so a
// test changes only the property it is about.
EpistemicEnvelope envelope(const std::string& subject, MemoryKind kind = MemoryKind::Observation,
                           EpistemicStatus status = EpistemicStatus::Observed,
                           double confidence = 0.9) {
  return testing::test_envelope(kind, status, "test", subject, confidence);
}

JsonValue body(const std::string& text) { return testing::body_payload(text); }

// A payload {"b":"..."} whose compact text is `bytes` long (at least 8).
JsonValue sized(std::size_t bytes) {
  JsonObject o;
  // The wrapper {"b":""} takes 8 bytes, so the string fills the rest: sized(32) holds 24 letters
  // and is estimated at 8 tokens. A smaller argument than 8 would wrap around in the unsigned
  // subtraction.
  o.insert_or_assign("b", JsonValue(std::string(bytes - 8, 'a')));
  return JsonValue(std::move(o));
}

// A recalled candidate; typed when `env` is given (stored in the payload the
// way the typed write stores it).
RankedMemory candidate(float score, const std::optional<EpistemicEnvelope>& env,
                       JsonValue payload = body("x")) {
  RankedMemory m;
  m.record = CausalRecord::make_new(TenantId("acme"), MemoryScope::Workspace,
                                    MemoryType::LongTerm, std::move(payload));
  // The envelope goes into the payload and nowhere else, and that is where the builder looks for
  // it. The payload must therefore be a JSON object.
  if (env) {
    m.record.payload.as_object()->insert_or_assign(std::string(kEpistemicPayloadKey),
                                                   env->to_json_value());
  }
  m.score = score;
  return m;
}

// Calls the builder directly, without an engine, with a fixed tenant and query and no goal. A
// failure is reported here and gives an empty bundle; tests that expect an error call the builder
// themselves.
ExecutiveContextBundle build(std::vector<RankedMemory> c, const ExecutiveContextPolicy& p = {}) {
  auto b = build_executive_context(TenantId("acme"), "q", std::nullopt, p, std::move(c));
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  return b ? std::move(*b) : ExecutiveContextBundle{};
}

// Keeps the order of admission, so the ordering tests can compare whole lists.
std::vector<EventId> selected_ids(const ExecutiveContextBundle& b) {
  std::vector<EventId> out;
  for (const auto& i : b.selected) out.push_back(i.record.event_id);
  return out;
}

// ---------------------------------------------------------------------------
// Estimate and policy

TEST(ExecutiveContextEstimate, CeilingOfPayloadBytesOverFour) {
  // The payloads are 2, 8, 9 and 14 bytes long. Exactly 8 bytes give 2 tokens, and one byte more
  // already gives 3; 14 bytes are 3.5 tokens, rounded up to 4.
  struct Case {
    const char* payload;
    std::uint64_t tokens;
  } cases[] = {{"{}", 1}, {"{\"a\":12}", 2}, {"{\"a\":\"b\"}", 3}, {"{\"a\":\"bcdefg\"}", 4}};
  for (const auto& c : cases) {
    CausalRecord r = CausalRecord::make_new(TenantId("t"), MemoryScope::User,
                                            MemoryType::LongTerm, *parse_json(c.payload));
    EXPECT_EQ(estimate_tokens(r), c.tokens) << c.payload;
  }
}

TEST(ExecutiveContextPolicyJson, ReaderTable) {
  // Every field differs from its neighbours enough to show a mix-up, and the unknown member
  // "other", with nested values, must be skipped.
  const std::string full =
      R"({"budget_tokens":10,"max_items":3,"min_relevance_score":0.25,"min_confidence":0.75,)"
      R"("max_per_subject":1,"allow_provisional":false,"allow_contested":true,)"
      R"("prioritize_directives":false,"other":[1,{"x":2}]})";
  auto p = ExecutiveContextPolicy::from_json_text(full);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(*p, (ExecutiveContextPolicy{10, 3, 0.25f, 0.75, 1, false, true, false}));
  // The same policy as an array, with the fields by position in declaration order. Blanks after
  // the value are allowed, other text is not.
  auto arr = ExecutiveContextPolicy::from_json_text("[10,3,0.25,0.75,1,false,true,false]  ");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(*arr, *p);

  // Reading stops at the first problem. {"budget_tokens":null} reports the wrong type and not the
  // seven missing fields, and a repeated key is refused as soon as it is met.
  struct Case {
    std::string text;
    std::string message_prefix;
  } bad[] = {
      {"{}", "missing field `budget_tokens`"},
      {R"({"budget_tokens":1,"max_items":1,"min_relevance_score":0,"min_confidence":0,)"
       R"("max_per_subject":1,"allow_provisional":true,"allow_contested":true})",
       "missing field `prioritize_directives`"},
      {R"({"budget_tokens":1,"budget_tokens":2})", "duplicate field `budget_tokens`"},
      {"[1,2]", "invalid length 2, expected struct ExecutiveContextPolicy with 8 elements"},
      {"null", "invalid type: null, expected struct ExecutiveContextPolicy"},
      {R"({"budget_tokens":null})", "invalid type: null, expected u64"},
      {R"({"budget_tokens":-1})", "invalid value"},
      {R"({"allow_provisional":1})", "invalid type: integer `1`, expected a boolean"},
      {"[1,2,0.1,0.5,2,true,false,true] x", "trailing characters"},
  };
  for (const auto& c : bad) {
    auto r = ExecutiveContextPolicy::from_json_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // rfind with position 0 tests for a prefix, so text after the expected part, such as a
    // position, does not matter.
    EXPECT_EQ(r.error().message.rfind(c.message_prefix, 0), 0u)
        << c.text << " -> " << r.error().message;
  }
}

TEST(ExecutiveContextPolicyCheck, RangesAndLimits) {
  const std::string limits = "context budgets and limits must be greater than zero";
  const std::string relevance = "min_relevance_score must be finite and in [0, 1]";
  const std::string confidence = "min_confidence must be finite and in [0, 1]";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Both ranges include their ends, 0 and 1. Two rows have two faults each and fix the order of
  // the checks: a zero limit is reported before relevance 2.0, and a NaN relevance before
  // confidence 2.0.
  struct Case {
    ExecutiveContextPolicy p;
    std::string error;  // empty: valid
  } cases[] = {
      {{}, ""},
      {{8000, 32, 0.0f, 1.0, 2, true, false, true}, ""},
      {{8000, 32, 1.0f, 0.0, 2, true, false, true}, ""},
      {{0, 32, 0.1f, 0.5, 2, true, false, true}, limits},
      {{8000, 0, 0.1f, 0.5, 2, true, false, true}, limits},
      {{8000, 32, 0.1f, 0.5, 0, true, false, true}, limits},
      {{0, 32, 2.0f, 0.5, 2, true, false, true}, limits},
      {{8000, 32, -0.01f, 0.5, 2, true, false, true}, relevance},
      {{8000, 32, nan, 2.0, 2, true, false, true}, relevance},
      {{8000, 32, 0.1f, 1.01, 2, true, false, true}, confidence},
      {{8000, 32, 0.1f, std::numeric_limits<double>::infinity(), 2, true, false, true},
       confidence},
  };
  for (const auto& c : cases) {
    // validate() reports one error only, the first in the order of limits, relevance and
    // confidence.
    auto r = c.p.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message(), "Input validation failed: " + c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// Bundle JSON

TEST(ExecutiveContextBundleJson, WriterRoundTripsAndKeepsKeyOrder) {
  std::vector<RankedMemory> c;
  // Confidence 0.30000001192092896 is what the float 0.3 becomes as a double, so writing it with
  // float precision would lose digits. It lies below the default minimum of 0.5, but a directive
  // is exempt from that.
  c.push_back(candidate(0.7f, envelope("s1", MemoryKind::Directive, EpistemicStatus::Asserted,
                                       0.30000001192092896)));
  c.push_back(candidate(0.33333334f, std::nullopt));
  // An invalidated record is excluded under any score, which gives the bundle one exclusion to
  // write and sets its truncated flag.
  c.push_back(candidate(0.9f, envelope("s2", MemoryKind::Plan, EpistemicStatus::Invalidated)));
  // The embedding makes the round trip cover a record with float values, including a negative one.
  c[1].record.embedding = std::vector<float>{0.1f, -2.5f};
  ExecutiveContextBundle b = build(std::move(c));
  // build() passes no goal, so one is set by hand to have a non-null id in the text.
  b.goal_event_id = EventId::generate_v7();
  ASSERT_EQ(b.selected.size(), 2u);
  ASSERT_EQ(b.excluded.size(), 1u);

  const std::string text = b.to_json();
  // The keys come in a fixed order that is not alphabetical, unlike the receipt payload checked
  // further down.
  EXPECT_EQ(text.rfind("{\"tenant_id\":\"acme\",\"query\":\"q\",\"goal_event_id\":\"", 0), 0u);
  // The score is written with the shortest digits that give back the same float, not with the
  // longer digits of its double value.
  EXPECT_NE(text.find("\"relevance_score\":0.33333334,"), std::string::npos);
  // The untyped item writes null for its four envelope fields instead of leaving them out.
  EXPECT_NE(text.find(",\"kind\":null,\"status\":null,\"confidence\":null,\"subject\":null,"
                      "\"directive_priority\":false}"),
            std::string::npos);
  EXPECT_NE(text.find("\"kind\":\"directive\",\"status\":\"asserted\","
                      "\"confidence\":0.30000001192092896,\"subject\":\"s1\","
                      "\"directive_priority\":true}"),
            std::string::npos);
  EXPECT_NE(text.find("\"reason\":\"invalidated\",\"detail\":\"invalidated epistemic memory\"}],"
                      "\"used_tokens\":"),
            std::string::npos);
  EXPECT_NE(text.find(",\"truncated\":true,\"side_effect_executed\":false,"
                      "\"biological_equivalence_claimed\":false}"),
            std::string::npos);

  auto back = ExecutiveContextBundle::from_json_text(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Equality of the values shows that nothing was lost in reading; equality of the text below
  // shows that writing again gives the same bytes.
  EXPECT_EQ(*back, b);
  EXPECT_EQ(back->to_json(), text);
}

TEST(ExecutiveContextBundleJson, ReaderTable) {
  const std::string id = "01234567-89ab-cdef-0123-456789abcdef";
  CausalRecord rec = CausalRecord::make_new(TenantId("acme"), MemoryScope::User,
                                            MemoryType::LongTerm, body("x"));
  const std::string record = rec.to_json();
  // Leaves out kind, status, confidence and subject. The writer always writes them, but the reader
  // must also accept their absence.
  const std::string item_min =
      R"({"record":)" + record + R"(,"relevance_score":0.5,"estimated_tokens":3,"directive_priority":false})";
  // Builds a complete bundle without a goal. `extra` lands inside the closing brace, so a case can
  // add the goal key or repeat an existing one.
  auto bundle_with = [&](const std::string& selected, const std::string& excluded,
                         const std::string& extra) {
    return R"({"tenant_id":"acme","query":"q","selected":[)" + selected +
           R"(],"excluded":[)" + excluded +
           R"(],"used_tokens":3,"budget_tokens":10,"truncated":false,)"
           R"("side_effect_executed":false,"biological_equivalence_claimed":false)" +
           extra + "}";
  };

  // Without goal key, optional item fields absent, reason token_budget,
  // braced goal id text.
  auto ok = ExecutiveContextBundle::from_json_text(bundle_with(
      item_min, R"({"event_id":")" + id + R"(","reason":"token_budget","detail":"d"})", ""));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_FALSE(ok->goal_event_id.has_value());
  ASSERT_EQ(ok->selected.size(), 1u);
  const auto& item = ok->selected[0];
  // The record nested in the item is read back whole, equal to the one it was written from.
  EXPECT_EQ(item.record, rec);
  EXPECT_FALSE(item.kind || item.status || item.confidence || item.subject);
  EXPECT_EQ(ok->excluded[0].reason, ContextExclusionReason::TokenBudget);
  // A goal id in braces is accepted and comes out in the plain form. The text also ends in a line
  // break, which is allowed.
  auto braced =
      ExecutiveContextBundle::from_json_text(bundle_with("", "", R"(,"goal_event_id":"{)" + id + "}\"\n"));
  ASSERT_TRUE(braced.has_value()) << braced.error().to_string();
  EXPECT_EQ(braced->goal_event_id->to_string(), id);

  // Covers each level: the bundle, an item and an exclusion. The optional item fields may be
  // missing, but `directive_priority`, `detail` and `truncated` may not. The exclusion given as an
  // array with one element shows that the positional form also checks its length.
  struct Case {
    std::string text;
    std::string message_prefix;
  } bad[] = {
      {R"({"tenant_id":"acme","query":"q","selected":[],"excluded":[],"used_tokens":0,)"
       R"("budget_tokens":1,"side_effect_executed":false,"biological_equivalence_claimed":false})",
       "missing field `truncated`"},
      {bundle_with(R"({"record":)" + record + R"(,"relevance_score":0.5,"estimated_tokens":3})", "", ""),
       "missing field `directive_priority`"},
      {bundle_with("", R"({"event_id":")" + id + R"(","reason":"too_big","detail":"d"})", ""),
       "unknown variant `too_big`, expected one of `invalidated`"},
      {bundle_with("", R"({"event_id":")" + id + R"(","reason":"item_limit"})", ""),
       "missing field `detail`"},
      {bundle_with("", "[\"" + id + "\"]", ""),
       "invalid length 1, expected struct ContextExclusion with 3 elements"},
      {bundle_with("7", "", ""), "invalid type: integer `7`, expected struct WorkingContextItem"},
      {"[\"acme\",\"q\"]", "invalid length 2, expected struct ExecutiveContextBundle with 10 elements"},
      {"\"bundle\"", "invalid type: string \"bundle\", expected struct ExecutiveContextBundle"},
      {bundle_with("", "", R"(,"goal_event_id":"nope")"), "UUID parsing failed"},
      {bundle_with("", "", R"(,"query":"again")"), "duplicate field `query`"},
      {bundle_with("", "", "") + " {}", "trailing characters"},
  };
  for (const auto& c : bad) {
    auto r = ExecutiveContextBundle::from_json_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message.rfind(c.message_prefix, 0), 0u)
        << c.text << "\n -> " << r.error().message;
  }
}

// ---------------------------------------------------------------------------
// Ordering and admission

TEST(ExecutiveContextAdmission, DirectivesFirstAndExemptFromThresholds) {
  // The directive has score 0.05 and confidence 0.1, both under the default minimums of 0.1 and
  // 0.5. It is admitted in both rounds, so the exemption does not depend on prioritize_directives;
  // only the order and the flag do.
  for (bool prioritize : {true, false}) {
    ExecutiveContextPolicy p;
    p.prioritize_directives = prioritize;
    std::vector<RankedMemory> c;
    c.push_back(candidate(0.9f, envelope("a")));
    c.push_back(candidate(0.05f, envelope("d", MemoryKind::Directive, EpistemicStatus::Asserted, 0.1)));
    // The ids are read before `c` is moved into the builder, which leaves nothing to read
    // afterwards.
    const EventId plain = c[0].record.event_id, directive = c[1].record.event_id;
    ExecutiveContextBundle b = build(std::move(c), p);
    ASSERT_EQ(b.selected.size(), 2u) << prioritize;
    EXPECT_TRUE(b.excluded.empty());
    EXPECT_FALSE(b.truncated);
    if (prioritize) {
      EXPECT_EQ(selected_ids(b), (std::vector<EventId>{directive, plain}));
      EXPECT_TRUE(b.selected[0].directive_priority);
    } else {
      // Without the priority the directive is ranked by its score like the rest, so 0.9 comes
      // before 0.05.
      EXPECT_EQ(selected_ids(b), (std::vector<EventId>{plain, directive}));
      EXPECT_FALSE(b.selected[1].directive_priority);
    }
  }
}

TEST(ExecutiveContextAdmission, ReasonsAndDetailsInTestOrder) {
  using R = ContextExclusionReason;
  // A candidate gets one reason, from the first check it fails: invalidated, contested,
  // provisional, confidence, relevance. The rows with score 0.01 show this, as they would also
  // fail on relevance but are reported for the earlier check.
  struct Case {
    const char* name;
    std::optional<EpistemicEnvelope> env;
    float score;
    ExecutiveContextPolicy policy;
    std::optional<R> reason;  // none: admitted
    std::string detail;
  };
  ExecutiveContextPolicy no_provisional;
  no_provisional.allow_provisional = false;
  // Used with the invalidated directive as well: neither the directive's exemption nor the
  // permission for contested records lets an invalidated one through.
  ExecutiveContextPolicy contested_ok;
  contested_ok.allow_contested = true;
  // A value equal to a minimum passes: confidence 0.6 and relevance 0.25 are admitted, 0.59 and
  // 0.2 are not. The minimum appears in the detail with three decimals, so 0.6 reads "0.600".
  ExecutiveContextPolicy strict;
  strict.min_relevance_score = 0.25f;
  strict.min_confidence = 0.6;
  const Case cases[] = {
      {"invalidated directive", envelope("s", MemoryKind::Directive, EpistemicStatus::Invalidated),
       0.9f, contested_ok, R::Invalidated, "invalidated epistemic memory"},
      {"contested", envelope("s", MemoryKind::Plan, EpistemicStatus::Contested), 0.9f, {},
       R::Contested, "contested memories are disallowed by policy"},
      {"contested allowed", envelope("s", MemoryKind::Plan, EpistemicStatus::Contested), 0.9f,
       contested_ok, std::nullopt, ""},
      {"provisional", envelope("s", MemoryKind::Plan, EpistemicStatus::Provisional), 0.9f, {},
       std::nullopt, ""},
      {"provisional disallowed", envelope("s", MemoryKind::Plan, EpistemicStatus::Provisional),
       0.01f, no_provisional, R::ProvisionalDisallowed,
       "provisional memories are disallowed by policy"},
      {"low confidence", envelope("s", MemoryKind::Plan, EpistemicStatus::Observed, 0.49), 0.01f,
       {}, R::LowConfidence, "confidence below 0.500"},
      {"confidence at threshold", envelope("s", MemoryKind::Plan, EpistemicStatus::Observed, 0.6),
       0.25f, strict, std::nullopt, ""},
      {"low confidence strict", envelope("s", MemoryKind::Plan, EpistemicStatus::Observed, 0.59),
       0.9f, strict, R::LowConfidence, "confidence below 0.600"},
      {"low relevance typed", envelope("s"), 0.09f, {}, R::LowRelevance, "relevance below 0.100"},
      {"low relevance untyped", std::nullopt, 0.2f, strict, R::LowRelevance,
       "relevance below 0.250"},
      {"untyped admitted", std::nullopt, 0.1f, {}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::vector<RankedMemory> cand;
    cand.push_back(candidate(c.score, c.env));
    // Taken before the move, to compare with the id in the exclusion.
    const EventId id = cand[0].record.event_id;
    ExecutiveContextBundle b = build(std::move(cand), c.policy);
    if (!c.reason) {
      ASSERT_EQ(b.selected.size(), 1u) << c.name;
      // The subject comes from the envelope, so an untyped item has none.
      EXPECT_EQ(b.selected[0].subject.has_value(), c.env.has_value()) << c.name;
      EXPECT_EQ(b.selected[0].relevance_score, c.score);
      EXPECT_FALSE(b.truncated);
    } else {
      ASSERT_EQ(b.excluded.size(), 1u) << c.name;
      EXPECT_EQ(b.excluded[0], (ContextExclusion{id, *c.reason, c.detail})) << c.name;
      // One exclusion is enough to mark the bundle as truncated, whatever its reason, and it uses
      // no tokens.
      EXPECT_TRUE(b.truncated);
      EXPECT_EQ(b.used_tokens, 0u);
    }
  }
}

TEST(ExecutiveContextAdmission, SubjectItemAndTokenLimits) {
  {  // three of one subject, default max_per_subject 2
    std::vector<RankedMemory> c;
    // The scores fall in the order of insertion, so the record at 0.7 is the third one considered
    // and the one over the limit.
    for (float s : {0.9f, 0.8f, 0.7f}) c.push_back(candidate(s, envelope("same")));
    c.push_back(candidate(0.6f, envelope("other")));
    const EventId third = c[2].record.event_id;
    ExecutiveContextBundle b = build(std::move(c));
    // The limit stops one subject, not the admission: "other" still gets in after the exclusion,
    // with the lowest score.
    EXPECT_EQ(b.selected.size(), 3u);
    ASSERT_EQ(b.excluded.size(), 1u);
    EXPECT_EQ(b.excluded[0], (ContextExclusion{third, ContextExclusionReason::SubjectDiversityLimit,
                                                "subject limit 2 reached"}));
  }
  {  // max_items 1
    ExecutiveContextPolicy p;
    p.max_items = 1;
    std::vector<RankedMemory> c;
    for (float s : {0.9f, 0.8f, 0.7f}) c.push_back(candidate(s, std::nullopt));
    ExecutiveContextBundle b = build(std::move(c), p);
    EXPECT_EQ(b.selected.size(), 1u);
    ASSERT_EQ(b.excluded.size(), 2u);
    // Admission goes on after the limit is reached, so each remaining candidate gets its own
    // exclusion and none disappears without a reason.
    for (const auto& e : b.excluded) {
      EXPECT_EQ(e.reason, ContextExclusionReason::ItemLimit);
      EXPECT_EQ(e.detail, "item limit 1 reached");
    }
    EXPECT_TRUE(b.truncated);
  }
  {  // budget 10 with 8, 5 and 2 tokens: a later, smaller one still fits
    ExecutiveContextPolicy p;
    p.budget_tokens = 10;
    std::vector<RankedMemory> c;
    // The payloads of 32, 20 and 8 bytes are estimated at 8, 5 and 2 tokens. After the first, 8 +
    // 5 = 13 is over the budget of 10, while 8 + 2 = 10 fits exactly, so the budget may be used up
    // in full.
    c.push_back(candidate(0.9f, std::nullopt, sized(32)));
    c.push_back(candidate(0.8f, std::nullopt, sized(20)));
    c.push_back(candidate(0.7f, std::nullopt, sized(8)));
    const EventId first = c[0].record.event_id, second = c[1].record.event_id,
                  third = c[2].record.event_id;
    ExecutiveContextBundle b = build(std::move(c), p);
    EXPECT_EQ(selected_ids(b), (std::vector<EventId>{first, third}));
    EXPECT_EQ(b.selected[0].estimated_tokens, 8u);
    EXPECT_EQ(b.selected[1].estimated_tokens, 2u);
    ASSERT_EQ(b.excluded.size(), 1u);
    EXPECT_EQ(b.excluded[0], (ContextExclusion{second, ContextExclusionReason::TokenBudget,
                                                "admission would exceed 10 tokens"}));
    // The excluded 5 tokens are not counted; only admitted items add to the total.
    EXPECT_EQ(b.used_tokens, 10u);
    EXPECT_EQ(b.budget_tokens, 10u);
  }
}

TEST(ExecutiveContextAdmission, ScoreOrderTiesAndNaN) {
  std::vector<RankedMemory> c;
  c.push_back(candidate(0.5f, std::nullopt));
  c.push_back(candidate(0.5f, std::nullopt));
  c.push_back(candidate(std::numeric_limits<float>::quiet_NaN(), std::nullopt));
  c.push_back(candidate(0.7f, std::nullopt));
  const EventId a = c[0].record.event_id, b = c[1].record.event_id, nan = c[2].record.event_id,
                top = c[3].record.event_id;
  std::swap(c[0], c[1]);  // recall order does not decide ties
  ExecutiveContextBundle bundle = build(std::move(c));
  // NaN ranks above every number and is not excluded as too low. The two records at 0.5 come in
  // the order they were made, although they were swapped before the call. All four are untyped, so
  // the limit of two per subject does not touch them.
  EXPECT_EQ(selected_ids(bundle), (std::vector<EventId>{nan, top, a, b}));
}

TEST(ExecutiveContextAdmission, InvalidEnvelopeFailsTheWholeCall) {
  std::vector<RankedMemory> c;
  c.push_back(candidate(0.9f, envelope("fine")));
  // The envelope is well formed, but its confidence is out of range. The valid candidate beside it
  // does not save the call: there is no bundle and no exclusion entry.
  c.push_back(candidate(0.8f, envelope("bad", MemoryKind::Plan, EpistemicStatus::Observed, 2.0)));
  auto r = build_executive_context(TenantId("acme"), "q", std::nullopt, {}, std::move(c));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Input validation failed: epistemic confidence must be finite and in [0, 1]");

  std::vector<RankedMemory> d;
  d.push_back(candidate(0.9f, std::nullopt));
  // Here the key holds a string instead of an object, which is a serialization error and not a
  // validation error. A record with the key is never treated as untyped.
  d[0].record.payload.as_object()->insert_or_assign(std::string(kEpistemicPayloadKey),
                                                    JsonValue("not an envelope"));
  auto s = build_executive_context(TenantId("acme"), "q", std::nullopt, {}, std::move(d));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), OrviError::Kind::Serialization);
}

// ---------------------------------------------------------------------------
// Over the engine

class ExecutiveContextEngineTest : public EngineTest {
 protected:
  // Writes through the engine, so the recall behind assemble() can find the record. The tenant and
  // the status vary, because the tests need records of another tenant and contested ones.
  EventId typed(const std::string& subject, const std::string& text,
                const std::string& tenant = "acme",
                EpistemicStatus status = EpistemicStatus::Observed) {
    auto id = engine->write_epistemic(TenantId(tenant), MemoryScope::Workspace, body(text),
                                      envelope(subject, MemoryKind::Observation, status), "tester",
                                      {}, std::nullopt);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }

  // The tenant is always "acme", so a record written for "other" is foreign to the request. The
  // result is returned unchecked, as some callers expect an error.
  Result<ExecutiveContextBundle> assemble(const std::string& query,
                                          std::optional<EventId> goal = std::nullopt,
                                          ExecutiveContextPolicy policy = {},
                                          std::optional<std::string> trace = std::nullopt) {
    ExecutiveContextRequest req;
    req.tenant_id = TenantId("acme");
    req.query = query;
    req.goal_event_id = goal;
    req.trace_id = std::move(trace);
    req.policy = policy;
    return assemble_executive_context(*engine, req);
  }
};

TEST_F(ExecutiveContextEngineTest, ChecksInOrder) {
  const EventId foreign = typed("s", "elsewhere", "other");
  const EventId deleted = typed("s", "gone");
  ASSERT_TRUE(engine->soft_delete(deleted).has_value());
  ExecutiveContextPolicy bad;
  bad.max_items = 0;

  // This request has three faults: a zero limit, a blank query and a goal of another tenant. The
  // policy is reported first; each call after this removes one fault to reach the next check.
  auto r = assemble("  \t ", foreign, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Input validation failed: context budgets and limits must be greater than zero");
  // The policy is now valid, so the blank query is reported, still ahead of the foreign goal.
  r = assemble(" \n ", foreign);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Input validation failed: executive context query must not be empty");
  // A goal of another tenant, a deleted one and an unknown id give the same message, so the caller
  // cannot tell from it whether the event exists elsewhere.
  for (const EventId& goal : {foreign, deleted, EventId::generate_v7()}) {
    r = assemble("query", goal);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Event " + goal.to_string() + " not found");
  }
}

TEST_F(ExecutiveContextEngineTest, AssemblesTypedRecordsOnly) {
  // An empty store is no error: the bundle is empty, not truncated, and carries the default
  // budget.
  auto empty = assemble("anything at all");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->selected.empty());
  EXPECT_TRUE(empty->excluded.empty());
  EXPECT_EQ(empty->used_tokens, 0u);
  EXPECT_FALSE(empty->truncated);
  EXPECT_EQ(empty->budget_tokens, 8000u);

  const EventId goal = write_note("acme", "the goal");  // untyped: never a candidate
  const EventId a = typed("deploy", "deploy the service on friday");
  const EventId b = typed("deploy", "deploy rollback plan");
  // The third record on "deploy", one more than the default subject limit, so one of them has to
  // be excluded.
  const EventId c = typed("deploy", "deploy owners");
  const EventId contested = typed("db", "database is down", "acme", EpistemicStatus::Contested);
  typed("deploy", "another tenant", "other");

  auto r = assemble(" deploy plan ", goal);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The query is kept in the bundle exactly as given, with its outer blanks.
  EXPECT_EQ(r->query, " deploy plan ");
  EXPECT_EQ(r->goal_event_id, goal);
  // Three "deploy" records and the contested one. The untyped goal and the other tenant's record
  // are neither selected nor excluded, since they were never candidates.
  EXPECT_EQ(r->selected.size() + r->excluded.size(), 4u);
  EXPECT_EQ(r->selected.size(), 2u);  // subject limit 2 on "deploy"
  std::uint64_t used = 0;
  for (const auto& item : r->selected) {
    // The contested record is also a candidate, but the default policy disallows it, so it may
    // only appear among the exclusions.
    EXPECT_NE(item.record.event_id, contested);
    EXPECT_EQ(item.record.tenant_id.value, "acme");
    EXPECT_EQ(item.subject, "deploy");
    used += item.estimated_tokens;
  }
  EXPECT_EQ(r->used_tokens, used);
  // Which of the three "deploy" records goes over the limit depends on their recall scores, so the
  // check accepts any of them.
  bool saw_contested = false, saw_limit = false;
  for (const auto& e : r->excluded) {
    saw_contested |= e.event_id == contested && e.reason == ContextExclusionReason::Contested;
    saw_limit |= e.reason == ContextExclusionReason::SubjectDiversityLimit &&
                 (e.event_id == a || e.event_id == b || e.event_id == c);
  }
  EXPECT_TRUE(saw_contested);
  EXPECT_TRUE(saw_limit);
  EXPECT_TRUE(r->truncated);

  // The trace id leaves no mark on the bundle, and a repeated call over the same store gives the
  // same text.
  auto traced = assemble(" deploy plan ", goal, {}, std::string("trace-1"));
  ASSERT_TRUE(traced.has_value());
  EXPECT_EQ(traced->to_json(), r->to_json());
}

// ---------------------------------------------------------------------------
// Receipts

class ExecutiveContextReceiptTest : public ExecutiveContextEngineTest {
 protected:
  // Puts a bundle together by hand, so the receipt tests decide its contents without going through
  // recall or admission. The list may repeat ids or name the goal, and its order is kept.
  ExecutiveContextBundle bundle_of(std::optional<EventId> goal, const std::vector<EventId>& ids,
                                   std::vector<ContextExclusion> excluded = {}) {
    ExecutiveContextBundle b;
    b.tenant_id = TenantId("acme");
    b.query = "what now";
    b.goal_event_id = goal;
    for (const EventId& id : ids) {
      WorkingContextItem item;
      item.record = *engine->get(id);
      // The items' estimates do not add up to the 77 below, so a receipt that summed them would be
      // noticed.
      item.estimated_tokens = 5;
      b.selected.push_back(std::move(item));
    }
    b.excluded = std::move(excluded);
    b.used_tokens = 77;  // copied, never recomputed
    b.budget_tokens = 99;
    return b;
  }

  // Returns the role of each relationship in order, and checks on the way that each one is a
  // derivation asserted at the envelope's own observation time.
  static std::vector<std::string> roles(const EpistemicEnvelope& env) {
    std::vector<std::string> out;
    for (const auto& rel : env.relationships) {
      EXPECT_EQ(rel.kind, RelationshipKind::DerivedFrom);
      EXPECT_EQ(rel.asserted_at, env.observed_at);
      out.push_back(*rel.metadata.find("role")->as_string());
    }
    return out;
  }
};

TEST_F(ExecutiveContextReceiptTest, UnanchoredEmptyBundle) {
  const EventId x = typed("s", "x");
  // The excluded record is listed in the receipt but is not one of its parents, as the empty
  // `caused_by` below shows.
  ContextExclusion ex{x, ContextExclusionReason::LowRelevance, "relevance below 0.100"};
  auto r = record_executive_context(*engine, bundle_of(std::nullopt, {}, {ex}), "agent-7",
                                    std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The result names the receipt event and copies goal, exclusions and token counts from the
  // bundle. A missing goal is written as null.
  EXPECT_EQ(r->to_json(),
            "{\"receipt_event_id\":\"" + r->receipt_event_id.to_string() +
                "\",\"goal_event_id\":null,\"selected\":[],\"excluded\":[{\"event_id\":\"" +
                x.to_string() +
                "\",\"reason\":\"low_relevance\",\"detail\":\"relevance below 0.100\"}],"
                "\"used_tokens\":77,\"budget_tokens\":99}");
  auto rec = engine->get(r->receipt_event_id);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->caused_by.empty());
  // Without a goal the subject ends in "unanchored"; with one it ends in the goal's id, as the
  // next test checks.
  EXPECT_EQ(rec->tags, (std::vector<std::string>{"epistemic", "kind:contextmap",
                                                  "subject:executive-context:unanchored"}));
  EXPECT_EQ(rec->scope, MemoryScope::Workspace);
  EXPECT_EQ(rec->mem_type, MemoryType::Artifact);
  EXPECT_EQ(rec->actor, "agent-7");
  // The outer result says whether the envelope could be read, the inner optional whether there is
  // one; both are checked before use.
  auto env = rec->epistemic_envelope();
  ASSERT_TRUE(env.has_value() && env->has_value());
  EXPECT_TRUE((*env)->relationships.empty());
  EXPECT_EQ((*env)->source, "orvi:executive-context:v1");
  EXPECT_EQ((*env)->status, EpistemicStatus::Asserted);
  EXPECT_EQ((*env)->confidence, 1.0);
  // The receipt is valid from the moment it was observed, with no end.
  EXPECT_EQ((*env)->validity, (ValidityWindow{(*env)->observed_at, std::nullopt}));
  JsonValue payload = rec->payload;
  // Takes the envelope out of the copy, as it holds times that change from run to run, so the rest
  // can be compared as text.
  payload.as_object()->erase(kEpistemicPayloadKey);
  // Inside the payload the members are in alphabetical order, also within each exclusion, where
  // `detail` comes first.
  EXPECT_EQ(to_json_string(payload),
            "{\"budget_tokens\":99,\"excluded\":[{\"detail\":\"relevance below 0.100\","
            "\"event_id\":\"" + x.to_string() + "\",\"reason\":\"low_relevance\"}],"
            "\"goal_event_id\":null,\"query\":\"what now\",\"selected\":[],"
            "\"side_effect_executed\":false,\"used_tokens\":77}");
  EXPECT_EQ(to_json_string((*env)->provenance),
            "{\"biological_equivalence_claimed\":false,\"deterministic_gate\":true,"
            "\"side_effect_free\":true}");
}

TEST_F(ExecutiveContextReceiptTest, GoalAndSelectedBecomeParentsOnce) {
  const EventId goal = write_note("acme", "goal");
  const EventId a = typed("s", "a");
  const EventId b = typed("t", "b");
  // The goal is also among the selected ids and `a` appears twice, to test that each parent is
  // named once.
  auto r = record_executive_context(*engine, bundle_of(goal, {a, goal, b, a}), "agent",
                                    std::string("receipt-1"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The result keeps the bundle's list as it is, repeats included; only the parents are reduced.
  EXPECT_EQ(r->selected, (std::vector<EventId>{a, goal, b, a}));
  auto rec = engine->get(r->receipt_event_id);
  // The goal comes first although the bundle lists `a` before it, then the admitted records in
  // bundle order: {a, goal, b, a} becomes {goal, a, b}.
  EXPECT_EQ(rec->caused_by, (std::vector<EventId>{goal, a, b}));
  EXPECT_EQ(rec->idempotency_key, "receipt-1");
  EXPECT_EQ(rec->tags[2], "subject:executive-context:" + goal.to_string());
  auto env = **rec->epistemic_envelope();
  // The roles follow the parents one for one. The goal keeps its anchor role and gets no second
  // entry for being admitted too.
  EXPECT_EQ(roles(env),
            (std::vector<std::string>{"goal_anchor", "admitted_context", "admitted_context"}));
  const JsonArray& selected = *rec->payload.find("selected")->as_array();
  ASSERT_EQ(selected.size(), 4u);
  EXPECT_EQ(*selected[1].as_string(), goal.to_string());
  EXPECT_EQ(*rec->payload.find("goal_event_id")->as_string(), goal.to_string());
  // The receipt is among the effects of the goal and the admitted records.
  EXPECT_EQ(engine->effects_of_scoped(b, "acme"), (std::vector<EventId>{r->receipt_event_id}));

  // The same key with a different bundle is refused and does not return the first receipt.
  auto again = record_executive_context(*engine, bundle_of(goal, {a}), "agent",
                                        std::string("receipt-1"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), OrviError::Kind::IdempotencyConflict);
}

// The receipt names the goal and as many admitted records as a record may
// name as parents (here 4), in bundle order, each once; its payload and the
// result list every admitted id.
TEST_F(ExecutiveContextReceiptTest, ParentsStayWithinTheLimit) {
  // The limit is changed before the engine is opened again, so that the new engine works with it;
  // the records are written after that.
  config.max_causal_parents = 4;
  reopen();
  const EventId g = write_note("acme", "goal");
  std::vector<EventId> r;
  for (int i = 0; i < 6; ++i) r.push_back(typed("s" + std::to_string(i), "r"));
  struct Case {
    std::string name;
    std::optional<EventId> goal;
    std::vector<EventId> selected;
    std::vector<EventId> parents;
  };
  // The goal takes one of the 4 places, which leaves 3 for admitted records, or 4 without a goal.
  // In the last row the repeated r[0] and the goal take no extra place, so r[2] still fits and
  // only r[3] is left out.
  const std::vector<Case> cases = {
      {"no goal, more than fit", std::nullopt, r, {r[0], r[1], r[2], r[3]}},
      {"goal and exactly what fits", g, {r[0], r[1], r[2]}, {g, r[0], r[1], r[2]}},
      {"goal, more than fit", g, r, {g, r[0], r[1], r[2]}},
      {"repeats and the goal count once", g, {r[0], g, r[0], r[1], r[2], r[3]},
       {g, r[0], r[1], r[2]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto receipt = record_executive_context(*engine, bundle_of(c.goal, c.selected), "agent",
                                            std::nullopt);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
    // The limit applies to the parents only; the list of admitted ids stays complete, here in the
    // result and below in the payload.
    EXPECT_EQ(receipt->selected, c.selected);
    auto rec = engine->get(receipt->receipt_event_id);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->caused_by, c.parents);
    auto env = **rec->epistemic_envelope();
    // The envelope's relationships are cut at the same point as the parents, so both name the same
    // events in the same order.
    std::vector<EventId> targets;
    for (const auto& rel : env.relationships) targets.push_back(rel.target);
    EXPECT_EQ(targets, c.parents);
    std::vector<std::string> expected_roles;
    for (const EventId& p : c.parents) {
      // A case without a goal compares unequal to every id, so all its parents are expected as
      // admitted context.
      expected_roles.push_back(c.goal == p ? "goal_anchor" : "admitted_context");
    }
    EXPECT_EQ(roles(env), expected_roles);
    std::vector<EventId> listed;
    for (const JsonValue& v : *rec->payload.find("selected")->as_array()) {
      listed.push_back(*EventId::parse(*v.as_string()));
    }
    EXPECT_EQ(listed, c.selected);
  }
}

// With the default limit of 64, a policy admitting up to 100 items over 70
// typed records: the receipt names the goal and the first 63 admitted
// records and lists all 70.
TEST_F(ExecutiveContextReceiptTest, WideContextRecordsAReceipt) {
  const EventId goal = write_note("acme", "goal");
  // Each record has its own subject, so the limit per subject excludes none of them.
  for (int i = 0; i < 70; ++i) typed("subject " + std::to_string(i), "fact " + std::to_string(i));
  ExecutiveContextPolicy wide;
  // Room for all 70 records: the item limit and the budget are far above the need, and a minimum
  // relevance of 0 keeps weak matches in.
  wide.max_items = 100;
  wide.budget_tokens = 1000000;
  wide.min_relevance_score = 0.0f;
  auto bundle = assemble("fact", goal, wide);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  const std::vector<EventId> admitted = selected_ids(*bundle);
  // Checked before the receipt, as the rest proves something only if more records are admitted
  // than the 64 parents allowed.
  ASSERT_EQ(admitted.size(), 70u);

  auto receipt = record_executive_context(*engine, *bundle, "agent", std::nullopt);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_EQ(receipt->selected, admitted);
  auto rec = engine->get(receipt->receipt_event_id);
  ASSERT_TRUE(rec.has_value());
  std::vector<EventId> parents{goal};
  // The goal and 63 admitted records make up the limit of 64; the remaining 7 appear only in the
  // payload's list.
  parents.insert(parents.end(), admitted.begin(), admitted.begin() + 63);
  EXPECT_EQ(rec->caused_by, parents);
  EXPECT_EQ(rec->payload.find("selected")->as_array()->size(), 70u);
}

TEST_F(ExecutiveContextReceiptTest, RefusalsWriteNothing) {
  const EventId goal = write_note("acme", "goal");
  const EventId a = typed("s", "a");
  const EventId gone = typed("s", "gone");
  const EventId foreign = typed("s", "foreign", "other");
  ASSERT_TRUE(engine->soft_delete(gone).has_value());
  // Taken after the setup and the soft delete, so the comparison at the end sees only what the
  // refused calls did.
  const std::uint64_t before = engine->total_records();

  struct Case {
    ExecutiveContextBundle bundle;
    std::string message;
  };
  ExecutiveContextBundle bad_tenant = bundle_of(goal, {a});
  // The blank makes the tenant id invalid, which is reported before any event is looked up.
  bad_tenant.tenant_id = TenantId("ac me");
  ExecutiveContextBundle moved = bundle_of(goal, {a});
  // A valid tenant, but the goal and the record belong to "acme". The goal is looked up first, so
  // its id is the one in the message.
  moved.tenant_id = TenantId("other");
  std::vector<Case> cases;
  cases.push_back({bad_tenant, "Invalid tenant ID: "});
  cases.push_back({moved, "Event " + goal.to_string() + " not found"});
  cases.push_back({bundle_of(gone, {a}), "Event " + gone.to_string() + " not found"});
  // Two bad ids after a good one: the first in bundle order is reported, so `gone` and not
  // `foreign`.
  cases.push_back({bundle_of(goal, {a, gone, foreign}), "Event " + gone.to_string() + " not found"});
  // With no goal the selected records are still checked against the bundle's tenant.
  cases.push_back({bundle_of(std::nullopt, {foreign}), "Event " + foreign.to_string() + " not found"});
  for (const Case& c : cases) {
    auto r = record_executive_context(*engine, c.bundle, "agent", std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
  }
  // No refused call left a record behind, not even the one whose goal and first record were
  // acceptable.
  EXPECT_EQ(engine->total_records(), before);
}

}  // namespace
}  // namespace halvane
