#include "vector_hnsw/graph.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace halvane {
namespace {

constexpr float kFar = std::numeric_limits<float>::max();
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// A neighbour list is a count followed by room for the most ids of its layer.
constexpr size_t kBaseStride = 1 + kHnswMaxM0;
constexpr size_t kUpperStride = 1 + kHnswM;

// Inner product on 4-float lanes (SSE2, present on every x86-64).
float kernel_dot(const float* a, const float* b, size_t n) {
  __m128 s0 = _mm_setzero_ps();
  __m128 s1 = _mm_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
  }
  __m128 h = _mm_add_ps(s0, s1);
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  float res = _mm_cvtss_f32(h);
  for (; i < n; ++i) res += a[i] * b[i];
  return res;
}

// The same on 8-float lanes, for processors with AVX (the engine is built for
// plain x86-64, so it is chosen at run time). Multiplies and adds stay
// separate instructions.
__attribute__((target("avx"))) float kernel_dot_avx(const float* a, const float* b, size_t n) {
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
  }
  const __m256 s = _mm256_add_ps(s0, s1);
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  float res = _mm_cvtss_f32(h);
  for (; i < n; ++i) res += a[i] * b[i];
  return res;
}

using DotKernel = float (*)(const float*, const float*, size_t);

DotKernel pick_dot() {
  static const DotKernel dot = __builtin_cpu_supports("avx") ? &kernel_dot_avx : &kernel_dot;
  return dot;
}

// Points per worker below which another thread does not pay off.
constexpr size_t kPointsPerWorker = 64;

// The first points of a graph go in one by one: a point inserted beside
// others into an almost empty graph finds few neighbours, and once the lists
// of those few fill up it may lose every link that leads to it.
constexpr size_t kSerialPoints = kHnswEfConstruction;

// Locks guarding the neighbour lists while points are inserted; point i's
// lists belong to lock i % kLockStripes.
constexpr size_t kLockStripes = 1024;

// The points one search has visited. Starting a new search costs nothing but
// an epoch step (and a clearing once every 65535 searches).
class VisitedMarks {
 public:
  void start(size_t points) {
    if (marks_.size() < points) marks_.resize(points, 0);
    if (++epoch_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      epoch_ = 1;
    }
  }
  // True the first time `id` is offered since `start`.
  bool first_visit(uint32_t id) {
    if (marks_[id] == epoch_) return false;
    marks_[id] = epoch_;
    return true;
  }

 private:
  std::vector<uint16_t> marks_;
  uint16_t epoch_ = 0;
};

// Marks reused across the searches of one graph, one set per concurrent search.
class VisitedPool {
 public:
  std::unique_ptr<VisitedMarks> take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<VisitedMarks>();
    auto m = std::move(free_.back());
    free_.pop_back();
    return m;
  }
  void give(std::unique_ptr<VisitedMarks> m) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(m));
  }

 private:
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<VisitedMarks>> free_;
};

// Max-heap order (farthest on top) and min-heap order (nearest on top).
bool farther_on_top(const HnswCandidate& a, const HnswCandidate& b) { return a < b; }
bool nearer_on_top(const HnswCandidate& a, const HnswCandidate& b) { return b < a; }

}  // namespace

// Storage of one graph. Point i owns the floats [i * dim, i * dim + lengths[i])
// of `vectors`, its layer-0 list at base[i * kBaseStride] and, for each layer
// l in 1..levels[i], a list at upper[i][(l - 1) * kUpperStride].
//
// While `add_points` runs, the arrays are sized beforehand and then only
// written in place: a point's vector and length by the one worker inserting
// it, before any list names it; a list only under its stripe lock; the entry
// point under entry_mu. Lists are read under their stripe lock then too.
struct HnswGraph::Impl {
  Impl(size_t max_length, uint64_t s)
      : dim(max_length), seed(s), rng(s), stripes(new std::mutex[kLockStripes]) {}

  Expected<void, std::string> add_points(size_t begin, size_t end, const VectorAt& at);
  void insert_point(uint32_t c);
  void connect(uint32_t n, uint32_t c, size_t layer, float distance);

  template <bool kLocked>
  uint32_t greedy(std::span<const float> q, uint32_t cur, float& cur_distance, size_t layer) const;
  template <bool kLocked>
  std::vector<HnswCandidate> search_layer(std::span<const float> q, uint32_t start, float start_distance,
                                          size_t ef, size_t layer, uint32_t skip) const;
  template <bool kLocked>
  size_t read_links(uint32_t id, size_t layer, uint32_t* out) const;

  const float* vector_of(uint32_t id) const { return vectors.data() + static_cast<size_t>(id) * dim; }
  std::span<const float> point(uint32_t id) const { return {vector_of(id), lengths[id]}; }
  std::mutex& stripe(uint32_t id) const { return stripes[id % kLockStripes]; }

  uint32_t* links(uint32_t id, size_t layer) {
    return layer == 0 ? base.data() + static_cast<size_t>(id) * kBaseStride
                      : upper[id].data() + (layer - 1) * kUpperStride;
  }
  const uint32_t* links(uint32_t id, size_t layer) const { return const_cast<Impl*>(this)->links(id, layer); }

  // The VectorPoint distance between a query and point `id`.
  float distance_to(std::span<const float> q, uint32_t id) const {
    if (q.size() != lengths[id]) return kFar;
    const float d = dot(q.data(), vector_of(id), q.size());
    if (std::isnan(d)) return kFar;
    return 1.0f - std::clamp(d, -1.0f, 1.0f);
  }
  float distance_between(uint32_t a, uint32_t b) const { return distance_to(point(a), b); }

  const size_t dim;
  const uint64_t seed;
  std::mt19937_64 rng;  // draws the layers, on the thread that calls add_points
  const DotKernel dot = pick_dot();

  std::vector<float> vectors;
  std::vector<uint32_t> lengths;
  std::vector<uint8_t> levels;
  std::vector<uint32_t> base;
  std::vector<std::vector<uint32_t>> upper;
  size_t count = 0;  // points fully inserted

  std::mutex entry_mu;  // guards entry and max_level while points are inserted
  uint32_t entry = kNone;
  size_t max_level = 0;

  std::unique_ptr<std::mutex[]> stripes;
  mutable VisitedPool visited;
};

template <bool kLocked>
size_t HnswGraph::Impl::read_links(uint32_t id, size_t layer, uint32_t* out) const {
  std::unique_lock<std::mutex> lock;
  if constexpr (kLocked) lock = std::unique_lock(stripe(id));
  const uint32_t* l = links(id, layer);
  const size_t n = l[0];
  std::copy(l + 1, l + 1 + n, out);
  return n;
}

// Walks to the nearest neighbour as long as one is nearer than the current point.
template <bool kLocked>
uint32_t HnswGraph::Impl::greedy(std::span<const float> q, uint32_t cur, float& cur_distance,
                                 size_t layer) const {
  uint32_t buf[kHnswMaxM0];
  for (bool moved = true; moved;) {
    moved = false;
    const size_t n = read_links<kLocked>(cur, layer, buf);
    for (size_t i = 0; i < n; ++i) {
      const float d = distance_to(q, buf[i]);
      if (d < cur_distance) {
        cur_distance = d;
        cur = buf[i];
        moved = true;
      }
    }
  }
  return cur;
}

// The best-first search of one layer: up to `ef` points nearest to `q`
// reached from `start`, nearest first, without `skip`.
template <bool kLocked>
std::vector<HnswCandidate> HnswGraph::Impl::search_layer(std::span<const float> q, uint32_t start,
                                                         float start_distance, size_t ef, size_t layer,
                                                         uint32_t skip) const {
  auto marks = visited.take();
  marks->start(lengths.size());
  std::vector<HnswCandidate> top;    // the best so far, farthest on top
  std::vector<HnswCandidate> front;  // still to expand, nearest on top
  top.reserve(ef + 1);
  marks->first_visit(start);
  top.push_back({start_distance, start});
  front.push_back({start_distance, start});
  float bound = start_distance;
  uint32_t buf[kHnswMaxM0];
  while (!front.empty()) {
    std::pop_heap(front.begin(), front.end(), nearer_on_top);
    const HnswCandidate c = front.back();
    front.pop_back();
    if (c.distance > bound) break;
    const size_t n = read_links<kLocked>(c.id, layer, buf);
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n) _mm_prefetch(reinterpret_cast<const char*>(vector_of(buf[i + 1])), _MM_HINT_T0);
      const uint32_t id = buf[i];
      if (!marks->first_visit(id)) continue;
      const float d = distance_to(q, id);
      if (top.size() < ef || d < bound) {
        front.push_back({d, id});
        std::push_heap(front.begin(), front.end(), nearer_on_top);
        top.push_back({d, id});
        std::push_heap(top.begin(), top.end(), farther_on_top);
        if (top.size() > ef) {
          std::pop_heap(top.begin(), top.end(), farther_on_top);
          top.pop_back();
        }
        bound = top.front().distance;
      }
    }
  }
  visited.give(std::move(marks));
  std::sort_heap(top.begin(), top.end(), farther_on_top);  // nearest first
  if (skip != kNone) std::erase_if(top, [skip](const HnswCandidate& c) { return c.id == skip; });
  return top;
}

// Adds `c` (at `distance` from `n`) to n's list on `layer`; a full list keeps
// its best by the selection heuristic over its members and `c`.
void HnswGraph::Impl::connect(uint32_t n, uint32_t c, size_t layer, float distance) {
  const size_t cap = layer == 0 ? kHnswMaxM0 : kHnswM;
  std::lock_guard lock(stripe(n));
  uint32_t* l = links(n, layer);
  const size_t have = l[0];
  if (std::find(l + 1, l + 1 + have, c) != l + 1 + have) return;
  if (have < cap) {
    l[1 + have] = c;
    l[0] = static_cast<uint32_t>(have + 1);
    return;
  }
  std::vector<HnswCandidate> cands;
  cands.reserve(have + 1);
  for (size_t i = 0; i < have; ++i) cands.push_back({distance_between(n, l[1 + i]), l[1 + i]});
  cands.push_back({distance, c});
  std::sort(cands.begin(), cands.end());
  select_neighbours(cands, cap, [this](uint32_t a, uint32_t b) { return distance_between(a, b); });
  l[0] = static_cast<uint32_t>(cands.size());
  for (size_t i = 0; i < cands.size(); ++i) l[1 + i] = cands[i].id;
}

// Inserts point `c`, whose vector and layer are in place, into the graph.
//
// The neighbours of every layer are chosen first, top down; the links are
// then made bottom up. So by the time `c` can be reached on a layer, its
// lists on that layer and all below are in place: a concurrent insert that
// descends to `c` never starts a lower layer's search from an empty list,
// and never links to `c` on a layer whose list `c` has yet to write.
void HnswGraph::Impl::insert_point(uint32_t c) {
  const size_t level = levels[c];
  uint32_t ep;
  size_t top;
  {
    std::lock_guard lock(entry_mu);
    if (entry == kNone) {  // the first point
      entry = c;
      max_level = level;
      return;
    }
    ep = entry;
    top = max_level;
  }
  const std::span<const float> q = point(c);
  float d = distance_to(q, ep);
  uint32_t cur = ep;
  for (size_t l = top; l > level; --l) cur = greedy<true>(q, cur, d, l);
  auto by_distance = [this](uint32_t a, uint32_t b) { return distance_between(a, b); };
  const size_t linked_top = std::min(level, top);
  std::vector<std::vector<HnswCandidate>> chosen(linked_top + 1);
  for (size_t l = linked_top + 1; l-- > 0;) {
    std::vector<HnswCandidate>& cands = chosen[l];
    cands = search_layer<true>(q, cur, d, kHnswEfConstruction, l, c);
    if (cands.empty()) continue;
    cur = cands.front().id;  // where the next layer's search starts
    d = cands.front().distance;
    select_neighbours(cands, kHnswM, by_distance);
  }
  for (size_t l = 0; l <= linked_top; ++l) {
    {
      std::lock_guard lock(stripe(c));
      uint32_t* own = links(c, l);
      own[0] = static_cast<uint32_t>(chosen[l].size());
      for (size_t i = 0; i < chosen[l].size(); ++i) own[1 + i] = chosen[l][i].id;
    }
    for (const HnswCandidate& n : chosen[l]) connect(n.id, c, l, n.distance);
  }
  if (level > top) {
    std::lock_guard lock(entry_mu);
    if (level > max_level) {
      entry = c;
      max_level = level;
    }
  }
}

Expected<void, std::string> HnswGraph::Impl::add_points(size_t begin, size_t end, const VectorAt& at) {
  if (begin >= end) return {};
  if (end >= kNone) return unexpected(std::string("too many points for one graph"));
  vectors.resize(end * dim);
  lengths.resize(end);
  levels.resize(end);
  base.resize(end * kBaseStride, 0);
  upper.resize(end);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (size_t i = begin; i < end; ++i) {
    const size_t level = hnsw_level(1.0 - uniform(rng));  // in (0, 1]
    levels[i] = static_cast<uint8_t>(level);
    if (level > 0) upper[i].assign(level * kUpperStride, 0);
  }

  const size_t serial_end = std::clamp(kSerialPoints, begin, end);
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t workers = std::clamp<size_t>((end - serial_end) / kPointsPerWorker, 1, hw);
  std::atomic<size_t> next{begin};
  std::atomic<bool> failed{false};
  std::mutex err_mu;
  std::string error;  // guarded by err_mu
  auto work = [&](size_t stop) {
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1);
      if (i >= stop) break;
      try {
        const std::span<const float> v = at(i);
        if (v.size() > dim) throw std::length_error("point longer than the graph's points");
        std::copy(v.begin(), v.end(), vectors.begin() + static_cast<ptrdiff_t>(i * dim));
        lengths[i] = static_cast<uint32_t>(v.size());
        insert_point(static_cast<uint32_t>(i));
      } catch (const std::exception& e) {
        std::lock_guard lock(err_mu);
        if (!failed.exchange(true)) error = e.what();
      }
    }
  };

  work(serial_end);
  next = serial_end;
  std::vector<std::thread> pool;
  for (size_t t = 1; t < workers && !failed; ++t) {
    try {
      pool.emplace_back(work, end);
    } catch (const std::exception&) {
      break;  // fewer workers; the calling thread still finishes the job
    }
  }
  work(end);
  for (auto& th : pool) th.join();
  if (failed) return unexpected(error.empty() ? std::string("graph insert failed") : error);
  count = end;
  return {};
}

HnswGraph::HnswGraph(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HnswGraph::~HnswGraph() = default;

Expected<std::unique_ptr<HnswGraph>, std::string> HnswGraph::build(size_t count, const VectorAt& at) {
  std::random_device rd;
  const uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return build_seeded(count, at, seed);
}

Expected<std::unique_ptr<HnswGraph>, std::string> HnswGraph::build_seeded(size_t count, const VectorAt& at,
                                                                          uint64_t seed) {
  try {
    size_t max_length = 0;
    for (size_t i = 0; i < count; ++i) max_length = std::max(max_length, at(i).size());
    auto impl = std::make_unique<Impl>(max_length, seed);
    HV_TRY(impl->add_points(0, count, at));
    return std::unique_ptr<HnswGraph>(new HnswGraph(std::move(impl)));
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

bool HnswGraph::fits(size_t length) const { return length <= impl_->dim; }

size_t HnswGraph::size() const { return impl_->count; }

size_t HnswGraph::max_length() const { return impl_->dim; }

Expected<void, std::string> HnswGraph::extend(size_t new_count, const VectorAt& at) {
  if (new_count <= impl_->count) return {};
  try {
    return impl_->add_points(impl_->count, new_count, at);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

Expected<std::vector<GraphHit>, std::string> HnswGraph::search(std::span<const float> query,
                                                               size_t n) const {
  const Impl& g = *impl_;
  if (g.count == 0 || n == 0) return std::vector<GraphHit>{};
  try {
    uint32_t cur = g.entry;
    float d = g.distance_to(query, cur);
    for (size_t l = g.max_level; l > 0; --l) cur = g.greedy<false>(query, cur, d, l);
    const auto found = g.search_layer<false>(query, cur, d, std::max(kHnswEfSearch, n), 0, kNone);
    std::vector<GraphHit> hits;
    hits.reserve(std::min(n, found.size()));
    for (size_t i = 0; i < found.size() && i < n; ++i) hits.push_back({found[i].id, found[i].distance});
    return hits;
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

uint64_t HnswGraph::seed() const { return impl_->seed; }

size_t HnswGraph::level_of(size_t label) const {
  return label < impl_->count ? impl_->levels[label] : 0;
}

size_t HnswGraph::top_level() const { return impl_->max_level; }

std::vector<uint32_t> HnswGraph::neighbours(size_t label, size_t layer) const {
  if (label >= impl_->count || layer > impl_->levels[label]) return {};
  const uint32_t* l = impl_->links(static_cast<uint32_t>(label), layer);
  return std::vector<uint32_t>(l + 1, l + 1 + l[0]);
}

}  // namespace halvane
