// Skill detection: the record filter, the greedy grouping against each
// group's first member, the candidate's name, description and mean
// similarity, and the cosine similarity itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "skills/skill_extractor.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;

const TenantId kAcme("acme");

SkillExtractorConfig settings(float threshold = 0.85f, std::uint64_t min_occurrences = 3,
                            std::uint64_t max_results = 5) {
  return SkillExtractorConfig{{"decision", "pattern", "solution"}, min_occurrences, max_results,
                              threshold};
}

class SkillExtractorTest : public EngineTest {
 protected:
  EventId embedded(std::vector<float> vec, std::vector<std::string> tags = {"decision"},
                   JsonValue payload = JsonValue::object(), const std::string& tenant = "acme") {
    CausalRecord r = testing::make_record(tenant, std::move(payload));
    r.embedding = std::move(vec);
    r.tags = std::move(tags);
    auto id = engine->write_auto(std::move(r));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }
  std::vector<SkillCandidate> detect(SkillExtractorConfig c = settings(), std::uint64_t hours = 168) {
    return detect_skills(*engine, kAcme, hours, c);
  }
};

TEST(SkillCosineSimilarity, EdgeCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> a, b;
    float expected;
  };
  const Case cases[] = {
      {{1, 0}, {1, 0}, 1.0f},
      {{1, 0}, {0, 1}, 0.0f},
      {{1, 0}, {-2, 0}, -1.0f},
      {{}, {}, 0.0f},
      {{1, 0}, {1, 0, 0}, 0.0f},
      {{0, 0}, {0, 0}, 0.0f},
      {{1, nan}, {1, 0}, 0.0f},
      {{1e-30f, 0}, {1e-30f, 0}, 0.0f},  // denominator below 1e-10
  };
  for (const Case& c : cases) EXPECT_EQ(skill_cosine_similarity(c.a, c.b), c.expected);
  EXPECT_NEAR(skill_cosine_similarity(std::vector<float>{1, 1}, std::vector<float>{1, 0}), 0.70710677f,
              1e-7);
}

TEST_F(SkillExtractorTest, IdenticalMemoriesFormOneNamedCandidate) {
  const EventId a = embedded({1, 2, 3}, {"decision", "deploy"},
                             JsonValue(JsonObject{{"text", JsonValue("roll out by canary")}}));
  const EventId b = embedded({1, 2, 3}, {"deploy", "pattern", "deploy"});
  const EventId c = embedded({1, 2, 3}, {"solution", "rollback"});
  auto out = detect();
  ASSERT_EQ(out.size(), 1u);
  // Scan order is newest first.
  EXPECT_EQ(out[0].source_event_ids, (std::vector<EventId>{c, b, a}));
  EXPECT_EQ(out[0].occurrence_count, 3u);
  EXPECT_NEAR(out[0].avg_similarity, 1.0f, 1e-6);
  EXPECT_EQ(out[0].suggested_name, "deploy-pattern");
  // The first member (the newest) has no "text": the default description.
  EXPECT_EQ(out[0].description, "Recurring pattern detected across sessions");
}

TEST_F(SkillExtractorTest, RecordFilterNameAndDescription) {
  // Only marker tags: "detected-pattern"; the first member's "text" is the
  // description, even when empty; a non-string "text" is not.
  embedded({1, 0}, {"decision"});
  embedded({1, 0}, {"pattern"});
  embedded({1, 0}, {"solution"}, JsonValue(JsonObject{{"text", JsonValue("")}}));
  auto out = detect();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].suggested_name, "detected-pattern");
  EXPECT_EQ(out[0].description, "");

  // Records that never take part: no embedding, tagged "skill", no marker
  // tag, another tenant.
  CausalRecord plain = testing::make_record("acme", JsonValue::object());
  plain.tags = {"decision"};
  ASSERT_TRUE(engine->write_auto(std::move(plain)).has_value());
  embedded({0, 1}, {"skill", "decision"});
  embedded({0, 1}, {"deploy"});
  embedded({0, 1}, {"decision"}, JsonValue::object(), "other");
  auto still = detect(settings(0.85f, 1));
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].occurrence_count, 3u);

  // An empty required-tags list lets every embedded memory through.
  SkillExtractorConfig any = settings(0.85f, 1);
  any.required_tags.clear();
  auto all = detect(any);
  ASSERT_EQ(all.size(), 2u);  // the [1,0] group and the [0,1] group
  EXPECT_EQ(all[0].occurrence_count, 1u);  // newest first: the lone "deploy" memory
  EXPECT_EQ(all[0].avg_similarity, 1.0f);
  EXPECT_EQ(all[0].suggested_name, "deploy-pattern");
  EXPECT_EQ(all[1].occurrence_count, 3u);

  SkillCandidate first = detect(settings(), 168)[0];
  EXPECT_EQ(first, out[0]);
  EXPECT_TRUE(detect(settings(0.85f, 100)).empty());  // fewer kept records than needed
}

TEST_F(SkillExtractorTest, GreedyGroupingAgainstTheFirstMember) {
  // Written oldest first; the scan (and grouping) runs newest first:
  //   g1 = [1,0] starts; m = [0.8,0.6] is 0.8 from g1 (joins at 0.8, not at 0.9);
  //   x = [0.6,0.8] is 0.96 from m but only 0.6 from g1.
  const EventId x = embedded({0.6f, 0.8f});
  const EventId m = embedded({0.8f, 0.6f});
  const EventId g1 = embedded({1, 0});
  auto at08 = detect(settings(0.8f, 2));
  ASSERT_EQ(at08.size(), 1u);
  EXPECT_EQ(at08[0].source_event_ids, (std::vector<EventId>{g1, m}));
  EXPECT_NEAR(at08[0].avg_similarity, 0.8f, 1e-6);

  // At 0.9 m does not join g1; g1 alone is too small (min 2) and stays used,
  // m then starts a group that x joins.
  auto at09 = detect(settings(0.9f, 2));
  ASSERT_EQ(at09.size(), 1u);
  EXPECT_EQ(at09[0].source_event_ids, (std::vector<EventId>{m, x}));

  // A discarded group of two keeps its members out of later groups.
  auto min3 = detect(settings(0.5f, 3));
  ASSERT_EQ(min3.size(), 1u);
  EXPECT_EQ(min3[0].source_event_ids, (std::vector<EventId>{g1, m, x}));
  EXPECT_TRUE(detect(settings(0.97f, 2)).empty());

  // All-zero vectors group only at threshold 0.
  embedded({0, 0});
  embedded({0, 0});
  EXPECT_EQ(detect(settings(0.0f, 5)).size(), 1u);
  EXPECT_TRUE(detect(settings(0.01f, 5)).empty());
}

TEST_F(SkillExtractorTest, AtMostMaxResultsInFirstMemberOrder) {
  std::vector<EventId> firsts;
  for (int g = 0; g < 7; ++g) {
    std::vector<float> v(7, 0.0f);
    v[g] = 1.0f;
    embedded(v);
    firsts.push_back(embedded(v));
  }
  auto out = detect(settings(0.85f, 2));
  ASSERT_EQ(out.size(), 5u);
  // Newest group first.
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].source_event_ids[0], firsts[6 - i]);
  EXPECT_TRUE(detect(settings(0.85f, 2, 0)).empty());
  EXPECT_EQ(detect(settings(0.85f, 2, 7)).size(), 7u);
}

}  // namespace
}  // namespace halvane
