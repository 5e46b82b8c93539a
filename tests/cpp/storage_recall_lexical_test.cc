// The fast lexical path of recall gives exactly what the plain one gives:
// the ASCII shortcut of the lower-caser against the general case mapper,
// the lexical scorer against a reference built from the record's JSON text,
// the budget with measured payload lengths against the plain budget step,
// and recall over borrowed table records against recall over owned copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <unordered_set>

#include "core/json.h"
#include "engine/recall_text.h"
#include "engine/recall.h"
#include "retention/recall_feedback.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;

std::string lower_full(std::string_view s) {
  std::string out;
  append_unicode_lowercase_full(out, s);
  return out;
}

std::string bits(float f) {
  std::uint32_t u = 0;
  std::memcpy(&u, &f, sizeof u);
  return std::to_string(u);
}

void expect_same_breakdown(const ScoreBreakdown& got, const ScoreBreakdown& want,
                           const std::string& what) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(bits(got[i]), bits(want[i])) << what << " slot " << i;
  }
}

// ---------------------------------------------------------------------------
// Lower-casing

TEST(RecallLowercaseTest, AsciiShortcutMatchesTheGeneralMapper) {
  std::vector<std::string> texts;
  for (int c = 0; c < 0x80; ++c) texts.emplace_back(1, static_cast<char>(c));
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> ascii(0, 0x7F), len(0, 40);
  for (int i = 0; i < 500; ++i) {
    std::string s(static_cast<std::size_t>(len(rng)), ' ');
    for (char& ch : s) ch = static_cast<char>(ascii(rng));
    texts.push_back(std::move(s));
  }
  const char* beyond_ascii[] = {
      "ÀÉÎÕÜ Straße",                // Latin-1 letters
      "ΟΔΥΣΣΕΥΣ ΣΑΣ Σ",              // final sigma: word-final capital sigma lowers to ς
      "İstanbul DİYARBAKIR",         // dotted capital I: i followed by a combining dot
      "ẞ Ǆ ǅ ǈ",                     // capital sharp s, digraphs
      "ПРИВЕТ Мир",                  // Cyrillic
      "ABC 漢字 DEF 😀 GHI",         // letters without case, four-byte characters
      "Ⅻ ⓐⒶ",                       // numerals and circled letters
      "{\"Note\":\"ÉTÉ\"} TAG",      // JSON text then a tag
      "\xFF" "ABC\xC3",              // ill-formed bytes around ASCII
      "abc\xC3\xA9\xE2\x82",         // a truncated sequence at the end
  };
  for (const char* s : beyond_ascii) texts.emplace_back(s);
  // Long texts take the shortcut's whole loop; one byte beyond ASCII at the
  // very end sends the text to the general mapper.
  texts.push_back(std::string(1000, 'Q') + "Z");
  texts.push_back(std::string(1000, 'Q') + "É");

  for (const std::string& t : texts) {
    const std::string want = lower_full(t);
    EXPECT_EQ(unicode_lowercase(t), want) << t;
    // Appending leaves what is already there alone and maps only the new text
    // (a final sigma is judged within the appended text).
    std::string out = "ΑΣ";
    append_unicode_lowercase(out, t);
    EXPECT_EQ(out, "ΑΣ" + want) << t;
  }
  EXPECT_EQ(unicode_lowercase("ΣΑΣ"), "σας");
  EXPECT_EQ(unicode_lowercase("HeLLo-World_42"), "hello-world_42");
}

// ---------------------------------------------------------------------------
// Substring search

TEST(RecallTextContainsTest, AgreesWithFindAcrossBlockBoundaries) {
  // Texts of every length around the 16-byte blocks, needles placed at every
  // position, near misses (first and last bytes right, middle wrong) and
  // needles longer than the text.
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string text(n, 'a');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7) % 5);
    for (std::size_t m = 1; m <= 20; ++m) {
      for (std::size_t pos = 0; pos + m <= n; ++pos) {
        const std::string needle = text.substr(pos, m);
        EXPECT_TRUE(text_contains(text, needle)) << n << " " << m << " " << pos;
        std::string miss = needle;
        if (m >= 3) {
          miss[m / 2] = 'z';
          EXPECT_EQ(text_contains(text, miss), text.find(miss) != std::string::npos)
              << n << " " << m << " " << pos;
        }
      }
      EXPECT_FALSE(text_contains(text, std::string(m, 'q')));
    }
    EXPECT_EQ(text_contains(text, text + "a"), false);
    EXPECT_TRUE(text_contains(text, ""));
  }
  // Bytes beyond ASCII, as lower-cased UTF-8 holds them.
  EXPECT_TRUE(text_contains("{\"note\":\"un été à paris, très chaud\"}", "été"));
  EXPECT_FALSE(text_contains("{\"note\":\"un ete a paris, tres chaud\"}", "été"));
}

// ---------------------------------------------------------------------------
// The lexical scorer

// The text of the lexical overlap built the plain way: the payload's compact
// JSON lower-cased, then " " and each tag lower-cased.
float reference_overlap(const CausalRecord& r, const std::vector<std::string>& terms) {
  if (terms.empty()) return 0.0f;
  std::string text = lower_full(to_json_string(r.payload));
  for (const std::string& tag : r.tags) text += " " + lower_full(tag);
  std::size_t hits = 0;
  for (const std::string& t : terms) hits += text.find(t) != std::string::npos;
  return static_cast<float>(hits) / static_cast<float>(terms.size());
}

TEST(RecallLexicalScoreTest, MatchesTheReferenceText) {
  constexpr std::uint64_t kNowMs = 1'700'000'000'000;
  JsonObject nested;
  nested.insert_or_assign("Title", JsonValue(std::string("ÉTÉ à PARIS")));
  nested.insert_or_assign("count", JsonValue(std::uint64_t{42}));
  nested.insert_or_assign("ratio", JsonValue(0.125));
  nested.insert_or_assign("quote", JsonValue(std::string("say \"Hi\"\\ \x01 done")));
  JsonObject outer;
  outer.insert_or_assign("Inner", JsonValue(std::move(nested)));
  outer.insert_or_assign("list", JsonValue(std::vector<JsonValue>{
                                     JsonValue(std::string("ΟΔΥΣΣΕΥΣ")), JsonValue(true),
                                     JsonValue(nullptr)}));

  struct Case {
    const char* name;
    JsonValue payload;
    std::vector<std::string> tags;
    double importance;
  };
  const Case cases[] = {
      {"ascii note", note("Apple PIE recipe"), {"Kitchen", "Dessert"}, 0.5},
      {"nested unicode payload", JsonValue(outer), {"Changelog", "ΣΑΣ"}, 0.9},
      {"no tags, unicode note", note("İstanbul ẞ ПРИВЕТ"), {}, 0.0},
      {"empty object", JsonValue(JsonObject{}), {"X"}, 2.0},
  };
  const char* queries[] = {
      "apple pie", "kitchen dessert recipe", "été paris 42", "quote inner title count",
      "οδυσσευς σας", "changelog log", "istanbul привет", "nothing matches here",
      "true null 125", "ÉTÉ ΣΑΣ Changelog",
  };
  for (const Case& c : cases) {
    CausalRecord r = make_record("acme", c.payload);
    r.tags = c.tags;
    r.importance = c.importance;
    r.timestamp = r.write_ts = HybridTimestamp{kNowMs - 3'600'000, 0};
    for (const char* q : queries) {
      const std::vector<std::string> terms = recall_query_terms(q);
      const float overlap = reference_overlap(r, terms);
      const ScoreBreakdown want{
          0.0f, kRecallLexicalRecencyWeight * recency_signal(r, kNowMs), 0.0f,
          kRecallImportanceWeight * std::clamp(static_cast<float>(c.importance), 0.0f, 1.0f),
          kRecallLexicalOverlapWeight * std::min(1.0f, overlap)};
      expect_same_breakdown(score_lexical(r, kNowMs, terms), want,
                            std::string(c.name) + " / " + q);
    }
  }
}

// ---------------------------------------------------------------------------
// Lexical completion over a source that owns its records

class OwnedSource final : public RecallSource {
 public:
  std::vector<CausalRecord> records;  // newest first
  std::vector<float> query_vector(std::string_view) override { return {}; }
  std::vector<SearchResult> vector_hits(const TenantId&, std::span<const float>,
                                        std::uint64_t) override {
    return {};
  }
  HybridTimestamp now() override { return HybridTimestamp{1'700'000'000'000, 0}; }
  std::optional<CausalRecord> get(const EventId&) override { return std::nullopt; }
  std::vector<CausalRecord> scan_tags_any(const TenantId&, const std::vector<std::string>&,
                                          std::uint64_t) override {
    return {};
  }
  std::vector<CausalRecord> scan(const TenantId&, std::uint64_t cap) override {
    std::vector<CausalRecord> out = records;
    if (out.size() > cap) out.resize(cap);
    return out;
  }
  bool current_at(const CausalRecord&, HybridTimestamp, bool) override { return true; }
  bool retention_active(const CausalRecord&, const TenantId&) override { return true; }
};

TEST(RecallLexicalScoreTest, BudgetWithMeasuredLengthsMatchesThePlainBudgetStep) {
  OwnedSource src;
  const char* texts[] = {"apple", "APPLE été pie", "pear", "apple ÉTÉ 😀 crumble and custard",
                         "apple", "ΣΑΣ apple tart", "plum", "apple pie with a long text ok"};
  std::uint64_t ms = 1'700'000'000'000;
  for (const char* t : texts) {
    CausalRecord r = make_record("acme", note(t));
    r.timestamp = r.write_ts = r.commit_ts = HybridTimestamp{ms -= 60'000, 0};
    src.records.push_back(std::move(r));
  }
  src.records[2].importance_hint = 0.97;  // pinned: ranks first
  RecallRequest req;
  req.query = "apple pie été";
  req.tenant_id = TenantId("acme");
  req.budget_tokens = std::numeric_limits<std::uint64_t>::max();
  const std::vector<RankedMemory> all = run_recall(src, req);
  ASSERT_EQ(all.size(), src.records.size());
  EXPECT_TRUE(all[0].pinned);
  for (std::uint64_t budget : {0, 1, 5, 10, 12, 20, 40, 1000}) {
    req.budget_tokens = budget;
    const std::vector<RankedMemory> got = run_recall(src, req);
    const std::vector<RankedMemory> want = rank_and_budget(all, budget);
    ASSERT_EQ(got.size(), want.size()) << "budget " << budget;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].record, want[i].record) << "budget " << budget << " #" << i;
      EXPECT_EQ(bits(got[i].score), bits(want[i].score));
    }
  }
}

// ---------------------------------------------------------------------------
// Borrowed table records

// One lexical recall of tenant "acme" without vector hits.
struct RecallCase {
  const char* query;
  std::uint64_t budget;
  bool include_pinned;
  std::optional<HybridTimestamp> as_of;
  std::uint64_t cap;

  RecallRequest request() const {
    RecallRequest req;
    req.query = query;
    req.tenant_id = TenantId("acme");
    req.top_k = 0;
    req.budget_tokens = budget;
    req.include_pinned = include_pinned;
    req.as_of = as_of;
    req.completion_scan_cap = cap;
    return req;
  }
};

// Same records, in the same order, with bit-identical scores.
void expect_same_results(const std::vector<RankedMemory>& got,
                         const std::vector<RankedMemory>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].record, want[i].record) << what << " #" << i;
    EXPECT_EQ(bits(got[i].score), bits(want[i].score)) << what << " #" << i;
    EXPECT_EQ(got[i].pinned, want[i].pinned) << what << " #" << i;
    expect_same_breakdown(got[i].score_breakdown, want[i].score_breakdown, what);
  }
}

// Forwards to the engine's recall source at a fixed now; `owned_scan` makes
// the lexical completion read owned copies through scan() instead of the
// engine's borrowed view.
class FixedNowSource final : public RecallSource {
 public:
  FixedNowSource(StorageEngine& e, HybridTimestamp now, bool owned_scan)
      : inner_(engine_recall_source(e)), now_(now), owned_scan_(owned_scan) {}
  std::vector<float> query_vector(std::string_view q) override { return inner_->query_vector(q); }
  std::vector<SearchResult> vector_hits(const TenantId& t, std::span<const float> q,
                                        std::uint64_t k) override {
    return inner_->vector_hits(t, q, k);
  }
  HybridTimestamp now() override { return now_; }
  std::optional<CausalRecord> get(const EventId& id) override { return inner_->get(id); }
  std::vector<CausalRecord> scan_tags_any(const TenantId& t, const std::vector<std::string>& tags,
                                          std::uint64_t cap) override {
    return inner_->scan_tags_any(t, tags, cap);
  }
  std::vector<CausalRecord> scan(const TenantId& t, std::uint64_t cap) override {
    return inner_->scan(t, cap);
  }
  RecordScan scan_view(const TenantId& t, std::uint64_t cap) override {
    return owned_scan_ ? RecallSource::scan_view(t, cap) : inner_->scan_view(t, cap);
  }
  LexicalScan lexical_scan(const TenantId& t, std::uint64_t cap,
                           const LexicalScorer& score) override {
    return owned_scan_ ? RecallSource::lexical_scan(t, cap, score)
                       : inner_->lexical_scan(t, cap, score);
  }
  std::unique_ptr<LexicalCandidates> lexical_candidates(const TenantId& t, std::uint64_t cap,
                                                        const LexicalQuery& q) override {
    return owned_scan_ ? RecallSource::lexical_candidates(t, cap, q)
                       : inner_->lexical_candidates(t, cap, q);
  }
  std::vector<CausalRecord> pinned_scan(const TenantId& t, std::uint64_t cap) override {
    return inner_->pinned_scan(t, cap);
  }
  bool current_at(const CausalRecord& r, HybridTimestamp at, bool event_time_test) override {
    return inner_->current_at(r, at, event_time_test);
  }
  bool retention_active(const CausalRecord& r, const TenantId& t) override {
    return inner_->retention_active(r, t);
  }

 private:
  std::unique_ptr<RecallSource> inner_;
  HybridTimestamp now_;
  bool owned_scan_;
};

class RecallBorrowedTest : public EngineTest {
 protected:
  // A reader cache that keeps only the reader opened last, so a scan over
  // two table files outlives the cache's reader of the first.
  void SetUp() override {
    options.reader_cache_bytes = 1;
    open();
  }

  EventId write(const std::string& tenant, const std::string& text,
                std::vector<std::string> tags = {}, std::optional<double> hint = std::nullopt) {
    CausalRecord r = make_record(tenant, note(text));
    r.tags = std::move(tags);
    r.importance_hint = hint;
    auto id = engine->write_auto(std::move(r));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }

  // Records in two table files and the active memtable, with a deletion and
  // a supersession marked over table copies, a pinned record and another
  // tenant.
  void fill() {
    ids.push_back(write("acme", "apple pie recipe", {"Kitchen"}));
    ids.push_back(write("acme", "APPLE crumble", {"Dessert"}));
    ids.push_back(write("zeta", "apple juice"));
    ids.push_back(write("acme", "pear tart été"));
    engine->rotate_memtable(true);
    ids.push_back(write("acme", "apple count is 3"));
    ids.push_back(write("acme", "pinned apple rule", {}, 0.97));
    ids.push_back(write("acme", "ΣΑΣ plum apple"));
    engine->rotate_memtable(true);
    ids.push_back(write("acme", "apple count is 4", {"Changelog"}));
    ids.push_back(write("acme", "banana bread"));
    ids.push_back(write("acme", "apple strudel Été"));
    ASSERT_TRUE(engine->soft_delete(ids[1]).has_value());        // a table record
    ASSERT_TRUE(engine->supersede(ids[4], ids[7]).has_value());  // a table record
    ASSERT_GE(engine->manifest().l0().size() + engine->manifest().l1().size(), 2u);
  }

  std::vector<EventId> ids;
};

TEST_F(RecallBorrowedTest, BorrowedRecordsOutliveTheReaderCache) {
  fill();
  const std::vector<CausalRecord> copies =
      engine->scan("acme", std::nullopt, std::nullopt, 1000);
  RecordScan view = scan_records(*engine, "acme", std::nullopt, std::nullopt, 1000);
  for (const EventId& id : ids) (void)engine->sstable_get(id);  // churns the cache
  EXPECT_EQ(engine->reader_cache_entries(), 1u);
  ASSERT_EQ(view.records.size(), copies.size());
  std::size_t borrowed = 0;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_EQ(*view.records[i], copies[i]) << i;
    borrowed += view.owned_copy(view.records[i]) == nullptr;
  }
  EXPECT_GT(borrowed, 0u);  // some records came from the table files
  EXPECT_LT(borrowed, copies.size());
  EXPECT_EQ(std::move(view).materialize(), copies);
  for (std::size_t cap : {0, 1, 3}) {
    EXPECT_EQ(scan_records(*engine, "acme", std::nullopt, std::nullopt, cap).records.size(),
              std::min(cap, copies.size()));
  }
}

TEST_F(RecallBorrowedTest, RecallOverBorrowedRecordsIsBitIdentical) {
  fill();
  const HybridTimestamp now = engine->clock()->now();
  const HybridTimestamp before_strudel = engine->get(ids[9])->timestamp;
  const RecallCase cases[] = {
      {"apple", 100'000, true, std::nullopt, 50'000},
      {"apple été changelog", 100'000, true, std::nullopt, 50'000},
      {"apple", 5, true, std::nullopt, 50'000},
      {"apple pie", 100'000, false, std::nullopt, 50'000},
      {"σας ete strudel", 100'000, true, before_strudel, 50'000},
      {"apple", 100'000, true, std::nullopt, 4},
  };
  for (const RecallCase& c : cases) {
    const RecallRequest req = c.request();
    FixedNowSource borrowed(*engine, now, false), owned(*engine, now, true);
    const std::vector<RankedMemory> got = run_recall(borrowed, req);
    const std::vector<RankedMemory> want = run_recall(owned, req);
    EXPECT_FALSE(got.empty()) << c.query;
    expect_same_results(got, want, c.query);
  }
  // Deleted, superseded and other tenants' records stay out of the borrowed
  // path as well.
  FixedNowSource borrowed(*engine, now, false);
  RecallRequest req;
  req.query = "apple";
  req.tenant_id = TenantId("acme");
  req.top_k = 0;
  for (const RankedMemory& m : run_recall(borrowed, req)) {
    EXPECT_NE(m.record.event_id, ids[1]);
    EXPECT_NE(m.record.event_id, ids[2]);
    EXPECT_NE(m.record.event_id, ids[4]);
  }
}

// ---------------------------------------------------------------------------
// Against a straightforward recall

// The lexical path of recall written out plainly over the engine's copying
// scan: pinned completion, then every other scanned record scored with the
// reference text, the visibility and retention filter, the stable sort and
// the budget.
std::vector<RankedMemory> reference_recall(StorageEngine& e, const RecallRequest& req,
                                           HybridTimestamp now) {
  const std::vector<std::string> terms = recall_query_terms(req.query);
  const std::vector<CausalRecord> scanned =
      e.scan(req.tenant_id.view(), std::nullopt, std::nullopt, req.completion_scan_cap);
  std::vector<RankedMemory> all;
  std::unordered_set<EventId> seen;
  if (req.include_pinned) {
    for (const CausalRecord& r : scanned) {
      if (!is_pinned_hint(r) || !seen.insert(r.event_id).second) continue;
      RankedMemory m;
      m.record = r;
      m.score_breakdown = score_record(r, now.wall_ms, terms, 0.0f);
      m.score = pinned_score(*r.importance_hint);
      m.pinned = true;
      all.push_back(std::move(m));
    }
  }
  if (!terms.empty()) {
    for (const CausalRecord& r : scanned) {
      if (!seen.insert(r.event_id).second) continue;
      RankedMemory m;
      m.record = r;
      const float importance = std::clamp(static_cast<float>(r.importance), 0.0f, 1.0f);
      m.score_breakdown = {0.0f, 0.25f * recency_signal(r, now.wall_ms), 0.0f,
                           0.15f * importance, 0.6f * std::min(1.0f, reference_overlap(r, terms))};
      apply_pinned_rule(m, req.include_pinned);
      all.push_back(std::move(m));
    }
  }
  std::vector<RankedMemory> kept;
  for (RankedMemory& m : all) {
    if (!e.tv_visible(m.record, req.as_of.value_or(now), req.as_of.has_value())) continue;
    auto state = e.retention_state(m.record.event_id, req.tenant_id.view());
    if (!state || *state != RetentionState::Active) continue;
    kept.push_back(std::move(m));
  }
  return rank_and_budget(std::move(kept), req.budget_tokens);
}

TEST_F(RecallBorrowedTest, LexicalRecallMatchesAStraightforwardReference) {
  fill();
  // Marks over memtable records as well: a deletion, a supersession, and a
  // record written after the as_of time below.
  const EventId late_pear = write("acme", "pear compote late", {"Kitchen"});
  const EventId fig = write("acme", "fig apple jam");
  const EventId fig2 = write("acme", "fig apple jam, corrected");
  ASSERT_TRUE(engine->soft_delete(late_pear).has_value());
  ASSERT_TRUE(engine->supersede(fig, fig2).has_value());
  const HybridTimestamp as_of = engine->get(fig2)->timestamp;
  write("acme", "pear sorbet after the as_of time");
  const HybridTimestamp now = engine->clock()->now();

  const RecallCase cases[] = {
      {"apple", 100'000, true, std::nullopt, 50'000},
      {"pear kitchen", 100'000, true, std::nullopt, 50'000},   // a term found only in a tag
      {"apple été changelog", 100'000, false, std::nullopt, 50'000},
      {"pear jam", 100'000, true, as_of, 50'000},
      {"apple", 8, true, std::nullopt, 50'000},                 // the budget ends the list
      {"apple pear", 100'000, true, std::nullopt, 3},           // the cap cuts the scan
      {"apple", 100'000, true, std::nullopt, 0},
      {"zzz nothing matches", 100'000, true, std::nullopt, 50'000},
  };
  for (const RecallCase& c : cases) {
    const RecallRequest req = c.request();
    const std::vector<RankedMemory> want = reference_recall(*engine, req, now);
    // The second run reads the texts the first one prepared.
    for (int run = 0; run < 2; ++run) {
      FixedNowSource fast(*engine, now, false);
      const std::vector<RankedMemory> got = run_recall(fast, req);
      expect_same_results(got, want, std::string(c.query) + " run " + std::to_string(run));
    }
  }
  EXPECT_TRUE(engine->search_arenas().ready("acme"));
}

// ---------------------------------------------------------------------------
// Search arenas kept up to date

class SearchArenaTest : public RecallBorrowedTest {
 protected:
  // Lexical recall through the engine's arena against the reference, for a
  // few requests at the current clock time.
  void expect_matches_reference(const std::string& what) {
    const HybridTimestamp now = engine->clock()->now();
    const RecallCase cases[] = {
        {"apple", 100'000, true, std::nullopt, 50'000},
        {"pear kitchen fig", 100'000, false, std::nullopt, 50'000},
        {"apple", 12, true, std::nullopt, 50'000},
        {"apple plum", 100'000, true, std::nullopt, 5},
    };
    for (const RecallCase& c : cases) {
      const RecallRequest req = c.request();
      FixedNowSource fast(*engine, now, false);
      expect_same_results(run_recall(fast, req), reference_recall(*engine, req, now),
                          what + " / " + c.query);
    }
  }

  CausalRecord imported(const std::string& text, HybridTimestamp ts) {
    CausalRecord r = make_record("acme", note(text));
    r.timestamp = r.write_ts = r.commit_ts = ts;
    return r;
  }
};

TEST_F(SearchArenaTest, FollowsEveryKindOfChangeAfterItIsBuilt) {
  fill();
  expect_matches_reference("built");
  ASSERT_TRUE(engine->search_arenas().ready("acme"));
  const std::size_t entries = engine->search_arenas().usage().entries;

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  EventId pending_id, memtable_apple;
  TxnId open_txn{};
  const Step steps[] = {
      {"writes", [&] {
         memtable_apple = write("acme", "apple fig jam", {"Kitchen"});
         write("acme", "pinned pear rule", {}, 0.99);
         write("zeta", "apple for another tenant");
       }},
      {"soft delete in memory and in a table",
       [&] {
         ASSERT_TRUE(engine->soft_delete(memtable_apple).has_value());
         ASSERT_TRUE(engine->soft_delete(ids[0]).has_value());
       }},
      {"supersession", [&] { ASSERT_TRUE(engine->supersede(ids[9], ids[7]).has_value()); }},
      {"importance feedback in memory and in a table",
       [&] {
         EXPECT_EQ(apply_recall_feedback(*engine, TenantId("acme"), {ids[8], ids[3]}, {ids[6]}),
                   3u);
       }},
      {"uncommitted write",
       [&] {
         open_txn = engine->begin_txn();
         CausalRecord r = make_record("acme", note("apple pending in a transaction"));
         auto id = engine->write(open_txn, std::move(r));
         ASSERT_TRUE(id.has_value());
         pending_id = *id;
       }},
      {"commit", [&] { ASSERT_TRUE(engine->commit_txn(open_txn).has_value()); }},
      {"abort",
       [&] {
         const TxnId txn = engine->begin_txn();
         ASSERT_TRUE(engine->write(txn, make_record("acme", note("apple aborted"))).has_value());
         engine->abort_txn(txn);
       }},
      {"flush", [&] { engine->rotate_memtable(true); }},
      {"delete after the flush", [&] { ASSERT_TRUE(engine->soft_delete(pending_id).has_value()); }},
      {"import of older records",
       [&] {
         const HybridTimestamp old = engine->get(ids[0])->timestamp;
         ASSERT_TRUE(engine->import_records({imported("apple imported long ago",
                                                       HybridTimestamp{old.wall_ms - 5000, 3})}));
       }},
  };
  for (const Step& step : steps) {
    step.change();
    expect_matches_reference(step.what);
    EXPECT_TRUE(engine->search_arenas().ready("acme")) << step.what;
  }
  EXPECT_GT(engine->search_arenas().usage().entries, entries);
}

TEST_F(SearchArenaTest, EqualEventTimesLeaveItToTheScan) {
  fill();
  expect_matches_reference("built");
  // Two imported records at one event time: the scan orders them by where
  // their copies lie, so the arena steps aside.
  const HybridTimestamp t = engine->get(ids[5])->timestamp;
  const HybridTimestamp tied{t.wall_ms - 1, 7};
  ASSERT_TRUE(engine->import_records({imported("apple twin one", tied), imported("apple twin two", tied)}));
  expect_matches_reference("tied");
  EXPECT_FALSE(engine->search_arenas().ready("acme"));
  engine->rotate_memtable(true);
  expect_matches_reference("tied, flushed");
}

TEST_F(SearchArenaTest, WritersAndMarksDuringBuildsAndQueriesLoseNothing) {
  fill();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<std::vector<EventId>> written(4);
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        CausalRecord r = make_record("acme", note("apple writer " + std::to_string(w) + " n" +
                                                 std::to_string(i)));
        r.importance = 0.1 * (i % 10);
        auto id = engine->write_auto(std::move(r));
        ASSERT_TRUE(id.has_value());
        written[w].push_back(*id);
        if (i % 7 == 3) {
          ASSERT_TRUE(engine->soft_delete(written[w][i / 2]).has_value());
        }
        if (i % 11 == 5) {
          (void)apply_recall_feedback(*engine, TenantId("acme"), {written[w][i - 1]}, {});
        }
        if (w == 0 && i % 100 == 99) engine->rotate_memtable(true);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        (void)engine->recall("apple writer", TenantId("acme"), 0, 4000, std::nullopt, true,
                             std::nullopt, std::nullopt, std::nullopt);
        // A rebuild now and then, as an import would cause.
        engine->search_arenas().invalidate(TenantId("acme"));
      }
    });
  }
  for (int w = 0; w < 4; ++w) threads[w].join();
  stop = true;
  for (std::size_t t = 4; t < threads.size(); ++t) threads[t].join();
  expect_matches_reference("after the writers");
  EXPECT_TRUE(engine->search_arenas().ready("acme"));
  // Every live record has its entry (deleted ones may have left at a rebuild).
  const SearchArenas::Usage u = engine->search_arenas().usage();
  EXPECT_GE(u.entries, engine->scan("acme", std::nullopt, std::nullopt, SIZE_MAX).size());
  EXPECT_GT(u.bytes, 0u);
}

// ---------------------------------------------------------------------------
// The search cache: tenants' state kept within a bound

TEST(SearchCacheTest, ReleasesTheLeastRecentlyUsedOutsideTheServingTenant) {
  using Kind = SearchCache::Kind;
  struct Entry {
    const char* key;
    const char* tenant;
    std::uint64_t bytes;
    Kind kind = Kind::Arena;
  };
  struct Case {
    const char* what;
    std::uint64_t bound;
    std::vector<Entry> entries;  // added in this order
    std::vector<std::size_t> touched;
    std::optional<std::pair<std::size_t, std::uint64_t>> resized;
    std::optional<std::size_t> removed;
    const char* serving;
    std::vector<std::string> victims;
    std::uint64_t bytes_after;
    // Set: the read of `serving` has ended, keeping the entry of this key.
    const char* kept_after_read = nullptr;
  };
  const Case cases[] = {
      {"within the bound", 100, {{"a", "x", 40}, {"b", "y", 60}}, {}, {}, {}, "y", {}, 100},
      {"oldest first", 100, {{"a", "x", 40}, {"b", "y", 40}, {"c", "z", 40}}, {}, {}, {}, "z",
       {"a"}, 80},
      {"a use makes it the newest", 100, {{"a", "x", 40}, {"b", "y", 40}, {"c", "z", 40}}, {0},
       {}, {}, "z", {"b"}, 80},
      {"the serving tenant keeps what it has, over the bound too", 10,
       {{"a", "x", 40}, {"b", "y", 40}, {"c", "x", 5}}, {}, {}, {}, "x", {"b"}, 45},
      {"after its read, only its arenas and the records kept", 5,
       {{"a", "x", 40, Kind::TableRecords},
        {"b", "y", 20},
        {"c", "x", 30},
        {"d", "x", 10, Kind::TableRecords},
        {"e", "x", 5, Kind::TableRecords}},
       {}, {}, {}, "x", {"a", "b", "e"}, 40, "d"},
      {"growth counts", 100, {{"a", "x", 40}, {"b", "y", 40}}, {}, std::pair{0ul, 90ul}, {}, "y",
       {"a"}, 40},
      {"removed entries count no more", 50, {{"a", "x", 40}, {"b", "y", 40}}, {}, {}, 0, "y", {},
       40},
      {"down to the bound, no further", 100,
       {{"a", "w", 30}, {"b", "x", 30}, {"c", "y", 30}, {"d", "z", 30}}, {}, {}, {}, "z", {"a"},
       90},
  };
  for (const Case& c : cases) {
    SearchCache cache(c.bound);
    std::vector<std::uint64_t> ids;
    for (const Entry& e : c.entries) {
      ids.push_back(cache.add(e.kind, e.key, e.tenant, e.bytes));
    }
    for (std::size_t i : c.touched) cache.touch(ids[i]);
    if (c.resized) cache.resize(ids[c.resized->first], c.resized->second);
    if (c.removed) cache.remove(ids[*c.removed]);
    std::vector<std::string> victims;
    const std::vector<SearchCache::Victim> handed_out =
        c.kept_after_read ? cache.over_bound_after_read(c.serving, c.kept_after_read)
                          : cache.over_bound(c.serving);
    for (const SearchCache::Victim& v : handed_out) {
      victims.push_back(v.key);
      // A victim is unregistered: its owner's later calls change nothing.
      cache.resize(v.id, 1'000'000);
    }
    EXPECT_EQ(victims, c.victims) << c.what;
    EXPECT_EQ(cache.bytes(), c.bytes_after) << c.what;
    EXPECT_EQ(cache.entries(), c.entries.size() - c.victims.size() - (c.removed ? 1 : 0))
        << c.what;
  }
}

TEST(SearchCacheTest, BoundFromTheEnvironmentValue) {
  const std::uint64_t mib = 1024 * 1024;
  const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> cases[] = {
      {"64", 64 * mib},
      {"0", 0},
      {"17592186044415", 17592186044415ull * mib},  // the largest that fits in bytes
      {"17592186044416", std::nullopt},              // 2^64 bytes
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"-1", std::nullopt},
      {" 5", std::nullopt},
      {"+5", std::nullopt},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(parse_cache_mb(raw), want) << (raw ? *raw : "unset");
  }
}

// A tenant's records in table files keep past the search cache's bound
// while they serve short queries: a query that walks much to return little
// finds them again. A read that returned most of what it walked (a whole
// large tenant's records) leaves only its newest file's records past the
// bound. Every read answers the same either way.
TEST(SearchCacheTest, OnlyShortQueriesKeepATenantsTableRecordsPastTheBound) {
  testing::TempDir tmp;
  EngineOptions options;
  options.search_cache_bytes = 64 * 1024;  // below 300 records' worth
  options.l0_compaction_threshold = 100;
  auto engine = testing::open_test_engine(tmp.path() / "data", options);
  ASSERT_NE(engine, nullptr);
  // Three files of 300 records, then a newest one of 5.
  for (const int count : {300, 300, 300, 5}) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(engine->write_auto(make_record("acme", note("note " + std::to_string(i)))));
    }
    ASSERT_TRUE(engine->drain());
  }
  auto scan = [&](std::size_t limit) {
    std::vector<std::string> out;
    for (const CausalRecord& r : engine->scan("acme", std::nullopt, std::nullopt, limit)) {
      out.push_back(r.to_json());
    }
    return out;
  };
  struct Case {
    std::size_t limit;
    std::size_t entries_kept;  // files whose records the cache keeps after the read
  };
  for (const Case& c : {Case{10, 2}, Case{500, 1}, Case{SIZE_MAX, 1}}) {
    SCOPED_TRACE(c.limit);
    engine.reset();
    engine = testing::open_test_engine(tmp.path() / "data", options);  // nothing cached
    ASSERT_NE(engine, nullptr);
    const std::vector<std::string> first = scan(c.limit);
    EXPECT_EQ(first.size(), std::min<std::size_t>(c.limit, 905));
    EXPECT_EQ(engine->search_cache().entries(), c.entries_kept);
    const std::uint64_t kept = engine->search_cache().bytes();
    // The newest records come from what was kept: nothing is read again.
    const std::vector<std::string> newest = scan(3);
    EXPECT_EQ(newest, std::vector<std::string>(first.begin(), first.begin() + 3));
    EXPECT_EQ(engine->search_cache().entries(), c.entries_kept);
    EXPECT_EQ(engine->search_cache().bytes(), kept);
    EXPECT_EQ(scan(c.limit), first);
  }
}

class TenantCacheTest : public RecallBorrowedTest {
 protected:
  static constexpr int kTenants = 12;

  // A bound below any arena: only the tenant being served keeps its state.
  void SetUp() override {
    options.reader_cache_bytes = 1;
    options.search_cache_bytes = 1;
    open();
  }

  static std::string tenant(int t) { return "t" + std::to_string(t); }

  // Every tenant's records in two table files and the active memtable, with
  // a deletion, a supersession and a pinned record over table copies.
  void fill_tenants() {
    const char* texts[] = {"apple pie", "pear tart", "apple pear jam", "plum cake",
                           "apple strudel", "fig apple"};
    for (int part = 0; part < 3; ++part) {
      for (int t = 0; t < kTenants; ++t) {
        for (int k = 0; k < 2; ++k) {
          const int n = part * 2 + k;
          by_tenant[t].push_back(write(tenant(t), std::string(texts[(n + t) % 6]) + " n" +
                                                      std::to_string(n),
                                       {n % 2 ? "Kitchen" : "Garden"},
                                       n == 1 && t % 3 == 0 ? std::optional(0.97) : std::nullopt));
        }
      }
      if (part < 2) engine->rotate_memtable(true);
    }
    for (int t = 0; t < kTenants; ++t) {
      ASSERT_TRUE(engine->soft_delete(by_tenant[t][0]).has_value());
      ASSERT_TRUE(engine->supersede(by_tenant[t][2], by_tenant[t][4]).has_value());
    }
  }

  RecallRequest request(int t, const char* query) {
    RecallRequest req;
    req.query = query;
    req.tenant_id = TenantId(tenant(t));
    req.top_k = 0;
    req.budget_tokens = 100'000;
    return req;
  }

  // Three rounds of recalls moving across the tenants in different orders,
  // a scan of some tenants before their recall; every result, in order.
  std::vector<std::vector<RankedMemory>> serve_all(HybridTimestamp now, bool bounded) {
    std::vector<std::vector<RankedMemory>> out;
    for (int round = 0; round < 3; ++round) {
      for (int k = 0; k < kTenants; ++k) {
        const int t = (k * 5 + round * 7) % kTenants;
        if (k % 2 == 0) (void)engine->scan(tenant(t), std::nullopt, std::nullopt, 3);
        FixedNowSource fast(*engine, now, false);
        out.push_back(run_recall(fast, request(t, round == 1 ? "pear kitchen" : "apple jam")));
        if (bounded) {
          // Only the tenant served keeps its state.
          EXPECT_LE(engine->search_arenas().usage().arenas, 1u) << "round " << round;
          EXPECT_TRUE(engine->search_arenas().ready(tenant(t)));
          if (k % 2 == 1 && t % 3 != 0) {
            // Neither scanned nor pinned: the arena is all it keeps, and the
            // cache counts exactly the bytes it allocated.
            EXPECT_EQ(engine->search_cache().entries(), 1u);
            EXPECT_EQ(engine->search_cache().bytes(), engine->search_arenas().usage().bytes);
          }
        }
      }
    }
    return out;
  }

  std::map<int, std::vector<EventId>> by_tenant;
};

TEST_F(TenantCacheTest, RecallsUnderATinyBoundMatchAnUnboundedRun) {
  fill_tenants();
  // Both runs read the store as an opening finds it.
  reopen();
  const HybridTimestamp now = engine->clock()->now();
  const std::vector<std::vector<RankedMemory>> bounded = serve_all(now, true);
  const SearchArenas::Usage kept = engine->search_arenas().usage();
  EXPECT_EQ(kept.arenas, 1u);
  // What the cache has registered is what the arenas hold (the one left)
  // plus the tenant records of the scan of the tenant served last, if any.
  EXPECT_GE(engine->search_cache().bytes(), kept.bytes);

  options.search_cache_bytes = std::uint64_t{1} << 40;
  reopen();
  const std::vector<std::vector<RankedMemory>> unbounded = serve_all(now, false);
  EXPECT_EQ(engine->search_arenas().usage().arenas, static_cast<std::size_t>(kTenants));
  ASSERT_EQ(bounded.size(), unbounded.size());
  for (std::size_t i = 0; i < bounded.size(); ++i) {
    EXPECT_FALSE(bounded[i].empty()) << "recall " << i;
    expect_same_results(bounded[i], unbounded[i], "recall " + std::to_string(i));
  }
}

TEST_F(TenantCacheTest, ArenasRebuiltAfterChangesWhileReleasedMatchTheReference) {
  fill_tenants();
  HybridTimestamp now = engine->clock()->now();
  for (int t = 0; t < kTenants; ++t) {
    FixedNowSource fast(*engine, now, false);
    (void)run_recall(fast, request(t, "apple"));
  }
  // Changes to every tenant, all but the last of them released meanwhile.
  for (int t = 0; t < kTenants; ++t) {
    const EventId fresh = write(tenant(t), "apple written while released", {"Kitchen"});
    ASSERT_TRUE(engine->soft_delete(by_tenant[t][5]).has_value());
    ASSERT_TRUE(engine->supersede(by_tenant[t][3], fresh).has_value());
    EXPECT_EQ(apply_recall_feedback(*engine, TenantId(tenant(t)), {by_tenant[t][1]},
                                    {by_tenant[t][4]}),
              2u);
  }
  engine->rotate_memtable(true);
  for (int t = 0; t < kTenants; ++t) write(tenant(t), "pear after the flush");
  now = engine->clock()->now();
  for (int round = 0; round < 2; ++round) {
    for (int t = 0; t < kTenants; ++t) {
      for (const char* query : {"apple", "pear kitchen released"}) {
        const RecallRequest req = request(t, query);
        FixedNowSource fast(*engine, now, false);
        expect_same_results(run_recall(fast, req), reference_recall(*engine, req, now),
                            tenant(t) + " / " + query + " round " + std::to_string(round));
      }
    }
  }
}

TEST_F(TenantCacheTest, WritersAndRecallsAcrossTenantsUnderATinyBoundLoseNothing) {
  fill_tenants();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers, readers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 120; ++i) {
        const int t = (w * 5 + i) % kTenants;
        auto id = engine->write_auto(make_record(tenant(t), note("apple writer " +
                                                                 std::to_string(w) + " n" +
                                                                 std::to_string(i))));
        ASSERT_TRUE(id.has_value());
        if (i % 9 == 4) {
          ASSERT_TRUE(engine->soft_delete(*id).has_value());
        }
        if (w == 0 && i % 60 == 59) engine->rotate_memtable(true);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      for (int k = 0; !stop.load(); ++k) {
        const int t = (k * 7 + r) % kTenants;
        (void)engine->recall("apple writer", TenantId(tenant(t)), 0, 4000, std::nullopt, true,
                             std::nullopt, std::nullopt, std::nullopt);
        if (k % 3 == 0) (void)engine->scan(tenant(t), std::nullopt, std::nullopt, 5);
      }
    });
  }
  for (auto& th : writers) th.join();
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_LE(engine->search_arenas().usage().arenas, 2u);
  const HybridTimestamp now = engine->clock()->now();
  for (int t = 0; t < kTenants; ++t) {
    const RecallRequest req = request(t, "apple writer");
    FixedNowSource fast(*engine, now, false);
    expect_same_results(run_recall(fast, req), reference_recall(*engine, req, now), tenant(t));
  }
}

}  // namespace
}  // namespace halvane
