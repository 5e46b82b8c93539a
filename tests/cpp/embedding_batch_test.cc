// The pieces behind fast and batched embedding that need no model files: the
// vector kernels against plain reference arithmetic, the compute pool's
// per-thread slots, and embed_cached_batch against embed_cached text by text.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "embedding/bert_kernels.h"
#include "embedding/cache.h"
#include "embedding/compute_pool.h"

namespace halvane {
namespace {

// ---------------------------------------------------------------------------
// Kernels

TEST(BertKernels, GeluMatchesTheErfForm) {
  // Around zero, in the bulk, far out on both sides, and a tail that does
  // not fill a vector register.
  std::vector<float> xs = {-20.0f, -10.0f, -5.5f, -3.0f, -1.0f, -0.5f, -1e-3f, -1e-30f, 0.0f, 1e-30f,
                           1e-3f,  0.25f,  0.7071f, 1.0f, 2.0f, 3.5f, 6.0f, 12.0f, 40.0f};
  for (int i = 0; i < 37; ++i) xs.push_back(-4.0f + 0.23f * static_cast<float>(i));
  std::vector<float> got = xs;
  gelu_erf(got.data(), got.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double x = xs[i];
    const double want = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
    EXPECT_NEAR(got[i], want, 3e-7 * std::max(1.0, std::abs(x))) << "x = " << x;
    if (x < -10) EXPECT_EQ(got[i], 0.0f) << "x = " << x;  // no negative zero noise or NaN
  }
  gelu_erf(got.data(), 0);  // nothing to do
}

TEST(BertKernels, SoftmaxRowsMatchesExpAndDropsMaskedKeys) {
  const float masked = std::numeric_limits<float>::lowest();
  struct Case {
    const char* name;
    std::vector<float> scores;
    std::vector<float> bias;
  };
  const std::vector<Case> cases = {
      {"one key", {3.0f}, {0.0f}},
      {"equal scores", {1.0f, 1.0f, 1.0f, 1.0f}, {0, 0, 0, 0}},
      {"wide range", {-80.0f, 0.0f, 5.0f, 30.0f, -1.0f}, {0, 0, 0, 0, 0}},
      {"masked keys", {2.0f, 9.0f, 1.0f, 7.0f}, {0.0f, masked, 0.0f, masked}},
      {"17 keys (vector and tail)", std::vector<float>(17, 0.5f), std::vector<float>(17, 0.0f)},
  };
  for (Case c : cases) {
    const std::size_t n = c.scores.size();
    for (std::size_t j = 0; j < n; ++j) c.scores[j] += 0.01f * static_cast<float>(j);
    // Two rows, the second `stride` apart, so strides are honoured.
    const std::size_t stride = n + 3;
    std::vector<float> rows(2 * stride, -7.0f);
    for (std::size_t j = 0; j < n; ++j) rows[j] = rows[stride + j] = c.scores[j];
    softmax_rows(rows.data(), 2, n, stride, c.bias.data());
    double mx = -1e300;
    for (std::size_t j = 0; j < n; ++j) {
      if (c.bias[j] == 0.0f) mx = std::max(mx, double{c.scores[j]});
    }
    double sum = 0;
    for (std::size_t j = 0; j < n; ++j) sum += c.bias[j] == 0.0f ? std::exp(c.scores[j] - mx) : 0.0;
    for (int r = 0; r < 2; ++r) {
      for (std::size_t j = 0; j < n; ++j) {
        const double want = c.bias[j] == 0.0f ? std::exp(c.scores[j] - mx) / sum : 0.0;
        EXPECT_NEAR(rows[r * stride + j], want, 2e-7 + 2e-6 * want) << c.name << " row " << r << " key " << j;
      }
      for (std::size_t j = n; j < stride && r == 0; ++j) EXPECT_EQ(rows[j], -7.0f) << c.name << ": wrote past the row";
    }
  }
}

TEST(BertKernels, DotRowsMatchesAPlainProduct) {
  if (!bert_kernels_vectorised()) GTEST_SKIP() << "no vector bodies on this CPU";
  struct Case {
    std::size_t n, in, out, c0, c1;
  };
  // Row counts around the 12-row tile, odd column ranges, the model's widths.
  const std::vector<Case> cases = {{1, 16, 3, 0, 3},     {2, 32, 5, 1, 4},       {12, 384, 40, 0, 40},
                                   {13, 384, 33, 5, 33}, {25, 64, 130, 64, 129}, {kDotMaxRows, 48, 7, 0, 7}};
  for (const Case& c : cases) {
    std::vector<float> x(c.n * c.in), w(c.out * c.in);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i));
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(0.11f * static_cast<float>(i));
    std::vector<float> y(c.n * c.out, 1.0f);
    ASSERT_TRUE(dot_rows(x.data(), c.n, c.in, w.data(), c.c0, c.c1, y.data(), c.out));
    for (std::size_t r = 0; r < c.n; ++r) {
      for (std::size_t o = 0; o < c.out; ++o) {
        double want = 1.0;
        if (o >= c.c0 && o < c.c1) {
          for (std::size_t i = 0; i < c.in; ++i) want += double{x[r * c.in + i]} * w[o * c.in + i];
        }
        ASSERT_NEAR(y[r * c.out + o], want, 1e-5 * std::sqrt(double(c.in)) + 1e-6)
            << "n=" << c.n << " in=" << c.in << " row " << r << " col " << o;
      }
    }
  }
  // Inputs it does not take are left to the caller.
  std::vector<float> x(20), w(20), y(1, 0.0f);
  EXPECT_FALSE(dot_rows(x.data(), 1, 20, w.data(), 0, 1, y.data(), 1));
  EXPECT_FALSE(dot_rows(x.data(), kDotMaxRows + 1, 16, w.data(), 0, 1, y.data(), 1));
}

// ---------------------------------------------------------------------------
// Compute pool

TEST(ComputePool, SlotsAreDistinctAmongRunningTasks) {
  // More threads than tasks, as many, and fewer.
  for (unsigned threads : {1u, 3u, 8u}) {
    ComputePool pool(threads);
    for (std::size_t n : {1u, 2u, 7u, 64u}) {
      std::vector<std::atomic<int>> busy(pool.size());
      std::atomic<int> clashes{0}, out_of_range{0};
      std::vector<std::atomic<int>> hits(n);
      for (int round = 0; round < 20; ++round) {
        for (auto& h : hits) h.store(0);
        pool.run(n, [&](std::size_t task, unsigned slot) {
          if (slot >= busy.size()) {
            ++out_of_range;
            return;
          }
          if (busy[slot].exchange(1) != 0) ++clashes;
          volatile double spin = 0;
          for (int i = 0; i < 2000; ++i) spin = spin + i;
          busy[slot].store(0);
          hits[task].fetch_add(1);
        });
        for (std::size_t t = 0; t < n; ++t) ASSERT_EQ(hits[t].load(), 1) << threads << " threads, task " << t;
      }
      EXPECT_EQ(clashes.load(), 0) << threads << " threads, " << n << " tasks";
      EXPECT_EQ(out_of_range.load(), 0);
    }
  }
}

// ---------------------------------------------------------------------------
// embed_cached_batch

// Vectors that depend on the text; counts texts per embed and embed_batch call.
class TextEmbedder : public Embedder {
 public:
  EmbedResult<std::vector<float>> embed(std::string_view text) const override {
    ++single_calls;
    return make(text);
  }
  std::vector<EmbedResult<std::vector<float>>> embed_batch(std::span<const std::string_view> texts) const override {
    ++batch_calls;
    batch_texts += texts.size();
    std::vector<EmbedResult<std::vector<float>>> out;
    for (std::string_view t : texts) out.push_back(make(t));
    return out;
  }
  std::size_t dimension() const override { return 2; }
  std::string model_id() const override { return "local:text"; }

  static EmbedResult<std::vector<float>> make(std::string_view text) {
    if (text == "bad") return unexpected(EmbeddingError::inference("bad text"));
    return std::vector<float>{static_cast<float>(text.size()), static_cast<float>(text.empty() ? 0 : text[0])};
  }
  mutable int single_calls = 0, batch_calls = 0;
  mutable std::size_t batch_texts = 0;
};

TEST(EmbedCachedBatch, SameResultsAndCacheOrderAsOneByOne) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::string> warm;   // cached beforehand, in this order
    std::vector<std::string> texts;  // then embedded
    std::size_t model_texts;         // texts the batch hands to the model
  };
  const std::vector<Case> cases = {
      {"all misses", 10, {}, {"a", "bb", "ccc"}, 3},
      {"hits are served and refreshed", 10, {"a", "bb"}, {"bb", "x", "a"}, 1},
      {"duplicates embedded once", 10, {}, {"q", "q", "r", "q"}, 2},
      {"errors are per text and not cached", 10, {}, {"ok", "bad", "ok2"}, 3},
      {"capacity smaller than the batch", 2, {"a"}, {"a", "b", "c", "d", "a"}, 3},
      {"cache disabled", 0, {}, {"a", "a"}, 1},
  };
  for (const Case& c : cases) {
    TextEmbedder one, many;
    EmbeddingCache seq_cache(c.capacity, "local:text"), batch_cache(c.capacity, "local:text");
    for (const std::string& w : c.warm) {
      seq_cache.insert(w, *TextEmbedder::make(w));
      batch_cache.insert(w, *TextEmbedder::make(w));
    }
    std::vector<std::string_view> views(c.texts.begin(), c.texts.end());
    auto got = embed_cached_batch(many, &batch_cache, views);
    ASSERT_EQ(got.size(), c.texts.size()) << c.name;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      auto want = embed_cached(one, &seq_cache, c.texts[i]);
      ASSERT_EQ(got[i].has_value(), want.has_value()) << c.name << " text " << i;
      if (want) {
        EXPECT_EQ(*got[i], *want) << c.name << " text " << i;
      } else {
        EXPECT_EQ(got[i].error().message(), want.error().message()) << c.name;
      }
    }
    EXPECT_EQ(batch_cache.keys(), seq_cache.keys()) << c.name;
    EXPECT_EQ(many.batch_calls, 1) << c.name;
    EXPECT_EQ(many.batch_texts, c.model_texts) << c.name;
  }
}

}  // namespace
}  // namespace halvane
