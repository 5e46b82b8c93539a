/*
 * Opens a database and checks recall weights, reporting failures as values that carry text.
 * Opening runs in one direction: build the configuration, open the storage engine, optionally swap
 * in the HNSW vector index, optionally install the BERT embedder, then wrap the engine in a
 * Database. The embedding choice steers both ends of that path, since it feeds the engine
 * configuration and later decides whether a failed model load is ignored, announced or fatal.
 */
#include "database/database.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "embedding/bert_backend.h"
#include "engine/engine.h"
#include "index/vector_index.h"
#include "vector_hnsw/bucketed.h"

namespace halvane {

// Non-finite values are handled first, so to_chars sees finite ones only. Its fixed form of a
// 32-bit float fits the 64 bytes: the largest has 39 integer digits, and the tiniest need about 50
// characters.
std::string format_f32_plain(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

Result<void> RecallWeights::validate() const {
  const std::pair<const char*, float> named[] = {{"similarity", similarity},
                                                 {"recency", recency},
                                                 {"causal_proximity", causal_proximity},
                                                 {"importance", importance},
                                                 {"tag_overlap", tag_overlap}};
  for (const auto& [name, w] : named) {
    // Written as a negated range test because comparisons with NaN are false; testing w < 0 || w >
    // 1 would let NaN through.
    if (!(w >= 0.0f && w <= 1.0f)) {
      return unexpected(OrviError::internal(std::string(name) + " weight must be in [0.0, 1.0], got " +
                                            format_f32_plain(w)));
    }
  }
  float sum = similarity;
  sum += recency;
  sum += causal_proximity;
  sum += importance;
  sum += tag_overlap;
  // For example 0.5, 0.3, 0.2, 0.1 and 0 are each in range but add up to 1.1, which is 0.1 away
  // from 1 and is refused.
  if (!(std::fabs(sum - 1.0f) <= 0.01f)) {
    return unexpected(
        OrviError::internal("weights must sum to ~1.0, got " + format_f32_plain(sum)));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Opening

namespace {

// "Local" for the backend "local".
std::string capitalized_backend() {
  std::string s(kLocalBackendName);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

void print_embedder_notice(const std::string& message) {
  const std::string backend(kLocalBackendName);
  std::string line = "[orvi] embedder unavailable (" + message +
                     "); recall falls back to tag+recency+causal scoring. Set ORVI_EMBEDDING=" +
                     backend + " to require it, or ORVI_EMBEDDING=none to silence this notice.\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string_view local_embedding_backend_name() { return kLocalBackendName; }

// Matching is exact, so "Local" gives nothing. Default has no name here; it applies when the
// option is left unset.
std::optional<EmbeddingChoice> embedding_choice_named(std::string_view name) {
  if (name == kLocalBackendName) return EmbeddingChoice::Required;
  if (name == "none") return EmbeddingChoice::None;
  return std::nullopt;
}

Expected<std::shared_ptr<Database>, std::string> Database::open(const DatabaseOptions& options) {
  const EmbeddingChoice mode = options.embedding;
  OrviConfig config = OrviConfig::for_data_dir(options.data_dir, mode != EmbeddingChoice::None);
  auto opened = StorageEngine::open(std::move(config));
  if (!opened) return unexpected("Failed to open ORvi: " + opened.error().message());
  std::shared_ptr<StorageEngine> engine = std::move(*opened);

  if (options.hnsw) {
    // The bucket width is one hour in milliseconds.
    auto backend = std::make_shared<TimeBucketedHnsw>(3'600'000, 1024);
    engine->install_vector_index(
        VectorIndex::with_hnsw_backend(*engine->vector_index(), std::move(backend)));
  }
  if (mode != EmbeddingChoice::None) {
    auto bert = BertEmbedder::create();
    if (bert) {
      engine->install_embedder(std::move(*bert));
    } else if (mode == EmbeddingChoice::Required) {
      const std::string message = bert.error().message();
      engine.reset();  // releases the directory lock before the failure is reported
      return unexpected(capitalized_backend() + " embedder init failed: " + message);
    } else {
      print_embedder_notice(bert.error().message());
    }
  }

  // Created last, so a caller gets a Database only once its engine has the chosen index and
  // embedder.
  auto db = std::make_shared<Database>();
  db->engine = std::move(engine);
  return db;
}

}  // namespace halvane
