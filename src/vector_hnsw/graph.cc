#include "vector_hnsw/graph.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>

#include "vector_hnsw/kernels.h"

namespace halvane {
namespace {

constexpr float kFar = std::numeric_limits<float>::max();
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// A neighbour list is a count followed by room for the most ids of its layer.
constexpr size_t kBaseStride = 1 + kHnswMaxM0;
constexpr size_t kUpperStride = 1 + kHnswM;

// Allocator of a graph's large arrays. Searches touch them at random, so
// with ordinary 4 KiB pages nearly every vector read would also miss the
// TLB: blocks of 2 MiB and more are 2 MiB aligned and offered huge pages.
template <class T>
struct HugePageAllocator {
  static constexpr size_t kHugePage = size_t{2} << 20;
  using value_type = T;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    void* p = nullptr;
    if (bytes >= kHugePage) {
      const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      p = std::aligned_alloc(kHugePage, rounded);
      if (p) ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it, plain pages
    } else {
      p = std::malloc(bytes ? bytes : 1);
    }
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }

  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

// The VectorPoint distance for a dot product of two vectors of one length.
float distance_of_dot(float dot) {
  if (std::isnan(dot)) return kFar;
  return 1.0f - std::clamp(dot, -1.0f, 1.0f);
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
  // Asks for the first cache lines of point `id`'s vector ahead of its
  // distance; the processor's own prefetcher follows the rest. (Asking for
  // every line of every vector measured slower: it ties up the line-fill
  // buffers.)
  void prefetch_point(uint32_t id) const {
    const char* p = reinterpret_cast<const char*>(vector_of(id));
    _mm_prefetch(p, _MM_HINT_T0);
    if (dim * sizeof(float) > 64) _mm_prefetch(p + 64, _MM_HINT_T0);
  }
  // Asks for the cache lines of point `id`'s layer-0 list (upper lists are few).
  void prefetch_links(uint32_t id, size_t layer) const {
    if (layer != 0) return;
    const char* p = reinterpret_cast<const char*>(base.data() + static_cast<size_t>(id) * kBaseStride);
    for (size_t off = 0; off < kBaseStride * sizeof(uint32_t); off += 64) _mm_prefetch(p + off, _MM_HINT_T0);
  }
  void distances(std::span<const float> q, const uint32_t* ids, size_t n, float* out) const;
  bool any_nearer(const HnswCandidate& c, std::span<const HnswCandidate> kept) const;
  void select(std::vector<HnswCandidate>& sorted, size_t m) const {
    select_neighbours_by(sorted, m, [this](const HnswCandidate& c, std::span<const HnswCandidate> kept) {
      return any_nearer(c, kept);
    });
  }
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
    return distance_of_dot(graph_dot(q.data(), vector_of(id), q.size()));
  }

  const size_t dim;
  const uint64_t seed;
  std::mt19937_64 rng;  // draws the layers, on the thread that calls add_points

  HugeVector<float> vectors;
  std::vector<uint32_t> lengths;
  std::vector<uint8_t> levels;
  HugeVector<uint32_t> base;
  std::vector<std::vector<uint32_t>> upper;
  size_t count = 0;  // points fully inserted

  std::mutex entry_mu;  // guards entry and max_level while points are inserted
  uint32_t entry = kNone;
  size_t max_level = 0;

  std::unique_ptr<std::mutex[]> stripes;
  mutable VisitedPool visited;
};

// out[i] = distance_to(q, ids[i]) for i < n, four at a time where the four
// have the query's length, with the next four's vectors on their way.
void HnswGraph::Impl::distances(std::span<const float> q, const uint32_t* ids, size_t n,
                                float* out) const {
  for (size_t i = 0; i < n && i < 4; ++i) prefetch_point(ids[i]);
  size_t i = 0;
  while (i < n) {
    for (size_t j = i + 4; j < n && j < i + 8; ++j) prefetch_point(ids[j]);
    const bool batch = i + 4 <= n && lengths[ids[i]] == q.size() && lengths[ids[i + 1]] == q.size() &&
                       lengths[ids[i + 2]] == q.size() && lengths[ids[i + 3]] == q.size();
    if (!batch) {
      out[i] = distance_to(q, ids[i]);
      ++i;
      continue;
    }
    const float* b[4] = {vector_of(ids[i]), vector_of(ids[i + 1]), vector_of(ids[i + 2]),
                         vector_of(ids[i + 3])};
    float dots[4];
    graph_dot4(q.data(), b, q.size(), dots);
    for (size_t k = 0; k < 4; ++k) out[i + k] = distance_of_dot(dots[k]);
    i += 4;
  }
}

// The selection rule's test: is one of `kept` strictly nearer to `c` than
// the base point is? Asked four at a time.
bool HnswGraph::Impl::any_nearer(const HnswCandidate& c, std::span<const HnswCandidate> kept) const {
  const std::span<const float> v = point(c.id);
  uint32_t ids[4];
  float d[4];
  for (size_t i = 0; i < kept.size(); i += 4) {
    const size_t n = std::min<size_t>(4, kept.size() - i);
    for (size_t k = 0; k < n; ++k) ids[k] = kept[i + k].id;
    distances(v, ids, n, d);
    for (size_t k = 0; k < n; ++k) {
      if (d[k] < c.distance) return true;
    }
  }
  return false;
}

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
  float dist[kHnswMaxM0];
  for (bool moved = true; moved;) {
    moved = false;
    const size_t n = read_links<kLocked>(cur, layer, buf);
    distances(q, buf, n, dist);
    for (size_t i = 0; i < n; ++i) {
      const float d = dist[i];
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
  float dist[kHnswMaxM0];
  while (!front.empty()) {
    std::pop_heap(front.begin(), front.end(), nearer_on_top);
    const HnswCandidate c = front.back();
    front.pop_back();
    if (c.distance > bound) break;
    const size_t listed = read_links<kLocked>(c.id, layer, buf);
    size_t n = 0;  // the unvisited ones, moved to the front of buf
    for (size_t i = 0; i < listed; ++i) {
      if (marks->first_visit(buf[i])) buf[n++] = buf[i];
    }
    distances(q, buf, n, dist);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t id = buf[i];
      const float d = dist[i];
      if (top.size() < ef || d < bound) {
        prefetch_links(id, layer);  // likely expanded soon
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
  float dist[kHnswMaxM0];
  distances(point(n), l + 1, have, dist);
  std::vector<HnswCandidate> cands;
  cands.reserve(have + 1);
  for (size_t i = 0; i < have; ++i) cands.push_back({dist[i], l[1 + i]});
  cands.push_back({distance, c});
  std::sort(cands.begin(), cands.end());
  select(cands, cap);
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
  const size_t linked_top = std::min(level, top);
  std::vector<std::vector<HnswCandidate>> chosen(linked_top + 1);
  for (size_t l = linked_top + 1; l-- > 0;) {
    std::vector<HnswCandidate>& cands = chosen[l];
    cands = search_layer<true>(q, cur, d, kHnswEfConstruction, l, c);
    if (cands.empty()) continue;
    cur = cands.front().id;  // where the next layer's search starts
    d = cands.front().distance;
    select(cands, kHnswM);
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
