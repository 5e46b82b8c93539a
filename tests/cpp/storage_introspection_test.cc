// Introspection: the all-zero report, each statistic over a small crafted
// tenant (thresholds, skills, causal shape, day windows, top lists), and the
// memory guard at its edge.
#include "reports/introspection.h"

#include <gtest/gtest.h>

#include <map>

#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;
// Milliseconds in a day: 24 * 60 * 60 * 1000.
constexpr std::uint64_t kDay = 86'400'000;

// Records go in through import rather than ordinary writes, because the tests need timestamps,
// importance and access counts that they choose themselves.
class IntrospectionTest : public EngineTest {
 protected:
  // Builds an "acme" record without storing it. Its three times are the same instant with logical
  // part 0, so its age does not depend on which of them a statistic reads.
  CausalRecord dated(std::uint64_t wall_ms, double importance = 0.5,
                     std::vector<std::string> tags = {}) {
    CausalRecord r = testing::make_record("acme", testing::note("n"));
    r.timestamp = r.write_ts = r.last_accessed = HybridTimestamp{wall_ms, 0};
    r.importance = importance;
    r.tags = std::move(tags);
    return r;
  }
  // The ASSERT here leaves just this helper, not the calling test. Callers pass their vector by
  // copy and keep the original, whose event ids they compare with the report later.
  void import(std::vector<CausalRecord> records) {
    auto rep = engine->import_records(std::move(records));
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On an error the
  // test is marked failed and goes on with an empty report.
  MemoryIntrospection run() {
    auto r = compute_introspection(*engine, TenantId("acme"));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : MemoryIntrospection{};
  }
};

TEST_F(IntrospectionTest, EmptyTenantGivesZeros) {
  // A record of another tenant makes the store non-empty, so the zeros below also show that the
  // report keeps to its own tenant.
  write_note("other", "not mine");
  const MemoryIntrospection m = run();
  EXPECT_EQ(m.tenant_id, "acme");
  EXPECT_EQ(m.total_records, 0u);
  EXPECT_EQ(m.avg_importance, 0.0);
  EXPECT_EQ(m.at_risk_count, 0u);
  EXPECT_TRUE(m.tag_frequency.empty());
  EXPECT_TRUE(m.type_distribution.empty());
  EXPECT_TRUE(m.scope_distribution.empty());
  EXPECT_EQ(m.skill_stats.total_skills + m.skill_stats.pinned_skills, 0u);
  EXPECT_EQ(m.skill_stats.avg_skill_importance, 0.0);
  EXPECT_EQ(m.causal_stats.records_with_causes + m.causal_stats.root_events, 0u);
  EXPECT_EQ(m.causal_stats.avg_causal_parents, 0.0);
  EXPECT_EQ(m.temporal_distribution, (std::array<std::uint64_t, 7>{}));
  EXPECT_TRUE(m.most_accessed.empty());
}

TEST_F(IntrospectionTest, StatisticsOverCraftedRecords) {
  // The newest record is 30 days behind the clock, yet the day counts expected below are not zero:
  // days are counted back from the newest record, not from now.
  const std::uint64_t r_ms = engine->clock()->physical_ms() - 30 * kDay;
  std::vector<CausalRecord> rs;
  // Importance and skills.
  rs.push_back(dated(r_ms, 0.2, {"skill", "skill"}));      // a skill, counted once; not at risk
  rs.back().importance_hint = 0.95;                          // pinned
  // 0.19 and the 0.2 above sit on either side of the at-risk limit, which excludes 0.2 itself.
  rs.push_back(dated(r_ms - 1, 0.19, {"skill"}));           // at risk, skill without a hint
  rs.push_back(dated(r_ms - kDay + 1, 0.9, {"Skill"}));     // not a skill
  // The high hint would count as pinned on a skill. The tag match is case-sensitive, so this
  // record must add to neither skill count.
  rs.back().importance_hint = 0.99;
  rs.push_back(dated(r_ms - kDay, 0.5));                    // day 1
  rs.push_back(dated(r_ms - 7 * kDay + 1, 0.5));            // day 6
  rs.push_back(dated(r_ms - 8 * kDay, 0.5));                // in no day
  // Causal shape: 2, 1 and (the others) 0 parents.
  rs[3].caused_by = {rs[0].event_id, rs[1].event_id};
  // Three parents over the two records that have parents give an average of 1.5. The four
  // parentless records count as roots and stay out of the divisor.
  rs[4].caused_by = {rs[0].event_id};
  rs[5].scope = MemoryScope::Org;
  rs[5].mem_type = MemoryType::Artifact;
  // Accesses: ties keep scan order (newest first).
  rs[2].access_count = 7;
  // The tied records rs[3] and rs[4] are one day and almost seven days older than rs[0], so rs[3]
  // must be listed first.
  rs[4].access_count = 3;
  rs[3].access_count = 3;
  import(rs);

  const MemoryIntrospection m = run();
  EXPECT_EQ(m.total_records, 6u);
  EXPECT_DOUBLE_EQ(m.avg_importance, (0.2 + 0.19 + 0.9 + 0.5 * 3) / 6);
  EXPECT_EQ(m.at_risk_count, 1u);
  EXPECT_EQ(m.skill_stats.total_skills, 2u);
  EXPECT_EQ(m.skill_stats.pinned_skills, 1u);
  // The mean covers the two skills alone: 0.39 / 2 = 0.195. The "Skill" record's 0.9 must not
  // raise it.
  EXPECT_DOUBLE_EQ(m.skill_stats.avg_skill_importance, (0.2 + 0.19) / 2);
  EXPECT_EQ(m.causal_stats.records_with_causes, 2u);
  EXPECT_EQ(m.causal_stats.root_events, 4u);
  EXPECT_EQ(m.causal_stats.avg_causal_parents, 1.5);
  // Ages of 0, 1 ms and one day less 1 ms fall in slot 0, exactly one day in slot 1, and seven
  // days less 1 ms in slot 6. Eight days is past the last slot.
  EXPECT_EQ(m.temporal_distribution, (std::array<std::uint64_t, 7>{3, 1, 0, 0, 0, 0, 1}));
  ASSERT_EQ(m.tag_frequency.size(), 2u);
  // Tag frequency counts occurrences: two from the first record and one from the second make 3,
  // although total_skills is 2.
  EXPECT_EQ(m.tag_frequency[0], (std::pair<std::string, std::uint64_t>{"skill", 3}));
  EXPECT_EQ(m.tag_frequency[1], (std::pair<std::string, std::uint64_t>{"Skill", 1}));
  // Copied into a map so that the check does not depend on the order of the reported pairs.
  std::map<MemoryType, std::uint64_t> types(m.type_distribution.begin(), m.type_distribution.end());
  EXPECT_EQ(types, (std::map<MemoryType, std::uint64_t>{{MemoryType::LongTerm, 5},
                                                         {MemoryType::Artifact, 1}}));
  std::map<MemoryScope, std::uint64_t> scopes(m.scope_distribution.begin(),
                                              m.scope_distribution.end());
  EXPECT_EQ(scopes, (std::map<MemoryScope, std::uint64_t>{{MemoryScope::User, 5},
                                                           {MemoryScope::Org, 1}}));
  // Below the cap of ten, so records with no accesses are listed too.
  ASSERT_EQ(m.most_accessed.size(), 6u);
  EXPECT_EQ(m.most_accessed[0].first, rs[2].event_id);
  EXPECT_EQ(m.most_accessed[1].first, rs[3].event_id);  // newer of the two 3s
  EXPECT_EQ(m.most_accessed[2].first, rs[4].event_id);
  EXPECT_EQ(m.most_accessed[3].first, rs[0].event_id);
}

TEST_F(IntrospectionTest, TopListsAreCapped) {
  const std::uint64_t base = engine->clock()->physical_ms() - kDay;
  std::vector<CausalRecord> rs;
  for (int i = 0; i < 25; ++i) {
    // Tag i is carried by i + 1 records.
    std::vector<std::string> tags;
    // Record i carries tags i to 24, so t0 is on one record and t24 on all 25. The counts are all
    // different and the order has no ties.
    for (int t = i; t < 25; ++t) tags.push_back("t" + std::to_string(t));
    rs.push_back(dated(base + static_cast<std::uint64_t>(i), 0.5, tags));
  }
  import(rs);
  const MemoryIntrospection m = run();
  ASSERT_EQ(m.tag_frequency.size(), 20u);
  EXPECT_EQ(m.tag_frequency.front(), (std::pair<std::string, std::uint64_t>{"t24", 25}));
  // The 20 most frequent of 25 tags are t24 down to t5; t0 to t4, with counts 1 to 5, are cut.
  EXPECT_EQ(m.tag_frequency.back(), (std::pair<std::string, std::uint64_t>{"t5", 6}));
  ASSERT_EQ(m.most_accessed.size(), 10u);
  EXPECT_EQ(m.most_accessed.front().first, rs.back().event_id);  // all 0: newest first
}

TEST_F(IntrospectionTest, MemoryGuardKeepsTenMiBOfHeadRoom) {
  const std::uint64_t used = engine->total_memory_bytes();
  struct Case {
    std::uint64_t budget;
    bool ok;
  };
  // The limit is inclusive: a budget of exactly the usage plus the margin passes, and one byte
  // less is refused.
  const std::vector<Case> cases = {
      {0, true},  // no budget
      {used + kIntrospectionMemoryMargin, true},
      {used + kIntrospectionMemoryMargin - 1, false},
  };
  for (const Case& c : cases) {
    config.total_memory_budget_bytes = c.budget;
    open();
    // The budgets were computed from the usage measured at the start. If opening again changed it,
    // the one-byte edge would test nothing.
    ASSERT_EQ(engine->total_memory_bytes(), used);
    auto r = compute_introspection(*engine, TenantId("acme"));
    EXPECT_EQ(r.has_value(), c.ok) << c.budget;
    if (!r) {
      EXPECT_EQ(r.error().kind(), OrviError::Kind::MemoryBudgetExceeded);
      EXPECT_EQ(r.error().message(),
                "Memory budget exceeded: " + std::to_string(used) + " bytes used, " +
                    std::to_string(c.budget) +
                    " bytes allowed (retry after 250ms). Wait for the next memtable flush or "
                    "increase total_memory_budget_bytes.");
    }
  }
}

}  // namespace
}  // namespace halvane
