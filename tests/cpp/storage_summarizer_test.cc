// The summarizer pass: bucket selection (cut-off, protected tags, bucket
// edges, thresholds), the summary record it writes, repeated passes, buckets
// over the causal-parent limit, and a refused summary write.
#include "reports/summarizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;
// The bucket checks below use one day as the bucket width, while loose() leaves bucket_hours at
// its default. They hold only as long as that default is 24 hours.
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kHour = 3'600'000;

// Records are imported rather than written, because an import keeps the dates a test gives them,
// and the cut-off and the bucket both depend on those dates. The tests then run the pass and read
// its summaries back with a scan.
class SummarizerTest : public EngineTest {
 protected:
  // A record of tenant "acme" dated `wall_ms` (timestamp and write time).
  CausalRecord dated(std::uint64_t wall_ms, std::vector<std::string> tags = {},
                     MemoryType type = MemoryType::LongTerm) {
    CausalRecord r = CausalRecord::make_new(TenantId("acme"), MemoryScope::User, type,
                                            testing::note("n"));
    // All three stamps get the same time, so the expected bucket does not depend on which of them
    // the pass reads.
    r.timestamp = r.write_ts = r.last_accessed = HybridTimestamp{wall_ms, 0};
    r.tags = std::move(tags);
    return r;
  }
  // The ASSERT ends only this helper, not the calling test, so after a failed import the test
  // still runs on and may report further failures. Pass a copy when the test needs the records or
  // their ids later.
  void import(std::vector<CausalRecord> records) {
    auto rep = engine->import_records(std::move(records));
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
  }
  // Moves the engine clock to `t` (a future time within the skew guard), so
  // the pass's "now" is exactly `t` (plus one logical tick).
  void anchor_clock(std::uint64_t t) { import({dated(t, {"anchor"})}); }

  // The summaries the passes wrote.
  std::vector<CausalRecord> summaries() {
    auto all = engine->scan("acme", std::nullopt, std::nullopt, 100000);
    // The filter goes by actor and not by the "summary" tag, because one test imports a record of
    // its own with that tag.
    std::erase_if(all, [](const CausalRecord& r) { return r.actor != "orvi-summarizer"; });
    return all;
  }
  // Both the pointer lookup and the number are dereferenced unchecked, so pass only records whose
  // payload holds the pass's "summary" object.
  static std::uint64_t start_of(const CausalRecord& s) {
    return *s.payload.pointer("/summary/bucket_start_ms")->as_u64();
  }

  // With these settings a single old record is enough for a summary: one record fills a bucket's
  // minimum and the minimum for the whole pass is off. The 48 hours must match the cut-off that
  // the selection test works out for itself.
  SummarizationConfig loose() {
    SummarizationConfig c = SummarizationConfig::defaults();
    c.min_records = 1;
    c.min_total_records = 0;
    c.summarize_after_hours = 48;
    return c;
  }
};

TEST_F(SummarizerTest, TooFewRecordsWritesNothing) {
  const std::uint64_t old = engine->clock()->physical_ms() - 10 * kDay;
  std::vector<CausalRecord> rs;
  for (int i = 0; i < 99; ++i) rs.push_back(dated(old + i));
  import(std::move(rs));
  auto rep = summarize(*engine, TenantId("acme"), SummarizationConfig::defaults());
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->tenant_id, "acme");
  // The counts are unsigned, so a sum of 0 means each is 0. That includes buckets_skipped: the
  // pass stops on the total before it judges buckets, since a bucket below its own minimum would
  // be counted as skipped.
  EXPECT_EQ(rep->buckets_processed + rep->buckets_skipped + rep->records_summarized +
                rep->summaries_created,
            0u);
  EXPECT_TRUE(summaries().empty());
}

TEST_F(SummarizerTest, SelectsOldUnprotectedRecordsIntoEpochAlignedBuckets) {
  // Two hours ahead of the real clock, so real time cannot catch up with the anchored clock during
  // the test and the cut-off is known to the millisecond.
  const std::uint64_t t = engine->clock()->physical_ms() + 2 * kHour;
  anchor_clock(t);
  const std::uint64_t cutoff = t - 48 * kHour;
  // Three buckets before the one holding the cut-off, so that buckets k and k-1 lie wholly in the
  // past and never coincide with the bucket of the "one ms older" case. If the cut-off falls in
  // bucket 100, k is 97, and that case lands in 100 or 99.
  const std::uint64_t k = cutoff / kDay - 3;

  struct Case {
    const char* name;
    std::uint64_t wall_ms;
    std::vector<std::string> tags;
    MemoryType type;
    std::optional<std::uint64_t> bucket;  // none: not covered
  };
  // The cut-off itself is excluded, and a bucket includes its first millisecond but not its end.
  // Protection comes from an exact, case-sensitive tag at any position in the list: "Skill" does
  // not protect, and neither does the Artifact type without its tag.
  const std::vector<Case> cases = {
      {"at the cut-off", cutoff, {}, MemoryType::LongTerm, std::nullopt},
      {"one ms older", cutoff - 1, {}, MemoryType::LongTerm, (cutoff - 1) / kDay},
      {"bucket start", k * kDay, {}, MemoryType::LongTerm, k},
      {"one ms before", k * kDay - 1, {}, MemoryType::LongTerm, k - 1},
      {"skill tag", k * kDay + 5, {"x", "skill"}, MemoryType::LongTerm, std::nullopt},
      {"artifact tag", k * kDay + 6, {"artifact"}, MemoryType::Artifact, std::nullopt},
      {"Skill differs", k * kDay + 7, {"Skill"}, MemoryType::LongTerm, k},
      {"artifact type", k * kDay + 8, {}, MemoryType::Artifact, k},
      {"old summary", k * kDay + 9, {"summary"}, MemoryType::Summary, std::nullopt},
  };
  std::vector<CausalRecord> rs;
  std::map<EventId, const Case*> by_id;
  for (const Case& c : cases) {
    rs.push_back(dated(c.wall_ms, c.tags, c.type));
    // The id is read from the stored copy because every call to dated() makes a new record. The
    // pointers stay valid because `cases` is const and never grows.
    by_id[rs.back().event_id] = &c;
  }
  import(rs);

  auto rep = summarize(*engine, TenantId("acme"), loose());
  ASSERT_TRUE(rep.has_value()) << rep.error().message();

  std::map<std::uint64_t, std::set<EventId>> want;
  for (const CausalRecord& r : rs) {
    if (by_id[r.event_id]->bucket) want[*by_id[r.event_id]->bucket].insert(r.event_id);
  }
  std::map<std::uint64_t, std::set<EventId>> got;
  for (const CausalRecord& s : summaries()) {
    const std::uint64_t start = start_of(s);
    EXPECT_EQ(start % kDay, 0u);
    EXPECT_EQ(*s.payload.pointer("/summary/bucket_end_ms")->as_u64(), start + kDay);
    // This assignment keeps one summary per bucket. If a bucket wrongly got two, the later would
    // replace the earlier and the comparison with `want` would fail, as would the count of
    // summaries.
    got[start / kDay] = std::set<EventId>(s.caused_by.begin(), s.caused_by.end());
  }
  EXPECT_EQ(got, want);
  // Repeats the check record by record, because a mismatch between the maps shows only ids, while
  // this names the failing case.
  for (const auto& [id, c] : by_id) {
    bool covered = false;
    for (const auto& [b, ids] : got) covered |= ids.count(id) > 0;
    EXPECT_EQ(covered, c->bucket.has_value()) << c->name;
  }
  EXPECT_EQ(rep->buckets_processed, want.size());
  EXPECT_EQ(rep->summaries_created, want.size());
  // Five cases have a bucket: one just under the cut-off, one in k-1 and three in k, which makes
  // three buckets.
  EXPECT_EQ(rep->records_summarized, 5u);
  EXPECT_EQ(rep->buckets_skipped, 0u);
}

TEST_F(SummarizerTest, MinRecordsIsInclusive) {
  // Dividing and multiplying by kDay rounds down to a bucket start, so small offsets from `base`
  // stay inside one bucket. Ten days back is well past the 48-hour cut-off, even for the bucket
  // two days later.
  const std::uint64_t base = (engine->clock()->physical_ms() / kDay - 10) * kDay;
  std::vector<CausalRecord> rs;
  for (int i = 0; i < 3; ++i) rs.push_back(dated(base + i));              // bucket b: 3
  for (int i = 0; i < 2; ++i) rs.push_back(dated(base + 2 * kDay + i));   // bucket b+2: 2
  import(std::move(rs));
  SummarizationConfig c = loose();
  c.min_records = 3;
  auto rep = summarize(*engine, TenantId("acme"), c);
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->buckets_processed, 1u);
  EXPECT_EQ(rep->buckets_skipped, 1u);
  // Records in a skipped bucket are not counted, so this is 3 and not 5.
  EXPECT_EQ(rep->records_summarized, 3u);
  ASSERT_EQ(summaries().size(), 1u);
  EXPECT_EQ(start_of(summaries()[0]), base);
}

TEST_F(SummarizerTest, SummaryRecordCarriesTagsSamplesAndText) {
  const std::uint64_t base = (engine->clock()->physical_ms() / kDay - 10) * kDay;
  // 15 records: "x" on all, "y" on 10, "z" on 6, "w" on 3, "v" on 2, "u" on
  // 1; every record carries a decision; three have a parent; two a risk.
  std::vector<CausalRecord> rs;
  // Every tag has a different count (15, 10, 6, 3, 2, 1), so the order of dominant tags needs no
  // tie-break. Only five are kept, which drops "u".
  for (int i = 0; i < 15; ++i) {
    std::vector<std::string> tags{"x"};
    if (i < 10) tags.push_back("y");
    if (i < 6) tags.push_back("z");
    if (i < 3) tags.push_back("w");
    if (i < 2) tags.push_back("v");
    if (i < 1) tags.push_back("u");
    CausalRecord r = dated(base + 1000 + static_cast<std::uint64_t>(i), tags);
    r.decision = DecisionLabel::Allow;
    rs.push_back(std::move(r));
  }
  // Records 3, 4 and 5 get parents and so are not causal roots, which leaves 12 roots among the 15
  // records.
  rs[3].caused_by = {rs[0].event_id};
  rs[4].caused_by = {rs[0].event_id};
  rs[5].caused_by = {rs[1].event_id};
  rs[6].risk_score = 0.25;
  rs[7].risk_score = 0.75;
  // A second bucket: no tags, no risk.
  rs.push_back(dated(base + 3 * kDay));
  import(rs);

  SummarizationConfig c = loose();
  c.gc_strategy = SummarizationGcStrategy::TombstoneArchive;
  auto rep = summarize(*engine, TenantId("acme"), c);
  ASSERT_TRUE(rep.has_value()) << rep.error().message();
  ASSERT_EQ(rep->summaries_created, 2u);

  auto ss = summaries();
  ASSERT_EQ(ss.size(), 2u);
  // The two summaries are told apart by bucket start, so the test does not depend on which of them
  // the scan returns first.
  const CausalRecord& s = start_of(ss[0]) == base ? ss[0] : ss[1];
  const CausalRecord& bare = start_of(ss[0]) == base ? ss[1] : ss[0];

  EXPECT_EQ(s.scope, MemoryScope::Workspace);
  EXPECT_EQ(s.actor, "orvi-summarizer");
  EXPECT_EQ(s.importance, 0.8);
  EXPECT_EQ(s.importance_hint, std::optional<double>(0.8));
  EXPECT_EQ(s.tags, (std::vector<std::string>{"summary", "x", "y", "z", "w", "v"}));
  // Bucket order is scan order: newest first.
  std::vector<EventId> newest_first;
  for (int i = 14; i >= 0; --i) newest_first.push_back(rs[static_cast<std::size_t>(i)].event_id);
  EXPECT_EQ(s.caused_by, newest_first);

  const std::string start = std::to_string(base), end = std::to_string(base + kDay);
  // The bucket has 12 roots and 15 decisions, yet the text says 10 of each: both lists stop at ten
  // entries and the text counts the lists, not the bucket.
  EXPECT_EQ(*s.payload.find("text")->as_string(),
            "Summary of 15 events from " + start + " to " + end +
                ". Dominant tags: [x, y, z, w, v]. 10 root events, 10 policy decisions.");
  const JsonValue& sum = *s.payload.find("summary");
  // The mean covers only the records that have a score: (0.25 + 0.75) / 2 = 0.5. Dividing by all
  // 15 would give about 0.07. These values are exact in binary, so plain equality works.
  EXPECT_EQ(*sum.find("avg_risk_score")->as_f64(), 0.5);
  EXPECT_EQ(*sum.find("event_count")->as_u64(), 15u);
  EXPECT_EQ(*sum.find("gc_strategy")->as_string(), "TombstoneArchive");
  ASSERT_EQ(sum.find("key_decisions")->as_array()->size(), 10u);
  EXPECT_EQ(*(*sum.find("key_decisions")->as_array())[0].as_string(), rs[14].event_id.to_string());
  // Roots in bucket order, skipping the three with parents.
  const JsonArray& roots = *sum.find("causal_roots")->as_array();
  ASSERT_EQ(roots.size(), 10u);
  // Newest first, records 14 down to 6 fill indexes 0 to 8. Records 5, 4 and 3 are passed over, so
  // index 9 is record 2, and the limit of ten leaves out records 1 and 0.
  EXPECT_EQ(*roots[8].as_string(), rs[6].event_id.to_string());
  EXPECT_EQ(*roots[9].as_string(), rs[2].event_id.to_string());
  // Pins the exact number of fields, so adding one to the summary object means changing this line
  // too.
  EXPECT_EQ(sum.as_object()->size(), 8u);

  EXPECT_EQ(bare.tags, std::vector<std::string>{"summary"});
  // Without any score the field is present and null, which keeps "no data" distinct from a mean
  // risk of 0.
  EXPECT_TRUE(bare.payload.pointer("/summary/avg_risk_score")->is_null());
  EXPECT_TRUE(bare.payload.pointer("/summary/dominant_tags")->as_array()->empty());
  EXPECT_NE(bare.payload.find("text")->as_string()->find("Dominant tags: []. 1 root events, 0 "
                                                        "policy decisions."),
            std::string::npos);

  // Nothing was deleted or marked, whatever the strategy says.
  for (const CausalRecord& r : rs) {
    auto got = engine->get(r.event_id);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->deleted_at);
    EXPECT_FALSE(got->superseded_by);
  }
}

TEST_F(SummarizerTest, SecondPassSummarizesAgainButNeverSummaries) {
  const std::uint64_t base = (engine->clock()->physical_ms() / kDay - 10) * kDay;
  import({dated(base + 1), dated(base + 2), dated(base + 2 * kDay)});
  auto first = summarize(*engine, TenantId("acme"), loose());
  ASSERT_TRUE(first.has_value());
  auto second = summarize(*engine, TenantId("acme"), loose());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->buckets_processed, 2u);
  EXPECT_EQ(second->buckets_processed, 2u);
  EXPECT_EQ(second->records_summarized, 3u);
  // A pass leaves no mark on the records it covers, so the second one summarises the same three
  // again and adds two more summaries to the first two.
  EXPECT_EQ(summaries().size(), 4u);
}

// A bucket of more records than a record may name as causal parents is
// summarised in consecutive parts: every record it holds is a parent of
// exactly one summary, no summary names more than the limit, and the parts'
// event counts add up to the bucket.
TEST_F(SummarizerTest, BucketOverTheParentLimitIsSummarisedInParts) {
  struct Case {
    std::size_t records;
    std::vector<std::uint64_t> part_sizes;  // in bucket order
  };
  // The number of parts is the record count divided by 64, rounded up, and the sizes differ by at
  // most one with the larger parts first. So 129 records give three parts of 43, not 64, 64 and 1.
  const std::vector<Case> cases = {
      {64, {64}}, {65, {33, 32}}, {128, {64, 64}}, {129, {43, 43, 43}}, {150, {50, 50, 50}}};
  const std::uint64_t today = engine->clock()->physical_ms() / kDay;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(k.records);
    // Each case has its own tenant, because all of them share one engine and a pass or scan must
    // see only its own case's records.
    const std::string tenant = "t" + std::to_string(c);
    const std::uint64_t base = (today - 10) * kDay;
    std::vector<CausalRecord> rs;
    for (std::size_t i = 0; i < k.records; ++i) {
      CausalRecord r = dated(base + i, {i % 2 ? "odd" : "even"});
      r.tenant_id = TenantId(tenant);
      rs.push_back(std::move(r));
    }
    import(rs);
    auto rep = summarize(*engine, TenantId(tenant), loose());
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    // Splitting does not change this count: it is buckets, not parts, and only summaries_created
    // grows.
    EXPECT_EQ(rep->buckets_processed, 1u);
    EXPECT_EQ(rep->records_summarized, k.records);
    EXPECT_EQ(rep->summaries_created, k.part_sizes.size());

    auto written = engine->scan(tenant, std::nullopt, std::nullopt, 100000);
    std::erase_if(written, [](const CausalRecord& r) { return r.actor != "orvi-summarizer"; });
    ASSERT_EQ(written.size(), k.part_sizes.size());
    // Written in bucket order, so the oldest summary covers the newest part.
    std::sort(written.begin(), written.end(), [](const CausalRecord& a, const CausalRecord& b) {
      return a.write_ts < b.write_ts;
    });
    std::vector<EventId> covered;
    for (std::size_t p = 0; p < written.size(); ++p) {
      const CausalRecord& s = written[p];
      EXPECT_EQ(s.caused_by.size(), k.part_sizes[p]);
      EXPECT_EQ(*s.payload.pointer("/summary/event_count")->as_u64(), k.part_sizes[p]);
      EXPECT_EQ(start_of(s), base);
      EXPECT_EQ(*s.payload.pointer("/summary/bucket_end_ms")->as_u64(), base + kDay);
      // Searching backwards from position 0 tests for a prefix. Each part's text gives its own
      // event count but the start of the whole bucket.
      EXPECT_EQ(s.payload.find("text")->as_string()->rfind(
                    "Summary of " + std::to_string(k.part_sizes[p]) + " events from " +
                        std::to_string(base) + " to ",
                    0),
                0u);
      covered.insert(covered.end(), s.caused_by.begin(), s.caused_by.end());
    }
    // Consecutive parts of the bucket, newest first.
    std::vector<EventId> newest_first;
    for (auto it = rs.rbegin(); it != rs.rend(); ++it) newest_first.push_back(it->event_id);
    // Comparing the joined parent lists with the full sequence shows at once that no record is
    // missing, repeated or out of order between parts.
    EXPECT_EQ(covered, newest_first);
  }
}

TEST_F(SummarizerTest, WriteRefusalEndsThePassAfterEarlierSummariesCommitted) {
  // The newer bucket's summary names a long dominant tag, so a payload limit
  // just above the older bucket's summary refuses it: the older summary
  // (written first) stays, the pass reports the refusal.
  const std::uint64_t base = (engine->clock()->physical_ms() / kDay - 10) * kDay;
  const CausalRecord older = dated(base - 5 * kDay);
  const CausalRecord newer = dated(base + 1, {std::string(200, 't')});
  // Builds the older bucket's summary directly, without writing it, just to measure its payload
  // for the limit below.
  const BucketSummary first = create_bucket_summary((base - 5 * kDay) / kDay, kDay, {&older},
                                                    TenantId("acme"),
                                                    SummarizationGcStrategy::AdditiveOverlay);
  // The 50 spare bytes let the older summary through but cannot hold the 200-character tag that
  // the newer summary carries. The limit has to be in the config before open(), and the imported
  // records are small enough to pass it.
  config.max_payload_bytes = to_json_string(first.record.payload).size() + 50;
  open();
  import({older, newer});
  auto rep = summarize(*engine, TenantId("acme"), loose());
  ASSERT_FALSE(rep.has_value());
  EXPECT_EQ(rep.error().kind(), OrviError::Kind::InputValidation);
  EXPECT_NE(rep.error().message().find("payload size"), std::string::npos);
  ASSERT_EQ(summaries().size(), 1u);
  // Only the older record is covered: the refusal does not undo the summary that was already
  // committed.
  EXPECT_EQ(summaries()[0].caused_by, std::vector<EventId>{older.event_id});
}

TEST(SummarizerParts, ConsecutiveNearEqualPartsWithinTheLimit) {
  using Parts = std::vector<std::pair<std::size_t, std::size_t>>;
  // Each pair is a half-open range [begin, end). For 130 by 64 there are three parts, and 130 = 3
  // * 43 + 1, so the first takes 44. A limit of 0 acts as 1. With UINT64_MAX, rounding up as
  // (count + cap - 1) / cap would wrap round to 5 / cap and give no parts at all, so the
  // calculation must avoid that sum.
  const std::vector<std::tuple<std::size_t, std::uint64_t, Parts>> table = {
      {0, 64, {}},
      {1, 64, {{0, 1}}},
      {64, 64, {{0, 64}}},
      {65, 64, {{0, 33}, {33, 65}}},
      {130, 64, {{0, 44}, {44, 87}, {87, 130}}},
      {5, 2, {{0, 2}, {2, 4}, {4, 5}}},
      {3, 0, {{0, 1}, {1, 2}, {2, 3}}},
      {7, UINT64_MAX, {{0, 7}}},
  };
  for (const auto& [count, cap, want] : table) {
    EXPECT_EQ(summary_parts(count, cap), want) << count << " by " << cap;
  }
}

TEST_F(SummarizerTest, RejectsBucketWidthOutsideOneHourToOneYear) {
  // 8761 is one hour more than 365 * 24. The store is empty here, so the width is refused whether
  // or not there is anything to summarise.
  for (std::uint64_t hours : {std::uint64_t{0}, std::uint64_t{8761}}) {
    SummarizationConfig c = loose();
    c.bucket_hours = hours;
    auto rep = summarize(*engine, TenantId("acme"), c);
    ASSERT_FALSE(rep.has_value());
    EXPECT_EQ(rep.error().kind(), OrviError::Kind::InputValidation);
  }
}

TEST(SummarizerStrategy, NamesAndParsing) {
  // Each strategy has two spellings: the first is what the parser accepts, the second is what goes
  // into the summary payload. They are not interchangeable, so the parser turns down the payload
  // spelling.
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"additive_overlay", "AdditiveOverlay"},
      {"tiered_compaction", "TieredCompaction"},
      {"tombstone_archive", "TombstoneArchive"}};
  for (const auto& [py, payload] : table) {
    auto s = parse_gc_strategy(py);
    ASSERT_TRUE(s) << py;
    EXPECT_EQ(gc_strategy_payload_name(*s), payload);
  }
  EXPECT_FALSE(parse_gc_strategy("AdditiveOverlay"));
  EXPECT_FALSE(parse_gc_strategy(""));
}

}  // namespace
}  // namespace halvane
