// Recall: the scorers, the budget, the phase logic (over a scripted source),
// the visibility and retention filter on a real engine, the completion scan
// cap, the word helpers, and a recall with the real embedding model (skipped
// when HALVANE_TEST_MODEL_DIR does not name a prepared model cache).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "embedding/bert_backend.h"
#include "engine/recall_text.h"
#include "engine/recall.h"
#include "support/engine_fixture.h"
#include "support/model_skip.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;

// One day is also the half-life of recency: the tests below expect 0.5 at this age and 0.25 at
// twice it. The fixed "now" makes each expected score a constant.
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kNowMs = 1'700'000'000'000;

// Both time fields get the same value, so the expected recency does not depend on which of them a
// scorer reads.
CausalRecord scored_record(std::uint64_t ts_ms, double importance = 0.5,
                           std::vector<std::string> tags = {}) {
  CausalRecord r = make_record("acme", note("x"));
  r.timestamp = r.write_ts = HybridTimestamp{ts_ms, 0};
  r.importance = importance;
  r.tags = std::move(tags);
  return r;
}

// ---------------------------------------------------------------------------
// Scorers

TEST(RecallScoreTest, VectorHitBreakdown) {
  // Similarity 1, written now, importance 0.5, no terms, no pin: 0.675.
  const ScoreBreakdown b = score_record(scored_record(kNowMs), kNowMs, {}, 1.0f);
  // The slots are, in order, 0.4 x similarity, 0.2 x recency, a slot that is 0 in these tests,
  // 0.15 x importance and 0.10 x the share of query terms found in tags. score_lexical fills the
  // same slots with other weights.
  EXPECT_EQ(b, (ScoreBreakdown{0.4f, 0.2f, 0.0f, 0.075f, 0.0f}));
  EXPECT_FLOAT_EQ(breakdown_sum(b), 0.675f);
  // Float addition is not associative, so another order of adding could change the last bit. The
  // exact comparison below fixes the order as well as the value.
  const float sum = ((((0.4f + 0.2f) + 0.0f) + 0.15f * 0.5f) + 0.0f);
  EXPECT_EQ(breakdown_sum(b), sum);  // left to right, bit for bit
}

TEST(RecallScoreTest, Signals) {
  struct Case {
    const char* name;
    std::uint64_t ts_ms;
    double importance;
    float similarity;
    ScoreBreakdown expected;
  };
  const Case cases[] = {
      {"one day old: recency 0.5", kNowMs - kDayMs, 0.5, 0.0f, {0.0f, 0.1f, 0.0f, 0.075f, 0.0f}},
      {"stamped after now: recency 1", kNowMs + 5000, 0.5, 0.0f, {0.0f, 0.2f, 0.0f, 0.075f, 0.0f}},
      {"importance 2.0 clamps to 1", kNowMs, 2.0, 0.0f, {0.0f, 0.2f, 0.0f, 0.15f, 0.0f}},
      {"negative importance gives 0", kNowMs, -3.0, 0.0f, {0.0f, 0.2f, 0.0f, 0.0f, 0.0f}},
      {"similarity above 1 clamps", kNowMs, 0.0, 1.7f, {0.4f, 0.2f, 0.0f, 0.0f, 0.0f}},
      {"negative similarity clamps", kNowMs, 0.0, -0.3f, {0.0f, 0.2f, 0.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The breakdown is compared as a whole, so a case also fails when its input leaks into a slot
    // it should not touch.
    EXPECT_EQ(score_record(scored_record(c.ts_ms, c.importance), kNowMs, {}, c.similarity),
              c.expected);
  }
  // Exact equality holds because the expected values are powers of two: 2^-1 after one day, 2^-2
  // after two.
  EXPECT_EQ(recency_signal(scored_record(kNowMs - kDayMs), kNowMs), 0.5f);
  EXPECT_EQ(recency_signal(scored_record(kNowMs - 2 * kDayMs), kNowMs), 0.25f);
}

// Matching against tags is by case-insensitive substring, and a term counts once however many tags
// contain it. The score is found terms over distinct terms, here 2 of 3.
TEST(RecallScoreTest, TagOverlapCountsTermsFoundInAnyTag) {
  const CausalRecord r = scored_record(kNowMs, 0.0, {"Changelog", "release-notes"});
  // "log" is inside "changelog"; "notes" inside the second tag; "missing" nowhere.
  const auto terms = recall_query_terms("log notes missing log");
  // The second "log" is dropped and first-seen order is kept. Were duplicates counted, the share
  // below would be 3/4 instead of 2/3.
  ASSERT_EQ(terms, (std::vector<std::string>{"log", "notes", "missing"}));
  const ScoreBreakdown b = score_record(r, kNowMs, terms, 0.0f);
  EXPECT_EQ(b[4], 0.10f * (2.0f / 3.0f));
  // No terms must give 0; dividing by the term count here would give 0/0, which is NaN and would
  // spoil the sum.
  EXPECT_EQ(score_record(r, kNowMs, {}, 0.0f)[4], 0.0f);
}

// score_lexical weighs recency by 0.25 and term overlap by 0.6, and leaves the similarity slot at
// 0. Importance keeps its 0.15.
TEST(RecallScoreTest, LexicalScoreReadsPayloadAndTags) {
  CausalRecord r = scored_record(kNowMs - kDayMs, 0.5, {"Kitchen"});
  r.payload = parse_json(R"({"note":"Bake BREAD at dawn"})").value();
  // "bread" matches the payload in spite of its capitals, "kitchen" matches the tag and "oven"
  // matches nothing, hence the 2/3 below.
  const auto terms = recall_query_terms("bread kitchen oven");
  const ScoreBreakdown b = score_lexical(r, kNowMs, terms);
  EXPECT_EQ(b, (ScoreBreakdown{0.0f, 0.25f * 0.5f, 0.0f, 0.075f, 0.6f * (2.0f / 3.0f)}));
  // Keys of the payload JSON count as text too.
  EXPECT_EQ(score_lexical(r, kNowMs, recall_query_terms("note"))[4], 0.6f);
  EXPECT_EQ(score_lexical(r, kNowMs, {})[4], 0.0f);
}

// A record is pinned when its importance_hint is at least 0.95 and the caller includes pins. The
// pinned score replaces the sum with 1 + 0.15 x hint, so 0.95 gives 1.1425. The hint is not
// clamped: 2.0 gives 1.3.
TEST(RecallScoreTest, PinnedRule) {
  struct Case {
    std::optional<double> hint;
    bool include_pinned;
    bool pinned;
    float score;
  };
  // This is what a record keeps when the rule does not apply: recency 0.2 plus importance 0.075,
  // so 0.275.
  const float unpinned = breakdown_sum(score_record(scored_record(kNowMs), kNowMs, {}, 0.0f));
  const Case cases[] = {
      {0.95, true, true, 1.1425f}, {1.0, true, true, 1.15f},    {2.0, true, true, 1.3f},
      {0.9499, true, false, unpinned}, {std::nullopt, true, false, unpinned},
      {1.0, false, false, unpinned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint ? std::to_string(*c.hint) : "none");
    RankedMemory m;
    m.record = scored_record(kNowMs);
    m.record.importance_hint = c.hint;
    m.score_breakdown = score_record(m.record, kNowMs, {}, 0.0f);
    apply_pinned_rule(m, c.include_pinned);
    EXPECT_EQ(m.pinned, c.pinned);
    EXPECT_FLOAT_EQ(m.score, c.score);
  }
  // The comparison is exact, so the product has to be formed in float and 1 added afterwards.
  EXPECT_EQ(pinned_score(0.95), 0.95f * 0.15f + 1.0f);
  EXPECT_GT(pinned_score(0.95), 1.0f);  // above every unpinned score
}

// Words are split at characters that are neither letters nor digits, words under 3 bytes are
// dropped, and the rest are lower-cased and deduplicated. The length is counted in UTF-8 bytes,
// not characters, which is why a short accented word can pass.
TEST(RecallScoreTest, QueryTerms) {
  struct Case {
    const char* query;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"to be or", {}},
      {"Cat cat CAT", {"cat"}},
      {"été et", {"été"}},                  // 5 bytes is a term, "et" is not
      {"don't stop", {"don", "stop"}},      // split at the apostrophe
      {"ÉTÉ été", {"été"}},                 // lower-cased after the length test
      {"x1y2z3,foo_bar", {"x1y2z3", "foo", "bar"}},
      {"ΟΔΟΣ", {"οδος"}},                    // final-sigma rule inside the word
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(recall_query_terms(c.query), c.terms);
  }
}

// ---------------------------------------------------------------------------
// Ranking and budget

// A result whose payload JSON text ("aaa…") is `json_bytes` long (at least 2).
RankedMemory with_payload(std::size_t json_bytes, float score) {
  RankedMemory m;
  // The JSON text of a string adds two quote characters, so they come off the length here. A size
  // below 2 would wrap the unsigned subtraction into a huge length.
  m.record = make_record("acme", JsonValue(std::string(json_bytes - 2, 'a')));
  m.score = score;
  return m;
}

// A budget token stands for 4 bytes of payload JSON, so a budget of 10 allows 40 bytes. The first
// result is kept whatever its size, and each later one only while the running total stays within
// the limit.
TEST(RecallBudgetTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // payload JSON bytes, already in rank order
    std::uint64_t budget_tokens;
    std::size_t kept;
  };
  // In {10, 40, 2} the total reaches 50 at the second entry and the list stops there, even though
  // the third would still fit. In {20, 20, 2} the total is exactly 40 after two entries, which is
  // allowed, and 42 after three, which is not. The largest 64-bit budget overflows when multiplied
  // by 4 and has to mean no limit rather than a small wrapped one.
  const Case cases[] = {
      {"budget 0 keeps the first result", {30, 15, 5}, 0, 1},
      {"a first result over any budget stays alone", {500, 2}, 10, 1},
      {"40 bytes: 30 + 15 overflows at the second", {30, 15, 5}, 10, 1},
      {"the list ends at the first overflow", {10, 40, 2}, 10, 1},
      {"exactly at the budget is kept", {20, 20, 2}, 10, 2},
      {"everything fits", {30, 15, 5}, 100, 3},
      {"overflowing product: unlimited", {30, 15, 5}, std::numeric_limits<std::uint64_t>::max(), 3},
      {"empty list", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RankedMemory> in;
    float score = 1.0f;
    // Falling scores make the sort inside rank_and_budget leave the order alone, so the sizes stay
    // in the order the table lists them.
    for (std::size_t s : c.sizes) in.push_back(with_payload(s, score -= 0.1f));
    const auto out = rank_and_budget(std::move(in), c.budget_tokens);
    ASSERT_EQ(out.size(), c.kept);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Comparing sizes by index shows that the kept results are the leading ones, not just the
      // right number of them.
      EXPECT_EQ(to_json_string(out[i].record.payload).size(), c.sizes[i]);
    }
  }
}

// NaN compares false with everything, so a plain "greater than" comparator would not be a valid
// sort order. The ranking therefore has to place NaN explicitly.
TEST(RecallBudgetTest, StableSortAndNotANumber) {
  std::vector<RankedMemory> in;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float scores[] = {0.5f, nan, 0.9f, 0.5f, nan, 0.1f};
  for (float s : scores) in.push_back(with_payload(4, s));
  std::vector<EventId> ids;
  // The ids are taken in insertion order so the output can be traced back to its input position
  // even where scores are equal.
  for (const auto& m : in) ids.push_back(m.record.event_id);
  // The unlimited budget keeps the cut out of the way, so only the ordering is tested.
  const auto out = rank_and_budget(in, std::numeric_limits<std::uint64_t>::max());
  ASSERT_EQ(out.size(), 6u);
  // Descending; equal scores in insertion order; NaN last, in insertion order.
  const std::size_t order[] = {2, 0, 3, 5, 1, 4};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i].record.event_id, ids[order[i]]) << i;
}

// ---------------------------------------------------------------------------
// Phases, over a scripted source

class ScriptedSource final : public RecallSource {
 public:
  // Kept in insertion order; the scans walk it backwards so that they return the newest record
  // first.
  std::vector<CausalRecord> records;  // oldest first
  std::vector<SearchResult> hits;
  // The logical part of 1000 lies above the counter that add() gives out, so added records are in
  // the past, while a stamp of {kNowMs, 1001} is in the future without changing the millisecond.
  HybridTimestamp clock{kNowMs, 1000};
  // Ids listed here fail current_at or retention_active. With both sets empty, every record
  // passes.
  std::set<EventId> not_current, not_active;
  // Logs the vector search and the two scans in order. get, now and the two filters are not
  // logged, so tests can compare phases without depending on lookups.
  std::vector<std::string> calls;
  // Holds the cap of the latest scan only; a second scan overwrites the first.
  std::uint64_t last_cap = 0;

  // The returned reference points into the vector, and the next add may reallocate it. Callers
  // therefore copy the event id in the same statement.
  const CausalRecord& add(const std::string& text, std::vector<std::string> tags = {},
                          std::optional<double> hint = std::nullopt) {
    CausalRecord r = make_record("acme", note(text));
    // All records share one millisecond, so recency is equal for all of them; the index as logical
    // counter still makes later additions newer.
    r.timestamp = r.write_ts = HybridTimestamp{kNowMs, static_cast<std::uint16_t>(records.size())};
    r.commit_ts = r.timestamp;
    r.tags = std::move(tags);
    r.importance_hint = hint;
    records.push_back(std::move(r));
    return records.back();
  }

  std::vector<float> query_vector(std::string_view) override { return {1.0f}; }
  // The query vector is ignored and the scripted hits come back as they stand, cut to k. With k of
  // 0 the search is still logged but yields nothing.
  std::vector<SearchResult> vector_hits(const TenantId&, std::span<const float>,
                                        std::uint64_t k) override {
    calls.push_back("vector");
    std::vector<SearchResult> out = hits;
    if (out.size() > k) out.resize(k);
    return out;
  }
  HybridTimestamp now() override { return clock; }
  // An unknown id gives nullopt, which lets a test script a hit that has no record behind it.
  std::optional<CausalRecord> get(const EventId& id) override {
    for (const auto& r : records)
      if (r.event_id == id) return r;
    return std::nullopt;
  }
  // The cap bounds the matches returned, not the records examined.
  std::vector<CausalRecord> scan_tags_any(const TenantId&, const std::vector<std::string>& tags,
                                          std::uint64_t cap) override {
    calls.push_back("tags");
    last_cap = cap;
    std::vector<CausalRecord> out;
    for (auto it = records.rbegin(); it != records.rend() && out.size() < cap; ++it) {
      for (const auto& t : it->tags) {
        if (std::find(tags.begin(), tags.end(), t) != tags.end()) {
          out.push_back(*it);
          // Without the break, a record carrying two of the wanted tags would be returned twice.
          break;
        }
      }
    }
    return out;
  }
  std::vector<CausalRecord> scan(const TenantId&, std::uint64_t cap) override {
    calls.push_back("scan");
    last_cap = cap;
    std::vector<CausalRecord> out;
    for (auto it = records.rbegin(); it != records.rend() && out.size() < cap; ++it)
      out.push_back(*it);
    return out;
  }
  // The time and the flag are ignored, so the phase tests check that the filter is consulted, not
  // how currency is decided. The engine tests cover that.
  bool current_at(const CausalRecord& r, HybridTimestamp, bool) override {
    return !not_current.count(r.event_id);
  }
  bool retention_active(const CausalRecord& r, const TenantId&) override {
    return !not_active.count(r.event_id);
  }
};

// Four records, oldest first: two meant as vector hits, one with a hint of 0.97 and one reachable
// only by completion. The query "alpha" matches the text of vec1 and lex but not of vec2 or pin.
struct PhaseFixture {
  ScriptedSource src;
  EventId vec1, vec2, pin, lex;
  PhaseFixture() {
    vec1 = src.add("alpha one", {"x"}).event_id;
    vec2 = src.add("gamma", {"y"}).event_id;
    pin = src.add("delta", {"y"}, 0.97).event_id;
    lex = src.add("alpha beta", {"x"}).event_id;
  }
  std::map<EventId, std::string> names() const {
    return {{vec1, "vec1"}, {vec2, "vec2"}, {pin, "pin"}, {lex, "lex"}};
  }
};

// Vector search runs first. A non-empty tag filter then leads to a tag scan alone; an empty one
// leads to no scan. With no filter, a pinned scan runs if pins are included, and a lexical scan
// runs if there were no vector hits and the query has terms.
TEST(RecallPhaseTest, Table) {
  using Tags = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    bool hits;
    Tags tags;
    bool include_pinned;
    std::uint64_t top_k;
    const char* query;
    std::vector<std::string> calls;     // after "vector"
    std::vector<std::string> expected;  // ranked names, "*" marks a pinned result
  };
  // In the lexical cases vec1 and lex tie at 0.6 + 0.25 + 0.075 = 0.925. The scan returns the
  // newest first and the sort is stable, so lex comes before vec1. Records without a matching term
  // are still added, at 0.325, which is why vec2 appears. With hits and tag "x", vec1 scores 0.36
  // + 0.2 + 0.075 = 0.635 and lex, which has no similarity, 0.275.
  const Case cases[] = {
      {"vector hits: pinned completion, no lexical", true, std::nullopt, true, 50, "alpha",
       {"scan"}, {"pin*", "vec1", "vec2"}},
      {"no hits: pinned then lexical completion", false, std::nullopt, true, 50, "alpha",
       {"scan", "scan"}, {"pin*", "lex", "vec1", "vec2"}},
      {"tag filter with hits: hits filtered, tag completion by score_record", true,
       Tags{{"x"}}, true, 50, "alpha", {"tags"}, {"vec1", "lex"}},
      {"tag filter without hits: tag completion by score_lexical", false, Tags{{"x"}}, true, 50,
       "alpha", {"tags"}, {"lex", "vec1"}},
      {"empty tag filter: hits unfiltered, no completion", true, Tags{std::vector<std::string>{}},
       true, 50, "alpha", {}, {"vec1", "vec2"}},
      {"pinned off: hint ignored, no pinned scan", false, std::nullopt, false, 50, "alpha",
       {"scan"}, {"lex", "vec1", "pin", "vec2"}},
      {"top_k 0: no hits, lexical runs", true, std::nullopt, true, 0, "alpha", {"scan", "scan"},
       {"pin*", "lex", "vec1", "vec2"}},
      {"no query terms: no lexical completion", false, std::nullopt, true, 50, "to be or",
       {"scan"}, {"pin*"}},
      {"tag filter with pinned record: pinned formula, no pinned scan", false, Tags{{"y"}}, true,
       50, "alpha", {"tags"}, {"pin*", "vec2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseFixture f;
    // The hits can only be filled in once the fixture has created the records, since they refer to
    // ids generated there.
    if (c.hits) f.src.hits = {{f.vec1, 0.9f}, {f.vec2, 0.5f}};
    RecallRequest req;
    req.query = c.query;
    req.tenant_id = TenantId("acme");
    req.top_k = c.top_k;
    req.budget_tokens = 1'000'000;
    req.tag_filter = c.tags;
    req.include_pinned = c.include_pinned;
    // An unusual number, so that finding it in last_cap proves the request's cap reached the scan
    // unchanged.
    req.completion_scan_cap = 77;
    const auto out = run_recall(f.src, req);
    // The vector search is expected in each case, even with top_k 0, so the table lists only what
    // follows it.
    std::vector<std::string> calls = {"vector"};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(f.src.calls, calls);
    // With no scan, last_cap keeps its initial 0 and there is nothing to compare.
    if (!c.calls.empty()) {
      EXPECT_EQ(f.src.last_cap, 77u);
    }
    std::vector<std::string> got;
    auto names = f.names();
    // Looking up an id the map does not know yields an empty name, so an unexpected result shows
    // up as a mismatch below.
    for (const auto& m : out) got.push_back(names[m.record.event_id] + (m.pinned ? "*" : ""));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(RecallPhaseTest, ScoresAndFilter) {
  PhaseFixture f;
  // The first of the two vec1 hits is the one that counts: the breakdown below expects 0.4 x 0.9,
  // not 0.4 x 0.8.
  f.src.hits = {{f.vec1, 0.9f}, {f.vec1, 0.8f}, {f.vec2, 0.5f}};  // a repeated hit counts once
  RecallRequest req;
  req.query = "alpha";
  req.tenant_id = TenantId("acme");
  req.budget_tokens = 1'000'000;
  auto out = run_recall(f.src, req);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].record.event_id, f.vec1);
  EXPECT_EQ(out[1].score_breakdown, (ScoreBreakdown{0.4f * 0.9f, 0.2f, 0.0f, 0.075f, 0.0f}));
  EXPECT_EQ(out[1].score, breakdown_sum(out[1].score_breakdown));
  EXPECT_TRUE(out[0].pinned);
  // The pinned result keeps its computed breakdown.
  EXPECT_EQ(out[0].score_breakdown, (ScoreBreakdown{0.0f, 0.2f, 0.0f, 0.075f, 0.0f}));

  // Results that are not current or not active are left out.
  f.src.calls.clear();
  // One record is blocked in each path: pin would come from the pinned scan and vec2 from the
  // vector hits. Only vec1 is left, so both paths must apply the filter.
  f.src.not_current = {f.pin};
  f.src.not_active = {f.vec2};
  out = run_recall(f.src, req);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].record.event_id, f.vec1);
}

// Hits are looked up and checked against the source's clock. A record has to exist, be committed
// no later than now and not be deleted as of now.
TEST(RecallPhaseTest, VectorPhaseSkipsUncommittedDeletedAndFutureCommits) {
  ScriptedSource src;
  const EventId ok = src.add("a").event_id;
  src.add("b");
  src.records.back().commit_ts = UNCOMMITTED_COMMIT_TS;
  const EventId uncommitted = src.records.back().event_id;
  src.add("c");
  // One logical tick after the clock's 1000, the smallest step that makes the commit lie in the
  // future.
  src.records.back().commit_ts = HybridTimestamp{kNowMs, 1001};
  const EventId future = src.records.back().event_id;
  src.add("d");
  // A deletion stamped exactly now already counts, so the boundary is inclusive.
  src.records.back().deleted_at = src.clock;
  const EventId deleted = src.records.back().event_id;
  src.add("e");
  src.records.back().deleted_at = HybridTimestamp{kNowMs, 1002};  // deleted later than now
  const EventId later = src.records.back().event_id;
  src.hits = {{ok, 0.1f}, {uncommitted, 0.1f}, {future, 0.1f}, {deleted, 0.1f}, {later, 0.1f},
              {EventId::generate_v7(), 0.9f}};
  RecallRequest req;
  req.query = "zz";
  req.tenant_id = TenantId("acme");
  req.include_pinned = false;
  const auto out = run_recall(src, req);
  ASSERT_EQ(out.size(), 2u);
  // Both survivors have equal scores, so they keep the order of the hits.
  EXPECT_EQ(out[0].record.event_id, ok);
  EXPECT_EQ(out[1].record.event_id, later);
}

// ---------------------------------------------------------------------------
// Completion scan cap

TEST(RecallCapTest, VariableForms) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::uint64_t> cap;
  };
  // An optional plus followed by decimal digits is accepted, up to 2^64 - 1; one more overflows
  // and is rejected rather than wrapped. "0" is a real cap and must stay distinct from nullopt,
  // the result for unset and malformed values alike.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"0", 0},
      {"+10", 10},
      {"50000", 50000},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"ten", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"\xff" "1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    std::optional<std::string_view> raw;
    // The view borrows the string held in the case table, which outlives the call.
    if (c.raw) raw = *c.raw;
    EXPECT_EQ(parse_completion_scan_cap(raw), c.cap);
  }
  ::setenv("ORVI_RECALL_COMPLETION_SCAN_CAP", "+7", 1);
  EXPECT_EQ(completion_scan_cap_from_env(), 7u);
  ::setenv("ORVI_RECALL_COMPLETION_SCAN_CAP", "seven", 1);
  EXPECT_EQ(completion_scan_cap_from_env(), std::nullopt);
  ::unsetenv("ORVI_RECALL_COMPLETION_SCAN_CAP");
  // The variable belongs to the whole process, so the test ends with it unset and later tests do
  // not inherit a cap.
  EXPECT_EQ(completion_scan_cap_from_env(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Word helpers and the epistemic item order

TEST(NeuroRecallTest, TokensAndOverlap) {
  // A token needs at least 2 UTF-8 bytes, against 3 for recall_query_terms. So "é" is kept and "a"
  // is not, and the "t" of "don't" is dropped.
  EXPECT_TRUE(tokens("a b c 1 2 ! ?").empty());
  EXPECT_EQ(tokens("é a"), (TokenSet{"é"}));
  EXPECT_EQ(tokens("don't"), (TokenSet{"don"}));
  EXPECT_EQ(tokens("Ünïcode ΣΊΣΥΦΟΣ 42"), (TokenSet{"ünïcode", "σίσυφος", "42"}));
  EXPECT_EQ(tokens("İstanbul"), (TokenSet{"i̇stanbul"}));  // full mapping: i + U+0307
  EXPECT_EQ(tokens("हिन्दी"), (TokenSet{"हिन", "दी"}));  // vowel signs are letters, the virama is not
  // An invalid byte separates words. The literal is split because "b" is a hex digit and would
  // otherwise be read as part of the escape.
  EXPECT_EQ(tokens("bad\xff" "bytes"), (TokenSet{"bad", "bytes"}));

  struct Case {
    const char* cue;
    const char* text;
    float overlap;
  };
  // The overlap is the share of distinct cue tokens that occur in the text as whole tokens: "the
  // cat" finds one of two, so 0.5. "cat" does not match "category", unlike the substring match
  // used on tags. A cue without tokens gives 0.
  const Case cases[] = {
      {"a 1 !", "anything at all", 0.0f},
      {"Cat cat", "cat food", 1.0f},
      {"the cat", "cat food", 0.5f},
      {"cat", "category", 0.0f},
      {"cat", "", 0.0f},
      {"", "cat", 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cue) + " | " + c.text);
    EXPECT_EQ(token_overlap(c.cue, c.text), c.overlap);
  }
}

// The order is score descending, then event id ascending, with NaN scores last. Sorting with a
// comparator that is not a strict weak order is undefined behaviour in C++, so NaN must fit into
// the order too.
TEST(NeuroRecallTest, ItemOrderIsStrictWeakWithNotANumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<EpistemicRecallItem> items;
  const float scores[] = {0.5f, nan, 0.9f, 0.5f, nan, -1.0f, 0.5f};
  for (float s : scores) {
    EpistemicRecallItem it;
    // Random ids have no relation to insertion order, so ties settled by id cannot pass by
    // accident of position.
    it.record.event_id = EventId::random_v4();
    it.score = s;
    items.push_back(std::move(it));
  }
  // Irreflexive and asymmetric on every pair (NaN included).
  for (const auto& a : items) {
    EXPECT_FALSE(epistemic_item_before(a, a));
    for (const auto& b : items) {
      EXPECT_FALSE(epistemic_item_before(a, b) && epistemic_item_before(b, a));
    }
  }
  // The same items in the opposite order must sort to the same sequence, which holds only if ties
  // are fully decided by the id.
  auto reversed = items;
  std::reverse(reversed.begin(), reversed.end());
  sort_epistemic_items(items);
  sort_epistemic_items(reversed);
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].record.event_id, reversed[i].record.event_id);  // insertion order is irrelevant
  }
  EXPECT_EQ(items[0].score, 0.9f);
  // Positions 1 to 3 hold the three items tied at 0.5; the loop compares the pairs (1, 2) and (2,
  // 3).
  for (std::size_t i = 1; i + 1 < 4; ++i) {
    EXPECT_EQ(items[i].score, 0.5f);
    EXPECT_LT(items[i].record.event_id, items[i + 1].record.event_id);
  }
  EXPECT_EQ(items[4].score, -1.0f);
  EXPECT_TRUE(std::isnan(items[5].score) && std::isnan(items[6].score));
  EXPECT_LT(items[5].record.event_id, items[6].record.event_id);
}

// ---------------------------------------------------------------------------
// Recall over the engine

class RecallEngineTest : public EngineTest {
 protected:
  // Fixes the tenant, a top_k of 50 and a budget of 100'000 tokens, which is ample for these short
  // notes, so tests vary only the query, the as-of time and the scan cap.
  std::vector<RankedMemory> recall(const std::string& query,
                                   std::optional<HybridTimestamp> as_of = std::nullopt,
                                   std::optional<std::uint64_t> cap = std::nullopt) {
    return engine->recall(query, TenantId("acme"), 50, 100'000, std::nullopt, true, std::nullopt,
                          as_of, cap);
  }
  static bool has(const std::vector<RankedMemory>& out, const EventId& id) {
    for (const auto& m : out)
      if (m.record.event_id == id) return true;
    return false;
  }
  // A retention-lifecycle record naming `state` for `target`.
  EventId transition(const EventId& target, const std::string& state) {
    EpistemicEnvelope env;
    env.kind = MemoryKind::Decision;
    env.source = std::string(kRetentionLifecycleSource);
    env.subject = "retention";
    env.confidence = 1.0;
    // This link ties the state to its target; the payload names only the state.
    env.relationships.push_back(MemoryRelationship{RelationshipKind::DerivedFrom, target, {}, {}});
    JsonObject payload;
    payload.insert_or_assign("retention_state", JsonValue(state));
    auto id = engine->write_epistemic(TenantId("acme"), MemoryScope::User, JsonValue(payload), env,
                                      "test", {}, std::nullopt);
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value. On failure a default id is returned.
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }
};

TEST_F(RecallEngineTest, LexicalPathRanksByOverlapAndHonoursTheFilter) {
  const EventId plain = write_note("acme", "apple pie recipe");
  const EventId deleted = write_note("acme", "apple crumble");
  const EventId old_claim = write_note("acme", "apple count is 3");
  const EventId suppressed = write_note("acme", "apple tart");
  // The clock has to be read between the two claims: after the old one is written and before its
  // successor, so that the as-of recall below falls in that gap.
  const HybridTimestamp before_new_claim = engine->clock()->now();
  const EventId new_claim = write_note("acme", "apple count is 4");
  const EventId other_tenant = write_note("zeta", "apple juice");
  ASSERT_TRUE(engine->soft_delete(deleted).has_value());
  ASSERT_TRUE(engine->supersede(old_claim, new_claim).has_value());
  transition(suppressed, "suppressed");

  auto out = recall("apple");
  EXPECT_TRUE(has(out, plain));
  EXPECT_TRUE(has(out, new_claim));
  EXPECT_FALSE(has(out, deleted));
  EXPECT_FALSE(has(out, old_claim));
  EXPECT_FALSE(has(out, suppressed));
  EXPECT_FALSE(has(out, other_tenant));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].score_breakdown[0], 0.0f);  // no vector phase: lexical scores
  // The single query term is found, so the overlap is 1 of 1 and the slot holds its full weight.
  EXPECT_EQ(out[0].score_breakdown[4], 0.6f);

  // As of a time before the successor was written, the old claim is current
  // and the successor is hidden; deletion is judged now, not as of.
  out = recall("apple", before_new_claim);
  EXPECT_TRUE(has(out, old_claim));
  EXPECT_FALSE(has(out, new_claim));
  EXPECT_TRUE(has(out, plain));
  EXPECT_FALSE(has(out, deleted));
  const std::uint64_t plain_ms = engine->get(plain)->timestamp.wall_ms;
  // The last instant before the note's millisecond: one millisecond earlier with the highest
  // 16-bit logical counter. The note must not be visible yet.
  out = recall("apple", HybridTimestamp{plain_ms - 1, 65535});
  EXPECT_FALSE(has(out, plain));

  // A later transition back to active makes the memory recallable again.
  transition(suppressed, "active");
  EXPECT_TRUE(has(recall("apple"), suppressed));
}

TEST_F(RecallEngineTest, CapZeroStopsCompletionAndHugeTopKIsSafe) {
  for (int i = 0; i < 5; ++i) write_note("acme", "word " + std::to_string(i));
  EXPECT_EQ(recall("word").size(), 5u);
  // A cap of 0 is a limit, not "use the default": the scan adds nothing, and without vector hits
  // the result is empty.
  EXPECT_TRUE(recall("word", std::nullopt, 0).empty());
  EXPECT_EQ(recall("word", std::nullopt, 2).size(), 2u);
  // A 64-bit top_k is only a bound: nothing is sized by it.
  auto out = engine->recall("word", TenantId("acme"), std::numeric_limits<std::uint64_t>::max(),
                            std::numeric_limits<std::uint64_t>::max(), std::nullopt, true,
                            std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(out.size(), 5u);
  EXPECT_TRUE(engine->recall("word", TenantId("nobody"), 50, 10, std::nullopt, true, std::nullopt,
                             std::nullopt, std::nullopt)
                  .empty());
}

TEST_F(RecallEngineTest, VectorPhaseWithStoredVectorsAndSkills) {
  // Stored vectors: the no-op embedder's zero query scores every entry 0, so
  // the vector phase runs and lexical completion does not.
  auto put = [&](std::vector<float> v, std::vector<std::string> tags, double hint = -1) {
    CausalRecord r = make_record("acme", note("vec"));
    r.embedding = std::move(v);
    r.tags = std::move(tags);
    // The default of -1 means "no hint", so the record's importance_hint stays unset.
    if (hint >= 0) r.importance_hint = hint;
    auto id = engine->write_auto(std::move(r));
    EXPECT_TRUE(id.has_value());
    return *id;
  };
  // The stored vectors differ, but the zero query gives them equal similarity, so only the pin can
  // lift a record to the front.
  const EventId a = put({1, 0, 0}, {"skill"});
  const EventId b = put({0, 1, 0}, {"other"});
  const EventId pinned_skill = put({0, 0, 1}, {"skill"}, 0.99);
  auto out = recall("vec");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].record.event_id, pinned_skill);
  EXPECT_TRUE(out[0].pinned);
  EXPECT_EQ(out[1].score_breakdown[0], 0.0f);

  // Only records tagged "skill" are returned, so b is missing although the plain recall above
  // found it. The pinned skill still ranks first.
  auto skills = engine->recall_skills("vec", TenantId("acme"), 2000, std::nullopt, std::nullopt);
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].record.event_id, pinned_skill);
  EXPECT_EQ(skills[1].record.event_id, a);
  (void)b;
}

TEST_F(RecallEngineTest, PinnedCompletionHonoursTheCapAndSurvivesReopening) {
  // Write order matters here, because the cap counts from the newest record backwards.
  auto pinned_note = [&](const std::string& text, double hint) {
    CausalRecord r = make_record("acme", note(text));
    r.importance_hint = hint;
    auto id = engine->write_auto(std::move(r));
    EXPECT_TRUE(id.has_value());
    return *id;
  };
  const EventId old_pin = pinned_note("old pin", 0.99);
  const EventId gone_pin = pinned_note("deleted pin", 1.0);
  ASSERT_TRUE(engine->soft_delete(gone_pin).has_value());
  for (int i = 0; i < 5; ++i) write_note("acme", "filler " + std::to_string(i));
  // Exactly at the threshold of 0.95, so it is pinned; the 0.94 written last is just below it and
  // must not appear.
  const EventId new_pin = pinned_note("new pin", 0.95);
  write_note("zeta", "other");
  pinned_note("not pinned", 0.94);

  auto pinned_ids = [&](std::optional<std::uint64_t> cap) {
    // "zz" has no query term: only pinned completion adds records.
    std::vector<EventId> out;
    for (const auto& m : recall("zz", std::nullopt, cap)) {
      EXPECT_TRUE(m.pinned);
      out.push_back(m.record.event_id);
    }
    return out;
  };
  // The higher hint ranks first.
  EXPECT_EQ(pinned_ids(std::nullopt), (std::vector<EventId>{old_pin, new_pin}));
  // Only the newest `cap` visible records are looked at.
  EXPECT_EQ(pinned_ids(3), std::vector<EventId>{new_pin});
  // Counting back through the visible records of this tenant: the 0.94 note is 1, new_pin 2, the
  // five fillers 3 to 7 and old_pin 8. A cap of 7 stops just short of old_pin and 8 reaches it.
  // The deleted pin and the other tenant's note use up none of the cap.
  EXPECT_EQ(pinned_ids(7), std::vector<EventId>{new_pin});
  EXPECT_EQ(pinned_ids(8), (std::vector<EventId>{old_pin, new_pin}));
  EXPECT_TRUE(pinned_ids(0).empty());

  ASSERT_TRUE(engine->drain().has_value());
  reopen();  // pins now come from the table files
  // The same pins, order and cap behaviour are expected after reopening, so pinning must not
  // depend on state held only in memory.
  EXPECT_EQ(pinned_ids(std::nullopt), (std::vector<EventId>{old_pin, new_pin}));
  EXPECT_EQ(pinned_ids(3), std::vector<EventId>{new_pin});
}

// ---------------------------------------------------------------------------
// The real model

std::optional<std::filesystem::path> model_cache_dir() {
  const char* d = std::getenv("HALVANE_TEST_MODEL_DIR");
  // An empty variable is treated like an unset one.
  if (d == nullptr || *d == '\0') return std::nullopt;
  const std::filesystem::path dir(d);
  // Checks for the ref file of the model, not just the directory, so that a cache without this
  // model leads to a skip instead of a failed load.
  if (!std::filesystem::exists(dir / "models--sentence-transformers--all-MiniLM-L6-v2" / "refs" /
                               "main")) {
    return std::nullopt;
  }
  return dir;
}

TEST_F(RecallEngineTest, RealModelPutsTheSemanticallyClosestMemoryFirst) {
  const auto dir = model_cache_dir();
  if (!dir) HALVANE_SKIP_WITHOUT_MODEL();
  BertEmbedderOptions o;
  HubOptions hub;
  hub.cache_dir = *dir;
  // Keeps the test off the network: the model has to come from the local cache.
  hub.offline = true;
  o.hub = hub;
  auto model = BertEmbedder::create(o);
  ASSERT_TRUE(model.has_value()) << model.error().message();
  // The model is installed before the corpus is written, because the records are given no vector
  // of their own here.
  engine->install_embedder(*model);

  auto text = [](const std::string& t) {
    JsonObject o;
    o.insert_or_assign("text", JsonValue(t));
    return JsonValue(std::move(o));
  };
  const std::vector<std::string> corpus = {
      "The quarterly budget review is scheduled for Thursday afternoon.",
      "My cat likes to sleep on the warm windowsill in the sun.",
      "To bake sourdough bread, let the dough rise overnight before shaping it.",
      "The database migration failed because the disk ran out of space.",
      "We hiked up the mountain trail and camped beside a quiet lake.",
  };
  std::vector<EventId> ids;
  for (const auto& t : corpus) {
    auto id = engine->write_auto(make_record("acme", text(t)));
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
  }
  struct Case {
    const char* query;
    std::size_t expected;
  };
  // The expected number is an index into the corpus. The last two queries share no content word
  // with their target ("kitten nap" against "cat ... sleep"), so word overlap alone would not
  // single it out.
  const Case cases[] = {
      {"How do I make a loaf of homemade bread?", 2},
      {"Why did the storage upgrade crash?", 3},
      {"Where does the kitten nap?", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto out = recall(c.query);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].record.event_id, ids[c.expected]);
    // A positive similarity slot shows that the winner was scored through the vector phase and not
    // by lexical completion, which leaves that slot at 0.
    EXPECT_GT(out[0].score_breakdown[0], 0.0f);
  }
}

}  // namespace
}  // namespace halvane
