// HnswGraph: one HNSW graph over the vectors of one bucket, with the
// VectorPoint distance (see point.h) and the construction rules of
// selection.h. Points are labelled by their position in the bucket (0, 1, 2,
// ...). The graph keeps its own copy of every vector.
//
// Thread-safety: `build` and `extend` insert points on several threads of
// their own and return when all are in; the caller must not run anything
// else on the same graph meanwhile (the bucket's exclusive lock does that).
// The const members may run from many threads at once while no `extend` runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "vector_hnsw/selection.h"

namespace halvane {

// One answer of a graph search: the point's label and its distance to the query.
struct GraphHit {
  size_t label;
  float distance;
};

class HnswGraph {
 public:
  // Gives the vector of point `i`.
  using VectorAt = std::function<std::span<const float>(size_t)>;

  ~HnswGraph();
  HnswGraph(const HnswGraph&) = delete;
  HnswGraph& operator=(const HnswGraph&) = delete;

  // Builds a graph over points 0..count-1 with a fresh random seed, inserting
  // them in parallel. Failures (memory, more points than 32-bit labels hold)
  // come back as text.
  static Expected<std::unique_ptr<HnswGraph>, std::string> build(size_t count, const VectorAt& at);

  // The same with a given seed, so that tests can repeat a layer assignment.
  static Expected<std::unique_ptr<HnswGraph>, std::string> build_seeded(size_t count, const VectorAt& at,
                                                                        uint64_t seed);

  // True when a point of `length` floats fits the graph's fixed point size,
  // so it can be added without a rebuild.
  bool fits(size_t length) const;

  // Inserts points size()..new_count-1 into the existing graph (every one of
  // them must fit). On failure the graph may hold some of them; callers drop it.
  Expected<void, std::string> extend(size_t new_count, const VectorAt& at);

  // Number of points in the graph.
  size_t size() const;

  // Largest vector length the graph can hold.
  size_t max_length() const;

  // Up to `n` points nearest to `query`, nearest first, searched with
  // ef_search = max(kHnswEfSearch, n).
  Expected<std::vector<GraphHit>, std::string> search(std::span<const float> query, size_t n) const;

  // Inspection, for tests and diagnostics.
  uint64_t seed() const;                  // the seed the layers were drawn from
  size_t level_of(size_t label) const;    // the top layer of a point
  size_t top_level() const;               // the entry point's layer (0 when empty)
  std::vector<uint32_t> neighbours(size_t label, size_t layer) const;  // empty above level_of

 private:
  struct Impl;
  explicit HnswGraph(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane
