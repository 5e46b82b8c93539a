// EmbedAhead: the batched look-ahead of re-embedding and import gives each
// record the vector it would get alone, runs many texts per model call, and
// leaves records it cannot serve to the caller.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "engine/embed_ahead.h"

namespace halvane {
namespace {

class BatchCounter : public Embedder {
 public:
  EmbedResult<std::vector<float>> embed(std::string_view text) const override { return make(text); }
  std::vector<EmbedResult<std::vector<float>>> embed_batch(std::span<const std::string_view> texts) const override {
    sizes.push_back(texts.size());
    std::vector<EmbedResult<std::vector<float>>> out;
    for (std::string_view t : texts) out.push_back(make(t));
    return out;
  }
  std::size_t dimension() const override { return 1; }
  std::string model_id() const override { return "local:count"; }
  static EmbedResult<std::vector<float>> make(std::string_view text) {
    if (text == "fails") return unexpected(EmbeddingError::inference("no"));
    return std::vector<float>{static_cast<float>(text.size())};
  }
  mutable std::vector<std::size_t> sizes;
};

CausalRecord record(std::optional<std::string> text, bool embedded = false) {
  JsonObject payload;
  if (text) payload.insert_or_assign("text", *text);
  CausalRecord r = CausalRecord::make_new(TenantId("t"), MemoryScope::Workspace, MemoryType::Session,
                                          JsonValue(payload));
  if (embedded) r.embedding = std::vector<float>{-1.0f};
  return r;
}

EmbedAhead::TextOf text_field() {
  return [](const CausalRecord& r) -> std::optional<std::string_view> {
    const JsonValue* v = r.payload.find("text");
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(*v->as_string());
  };
}

TEST(EmbedAhead, ServesEachRecordItsOwnVectorInWindows) {
  std::vector<CausalRecord> recs;
  for (int i = 0; i < 7; ++i) recs.push_back(record(std::string(static_cast<std::size_t>(i + 1), 'x')));
  recs.insert(recs.begin() + 2, record(std::nullopt));        // no text
  recs.insert(recs.begin() + 4, record("already", true));     // has a vector
  recs.insert(recs.begin() + 5, record("fails"));             // the model refuses it
  auto model = std::make_shared<BatchCounter>();
  EmbedAhead ahead(recs, text_field(), model, nullptr, /*window=*/3);
  std::vector<std::size_t> texts_seen;
  for (const CausalRecord& r : recs) {
    auto got = ahead.take(r.event_id);
    const auto text = text_field()(r);
    if (r.embedding || !text) {
      EXPECT_FALSE(got.has_value()) << "record without work was served";
      continue;
    }
    ASSERT_TRUE(got.has_value());
    const auto want = BatchCounter::make(*text);
    ASSERT_EQ(got->has_value(), want.has_value()) << *text;
    if (want) {
      EXPECT_EQ(**got, *want) << *text;
    }
  }
  // 8 texts in windows of 3.
  EXPECT_EQ(model->sizes, (std::vector<std::size_t>{3, 3, 2}));
}

TEST(EmbedAhead, SkippedRecordsAndStrangersAreHandledByTheCaller) {
  std::vector<CausalRecord> recs;
  for (int i = 0; i < 6; ++i) recs.push_back(record("text " + std::to_string(i)));
  auto model = std::make_shared<BatchCounter>();
  EmbedAhead ahead(recs, text_field(), model, nullptr, /*window=*/2);
  // The loop skips records 0, 1 and 3 (duplicates of an import, say).
  EXPECT_EQ(**ahead.take(recs[2].event_id), std::vector<float>{6.0f});
  EXPECT_EQ(**ahead.take(recs[4].event_id), std::vector<float>{6.0f});
  // A record outside the run, or one already passed, is not served.
  const CausalRecord stranger = record("stranger");
  EXPECT_FALSE(ahead.take(stranger.event_id).has_value());
  EXPECT_FALSE(ahead.take(recs[2].event_id).has_value());
  EXPECT_EQ(**ahead.take(recs[5].event_id), std::vector<float>{6.0f});
  // Each window starts at the record asked for: [2,3], [4,5].
  EXPECT_EQ(model->sizes, (std::vector<std::size_t>{2, 2}));
}

}  // namespace
}  // namespace halvane
