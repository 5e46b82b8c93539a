// The HNSW graph itself: the neighbour selection rule, the layer rule, the
// shape of built graphs (also when built by many threads) and search quality.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vector_hnsw/graph.h"
#include "vector_hnsw/kernels.h"
#include "support/unit_vectors.h"
#include "vector_hnsw/point.h"
#include "vector_hnsw/selection.h"

namespace halvane {
namespace {

using testing::random_unit;

std::vector<std::vector<float>> random_points(size_t n, size_t d, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<float>> out(n);
  for (auto& v : out) v = random_unit(rng, d);
  return out;
}

HnswGraph::VectorAt at_of(const std::vector<std::vector<float>>& pts) {
  return [&pts](size_t i) { return std::span<const float>(pts[i]); };
}

// ---------------------------------------------------------------------------
// Distance kernels

TEST(HnswKernels, BatchOfFourGivesTheSingleKernelsFloatsExactly) {
  // Lengths around the 8- and 16-float blocks and the embedding length; values
  // spread over magnitudes so that a change of summation order would show.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
  std::uniform_int_distribution<int> expo(-12, 12);
  for (size_t n : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 100, 384, 385}) {
    auto make = [&] {
      std::vector<float> v(n);
      for (auto& x : v) x = std::ldexp(mant(rng), expo(rng));
      return v;
    };
    const auto a = make();
    std::vector<std::vector<float>> b = {make(), make(), make(), make()};
    const float* bp[4] = {b[0].data(), b[1].data(), b[2].data(), b[3].data()};
    float batch[4];
    graph_dot4(a.data(), bp, n, batch);
    for (int k = 0; k < 4; ++k) {
      const float single = graph_dot(a.data(), b[k].data(), n);
      EXPECT_EQ(std::bit_cast<uint32_t>(batch[k]), std::bit_cast<uint32_t>(single)) << "n " << n << " k " << k;
      double exact = 0;
      for (size_t i = 0; i < n; ++i) exact += static_cast<double>(a[i]) * b[k][i];
      EXPECT_NEAR(single, exact, 1e-3 * (1 + std::abs(exact))) << "n " << n;
    }
  }
}

// ---------------------------------------------------------------------------
// Neighbour selection, on points of the integer plane under the Manhattan
// distance (exact in floats), around a base point at the origin.

struct Pt {
  int x, y;
};

struct SelectionCase {
  std::string name;
  std::vector<Pt> candidates;  // id = position
  size_t m;
  std::vector<uint32_t> want;  // the choice, in order
};

std::vector<uint32_t> select_on_plane(const std::vector<Pt>& pts, size_t m) {
  auto manhattan = [&pts](uint32_t a, uint32_t b) {
    return static_cast<float>(std::abs(pts[a].x - pts[b].x) + std::abs(pts[a].y - pts[b].y));
  };
  std::vector<HnswCandidate> cands;
  for (uint32_t i = 0; i < pts.size(); ++i) {
    cands.push_back({static_cast<float>(std::abs(pts[i].x) + std::abs(pts[i].y)), i});
  }
  std::sort(cands.begin(), cands.end());
  select_neighbours(cands, m, manhattan);
  std::vector<uint32_t> ids;
  for (const auto& c : cands) ids.push_back(c.id);
  return ids;
}

TEST(HnswSelection, KeepsSpreadCandidatesAndFillsWithThePrunedNearestFirst) {
  const std::vector<SelectionCase> cases = {
      // No more candidates than room: all of them, as given.
      {"all fit", {{1, 0}, {2, 0}, {3, 0}}, 5, {0, 1, 2}},
      // 1 is kept; 2 and 3 lie behind it (nearer to 1 than to the base), so
      // they are pruned, and fill the list nearest first.
      {"a row fills from the pruned", {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, 3, {0, 1, 2}},
      // Points in four directions are all kept before any pruned one.
      {"four directions",
       {{1, 0}, {2, 0}, {0, 2}, {-3, 0}, {0, -4}, {5, 0}},
       4,
       {0, 2, 3, 4}},
      // Room for five: the four directions, then the nearest pruned (id 1)
      // rather than the farther pruned one (id 5).
      {"one filler after the kept",
       {{1, 0}, {2, 0}, {0, 2}, {-3, 0}, {0, -4}, {5, 0}},
       5,
       {0, 2, 3, 4, 1}},
      // The kept list is full before the walk ends: later candidates are not
      // looked at, even spread ones.
      {"stops once full", {{1, 0}, {-2, 0}, {0, 3}, {0, -4}}, 2, {0, 1}},
      // A candidate exactly as far from a kept one as from the base is kept
      // (only a strictly nearer neighbour prunes it).
      {"ties keep", {{1, 1}, {2, 0}, {0, -3}}, 2, {0, 1}},
      // Every candidate after the first pruned and room for all but one:
      // the farthest is the one left out.
      {"drops the farthest pruned", {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}, 4, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_on_plane(c.candidates, c.m), c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Layers

TEST(HnswLevels, LevelOfAUniformDrawUsesMultiplierOneOverLnM) {
  EXPECT_DOUBLE_EQ(hnsw_level_multiplier(), 1.0 / std::log(32.0));
  struct Case {
    double u;
    size_t want;
  };
  const double p1 = 1.0 / 32, p2 = 1.0 / 1024, p3 = 1.0 / 32768;
  const std::vector<Case> cases = {
      {1.0, 0},           {0.5, 0},           {p1 * 1.0001, 0}, {p1 * 0.9999, 1}, {p2 * 1.0001, 1},
      {p2 * 0.9999, 2},   {p3 * 0.9999, 3},   {1e-300, kHnswMaxLevel},
      {0.0, 0},           {-0.5, 0},          {1.5, 0},  // outside (0, 1]
  };
  for (const auto& c : cases) EXPECT_EQ(hnsw_level(c.u), c.want) << "u = " << c.u;
}

TEST(HnswLevels, LayerCountsOfABuildFollowThePowersOfM) {
  // A point reaches layer l with probability 32^-l: of 20,000 points about
  // 625 reach layer 1 and 20 layer 2 (bounds: five standard deviations).
  constexpr size_t kN = 20'000;
  const auto pts = random_points(kN, 2, 1);
  auto g = HnswGraph::build_seeded(kN, at_of(pts), 77);
  ASSERT_TRUE(g) << g.error();
  std::vector<size_t> at_least(kHnswMaxLevel + 2, 0);
  size_t top = 0;
  for (size_t i = 0; i < kN; ++i) {
    const size_t l = (*g)->level_of(i);
    top = std::max(top, l);
    for (size_t j = 0; j <= l; ++j) ++at_least[j];
  }
  EXPECT_EQ(at_least[0], kN);
  EXPECT_GE(at_least[1], 502u);
  EXPECT_LE(at_least[1], 748u);
  EXPECT_LE(at_least[2], 42u);
  EXPECT_LE(at_least[4], 1u);
  EXPECT_EQ((*g)->top_level(), top);

  // The same seed draws the same layers; every plain build draws a new seed.
  auto again = HnswGraph::build_seeded(kN, at_of(pts), 77);
  ASSERT_TRUE(again);
  for (size_t i = 0; i < kN; i += 97) EXPECT_EQ((*again)->level_of(i), (*g)->level_of(i)) << i;
  std::set<uint64_t> seeds;
  for (int i = 0; i < 4; ++i) {
    auto b = HnswGraph::build(100, at_of(pts));
    ASSERT_TRUE(b);
    seeds.insert((*b)->seed());
  }
  EXPECT_EQ(seeds.size(), 4u);
}

// ---------------------------------------------------------------------------
// The shape of a built graph

// Checks every list of `g`: within its layer's bound, no self link, no
// repeated or unknown point, every neighbour present on that layer; and that
// every point is reachable from every other on layer 0 (from point 0). Returns
// the layer-0 list sizes.
std::vector<size_t> check_shape(const HnswGraph& g) {
  const size_t n = g.size();
  std::vector<size_t> base_sizes(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t layer = 0; layer <= g.level_of(i); ++layer) {
      const auto nb = g.neighbours(i, layer);
      EXPECT_LE(nb.size(), layer == 0 ? kHnswMaxM0 : kHnswM) << i << "@" << layer;
      std::set<uint32_t> seen;
      for (uint32_t x : nb) {
        EXPECT_NE(x, i) << "self link at " << i;
        EXPECT_LT(x, n);
        EXPECT_TRUE(seen.insert(x).second) << "repeated " << x << " at " << i;
        if (x < n) {
          EXPECT_GE(g.level_of(x), layer) << x << " listed on layer " << layer;
        }
      }
      if (layer == 0) base_sizes[i] = nb.size();
    }
  }
  std::vector<bool> reached(n, false);
  std::deque<uint32_t> todo{0};
  reached[0] = true;
  size_t count = 1;
  while (!todo.empty()) {
    const uint32_t p = todo.front();
    todo.pop_front();
    for (uint32_t x : g.neighbours(p, 0)) {
      if (x < n && !reached[x]) {
        reached[x] = true;
        ++count;
        todo.push_back(x);
      }
    }
  }
  EXPECT_EQ(count, n) << "points unreachable on layer 0";
  return base_sizes;
}

TEST(HnswGraphShape, PrunedCandidatesKeepListsFullUpToTheirBounds) {
  // In two dimensions the spread rule alone keeps only a handful of
  // neighbours per point; filling with pruned candidates gives every point at
  // least M on layer 0, and the busiest reach the 2 * M bound.
  constexpr size_t kN = 3000;
  const auto pts = random_points(kN, 2, 4);
  auto g = HnswGraph::build(kN, at_of(pts));
  ASSERT_TRUE(g) << g.error();
  const auto sizes = check_shape(**g);
  EXPECT_GE(*std::min_element(sizes.begin(), sizes.end()), kHnswM);
  EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), kHnswMaxM0);
  size_t upper_full = 0;
  for (size_t i = 0; i < kN; ++i) {
    if ((*g)->level_of(i) >= 1 && (*g)->neighbours(i, 1).size() == kHnswM) ++upper_full;
  }
  EXPECT_GT(upper_full, 0u);
}

TEST(HnswGraphShape, ParallelBuildAndParallelExtensionKeepTheGraphSound) {
  // 6000 points: 2000 built at once, then 4000 added to the same graph; both
  // steps insert on several threads. Every point must be sound and findable.
  constexpr size_t kFirst = 2000, kN = 6000, kDim = 16;
  const auto pts = random_points(kN, kDim, 9);
  auto g = HnswGraph::build(kFirst, at_of(pts));
  ASSERT_TRUE(g) << g.error();
  ASSERT_TRUE((*g)->extend(kN, at_of(pts)));
  ASSERT_EQ((*g)->size(), kN);
  check_shape(**g);
  size_t self_found = 0;
  for (size_t i = 0; i < kN; ++i) {
    auto hits = (*g)->search(pts[i], 1);
    ASSERT_TRUE(hits);
    if (!hits->empty() && hits->front().label == i) ++self_found;
  }
  EXPECT_EQ(self_found, kN);
}

// ---------------------------------------------------------------------------
// Search quality

// Fraction of the exact top k (by VectorPoint distance) that the graph finds.
double recall_at(const HnswGraph& g, const std::vector<std::vector<float>>& pts,
                 const std::vector<std::vector<float>>& queries, size_t k) {
  size_t hits = 0, want = 0;
  for (const auto& q : queries) {
    std::vector<std::pair<float, size_t>> exact;
    for (size_t i = 0; i < pts.size(); ++i) exact.push_back({vector_point_distance(q, pts[i]), i});
    std::partial_sort(exact.begin(), exact.begin() + static_cast<ptrdiff_t>(k), exact.end());
    auto got = g.search(q, k);
    EXPECT_TRUE(got);
    if (!got) continue;
    for (size_t j = 0; j < got->size(); ++j) {
      EXPECT_NEAR((*got)[j].distance, vector_point_distance(q, pts[(*got)[j].label]), 1e-5);
      if (j > 0) {
        EXPECT_LE((*got)[j - 1].distance, (*got)[j].distance);
      }
    }
    for (size_t j = 0; j < k; ++j) {
      ++want;
      for (const auto& h : *got) hits += h.label == exact[j].second;
    }
  }
  return static_cast<double>(hits) / static_cast<double>(want);
}

TEST(HnswSearch, ClusteredVectorsAgainstBruteForce) {
  // Embedding-like: unit vectors near a 12-dimensional subspace of 64.
  constexpr size_t kN = 10'000, kDim = 64, kLatent = 12;
  std::mt19937 rng(21);
  std::normal_distribution<float> nd;
  std::vector<std::vector<float>> basis(kLatent, std::vector<float>(kDim));
  for (auto& b : basis) {
    for (auto& x : b) x = nd(rng);
  }
  auto make = [&] {
    std::vector<float> v(kDim);
    for (size_t j = 0; j < kLatent; ++j) {
      const float z = nd(rng);
      for (size_t t = 0; t < kDim; ++t) v[t] += z * basis[j][t];
    }
    float s = 0;
    for (auto& x : v) {
      x += 0.05f * nd(rng);
      s += x * x;
    }
    for (auto& x : v) x /= std::sqrt(s);
    return v;
  };
  std::vector<std::vector<float>> pts(kN), queries(100);
  for (auto& p : pts) p = make();
  for (auto& q : queries) q = make();
  auto g = HnswGraph::build(kN, at_of(pts));
  ASSERT_TRUE(g) << g.error();
  EXPECT_GE(recall_at(**g, pts, queries, 10), 0.97);
}

TEST(HnswSearch, MixedLengthsFindTheQuerysLengthFirst) {
  // Points of two lengths in one graph: a query sees the points of its own
  // length at their true distance and all others at the largest distance.
  std::mt19937 rng(5);
  std::vector<std::vector<float>> pts;
  for (size_t i = 0; i < 3000; ++i) pts.push_back(random_unit(rng, i % 3 ? 8 : 4));
  auto g = HnswGraph::build(pts.size(), at_of(pts));
  ASSERT_TRUE(g) << g.error();
  std::vector<std::vector<float>> q4, q8;
  for (int i = 0; i < 30; ++i) {
    q4.push_back(random_unit(rng, 4));
    q8.push_back(random_unit(rng, 8));
  }
  EXPECT_GE(recall_at(**g, pts, q4, 10), 0.98);
  EXPECT_GE(recall_at(**g, pts, q8, 10), 0.98);

  const std::vector<float> q5(5, 0.4f);  // no point of this length
  auto far = (*g)->search(q5, 20);
  ASSERT_TRUE(far);
  ASSERT_EQ(far->size(), 20u);
  for (const auto& h : *far) EXPECT_EQ(h.distance, std::numeric_limits<float>::max());
}

TEST(HnswSearch, SmallAndEmptyGraphs) {
  const std::vector<std::vector<float>> none;
  auto empty = HnswGraph::build(0, at_of(none));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->size(), 0u);
  EXPECT_TRUE((*empty)->search(std::vector<float>{1.0f}, 5)->empty());

  // One point, then more added to the same graph.
  const auto pts = random_points(40, 3, 2);
  ASSERT_TRUE((*empty)->extend(0, at_of(pts)));
  auto g = HnswGraph::build(1, at_of(pts));
  ASSERT_TRUE(g);
  auto one = (*g)->search(pts[0], 5);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().label, 0u);
  ASSERT_TRUE((*g)->extend(40, at_of(pts)));
  auto all = (*g)->search(pts[7], 100);
  ASSERT_EQ(all->size(), 40u);  // fewer points than asked: every one of them
  EXPECT_EQ(all->front().label, 7u);
  EXPECT_TRUE((*g)->search(pts[7], 0)->empty());
}

}  // namespace
}  // namespace halvane
