// HnswGraph: one HNSW graph over the vectors of one bucket, built by hnswlib
// over the VectorPoint distance (see point.h). Points are labelled by their
// position in the bucket (0, 1, 2, ...).
//
// This is the only place that includes hnswlib: its header defines non-inline
// functions and variables, so it may be compiled into one translation unit of
// the whole program only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace halvane {

// Settings of every graph.
inline constexpr size_t kHnswM = 32;               // neighbours per node; 2 * M on layer 0
inline constexpr size_t kHnswEfConstruction = 100;
inline constexpr size_t kHnswEfSearch = 100;       // also the most candidates one search yields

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
  // them in parallel. Library failures (memory) come back as text.
  static Expected<std::unique_ptr<HnswGraph>, std::string> build(size_t count, const VectorAt& at);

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
  // ef_search = max(kHnswEfSearch, n). Safe to call from several threads.
  Expected<std::vector<GraphHit>, std::string> search(std::span<const float> query, size_t n) const;

 private:
  struct Impl;
  explicit HnswGraph(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane
