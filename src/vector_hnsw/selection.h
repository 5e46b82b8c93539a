// The construction rules of the HNSW graphs: their settings, the layer a new
// point is given, and the choice of a point's neighbours among candidates.
// Pure functions, safe from any thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvane {

// Settings of every graph.
inline constexpr size_t kHnswM = 32;                // neighbours per node on layers 1 and up
inline constexpr size_t kHnswMaxM0 = 2 * kHnswM;    // neighbours per node on layer 0
inline constexpr size_t kHnswEfConstruction = 100;  // candidates gathered per layer when inserting
inline constexpr size_t kHnswEfSearch = 100;        // also the most candidates one search yields
inline constexpr size_t kHnswMaxLevel = 16;         // a guard; 32^-16 makes it unreachable in practice

// The level multiplier 1 / ln M.
inline double hnsw_level_multiplier() { return 1.0 / std::log(static_cast<double>(kHnswM)); }

// The top layer of a new point drawn from `uniform`, a number in (0, 1]:
// floor(-ln(uniform) / ln M), so a point reaches layer l with probability M^-l.
// Values outside (0, 1] give layer 0.
inline size_t hnsw_level(double uniform) {
  if (!(uniform > 0.0 && uniform <= 1.0)) return 0;
  const double level = std::floor(-std::log(uniform) * hnsw_level_multiplier());
  return level >= static_cast<double>(kHnswMaxLevel) ? kHnswMaxLevel : static_cast<size_t>(level);
}

// A candidate neighbour of some base point and its distance to that point.
struct HnswCandidate {
  float distance;
  uint32_t id;

  friend bool operator<(const HnswCandidate& a, const HnswCandidate& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
  }
  friend bool operator==(const HnswCandidate&, const HnswCandidate&) = default;
};

// Chooses at most `m` neighbours of a base point among `sorted` (nearest
// first) by the heuristic that favours spread: walking the candidates nearest
// first, a candidate is kept when no neighbour kept so far is closer to it
// than the base point is; otherwise it is pruned. When fewer than `m` were
// kept, the pruned candidates fill the list, nearest first. The candidate set
// is taken as given (not extended by the candidates' own neighbours).
// `sorted` is replaced by the choice: the kept candidates in their order, then
// the fillers in theirs. When there are no more than `m` candidates they all
// are the choice, left as they are.
//
// `any_nearer(c, kept)` answers whether some candidate of the span `kept` is
// strictly nearer to candidate `c` than `c.distance`.
template <class AnyNearer>
void select_neighbours_by(std::vector<HnswCandidate>& sorted, size_t m, AnyNearer&& any_nearer) {
  if (sorted.size() <= m) return;
  std::vector<HnswCandidate> kept;
  std::vector<HnswCandidate> pruned;
  kept.reserve(m);
  for (const HnswCandidate& c : sorted) {
    if (kept.size() >= m) break;
    (any_nearer(c, std::span<const HnswCandidate>(kept)) ? pruned : kept).push_back(c);
  }
  for (size_t i = 0; kept.size() < m && i < pruned.size(); ++i) kept.push_back(pruned[i]);
  sorted = std::move(kept);
}

// The same with `distance(a, b)` between two candidates' ids.
template <class PairDistance>
void select_neighbours(std::vector<HnswCandidate>& sorted, size_t m, PairDistance&& distance) {
  select_neighbours_by(sorted, m, [&distance](const HnswCandidate& c, std::span<const HnswCandidate> kept) {
    for (const HnswCandidate& k : kept) {
      if (distance(c.id, k.id) < c.distance) return true;
    }
    return false;
  });
}

}  // namespace halvane
