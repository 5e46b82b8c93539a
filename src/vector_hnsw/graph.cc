#include "vector_hnsw/graph.h"

// The library's prefetching reads up to four bytes past the end of an upper
// layer's neighbour list: inside the allocator's chunk (malloc rounds those
// sizes up by at least that much), but outside the requested size, which
// address sanitizers report. Sanitizer builds go without it. Distances use
// the kernels below, not the library's.
#if defined(__SANITIZE_ADDRESS__)
#define NO_MANUAL_VECTORIZATION
#endif
#include <hnswlib/hnswlib.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

namespace halvane {
namespace {

// A point is stored inside the graph as a u32 length followed by
// `max_length` floats: the vector, zero padded. The length travels with the
// point so that the distance can tell vectors of different lengths apart.
size_t point_bytes(size_t max_length) {
  return sizeof(uint32_t) + max_length * sizeof(float);
}

void encode_point(std::span<const float> v, size_t max_length, char* out) {
  const auto len = static_cast<uint32_t>(
      std::min<size_t>(v.size(), std::numeric_limits<uint32_t>::max()));
  const size_t copied = std::min(v.size(), max_length);
  std::memcpy(out, &len, sizeof len);
  char* data = out + sizeof len;
  if (copied) std::memcpy(data, v.data(), copied * sizeof(float));
  if (copied < max_length) std::memset(data + copied * sizeof(float), 0, (max_length - copied) * sizeof(float));
}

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

// The VectorPoint distance over encoded points: the largest finite float when
// the lengths differ, else 1 - clamp(dot, -1, 1).
template <DotKernel Dot>
float encoded_distance(const void* a, const void* b, const void* /*param*/) {
  constexpr float kFar = std::numeric_limits<float>::max();
  uint32_t la = 0;
  uint32_t lb = 0;
  std::memcpy(&la, a, sizeof la);
  std::memcpy(&lb, b, sizeof lb);
  if (la != lb) return kFar;
  const auto* fa = reinterpret_cast<const float*>(static_cast<const char*>(a) + sizeof la);
  const auto* fb = reinterpret_cast<const float*>(static_cast<const char*>(b) + sizeof lb);
  const float dot = Dot(fa, fb, la);
  if (std::isnan(dot)) return kFar;
  return 1.0f - std::clamp(dot, -1.0f, 1.0f);
}

hnswlib::DISTFUNC<float> pick_distance() {
  if (__builtin_cpu_supports("avx")) return &encoded_distance<kernel_dot_avx>;
  return &encoded_distance<kernel_dot>;
}

class PointSpace final : public hnswlib::SpaceInterface<float> {
 public:
  explicit PointSpace(size_t max_length) : bytes_(point_bytes(max_length)) {}
  size_t get_data_size() override { return bytes_; }
  hnswlib::DISTFUNC<float> get_dist_func() override {
    static const hnswlib::DISTFUNC<float> distance = pick_distance();
    return distance;
  }
  void* get_dist_func_param() override { return &bytes_; }

 private:
  size_t bytes_;
};

// Points per worker below which another thread does not pay off.
constexpr size_t kPointsPerWorker = 64;

}  // namespace

struct HnswGraph::Impl {
  explicit Impl(size_t len) : max_length(len), space(len) {}

  // Inserts points [begin, end) on a data-parallel pool of workers (the
  // calling thread among them) and waits for all of them.
  Expected<void, std::string> add_points(size_t begin, size_t end, const VectorAt& at);

  size_t max_length;
  PointSpace space;  // must outlive `hnsw`, which points into it
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;
};

Expected<void, std::string> HnswGraph::Impl::add_points(size_t begin, size_t end,
                                                        const VectorAt& at) {
  auto& g = *this;
  if (begin >= end) return {};
  const size_t n = end - begin;
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t workers = std::clamp<size_t>(n / kPointsPerWorker, 1, hw);

  std::atomic<size_t> next{begin};
  std::atomic<bool> failed{false};
  std::mutex err_mu;
  std::string error;
  auto work = [&] {
    std::vector<char> buf(point_bytes(g.max_length));
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1);
      if (i >= end) break;
      try {
        encode_point(at(i), g.max_length, buf.data());
        g.hnsw->addPoint(buf.data(), static_cast<hnswlib::labeltype>(i));
      } catch (const std::exception& e) {
        std::lock_guard lock(err_mu);
        if (!failed.exchange(true)) error = e.what();
      }
    }
  };

  std::vector<std::thread> pool;
  for (size_t t = 1; t < workers; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::exception&) {
      break;  // fewer workers; the calling thread still finishes the job
    }
  }
  work();
  for (auto& th : pool) th.join();
  if (failed) return unexpected(error.empty() ? std::string("graph insert failed") : error);
  return {};
}

HnswGraph::HnswGraph(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HnswGraph::~HnswGraph() = default;

Expected<std::unique_ptr<HnswGraph>, std::string> HnswGraph::build(size_t count, const VectorAt& at) {
  try {
    size_t max_length = 0;
    for (size_t i = 0; i < count; ++i) max_length = std::max(max_length, at(i).size());
    auto impl = std::make_unique<Impl>(max_length);
    std::random_device rd;
    const size_t seed = (static_cast<size_t>(rd()) << 32) ^ rd();
    impl->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(
        &impl->space, std::max<size_t>(count, 1), kHnswM, kHnswEfConstruction, seed);
    impl->hnsw->setEf(kHnswEfSearch);
    HV_TRY(impl->add_points(0, count, at));
    return std::unique_ptr<HnswGraph>(new HnswGraph(std::move(impl)));
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

bool HnswGraph::fits(size_t length) const { return length <= impl_->max_length; }

size_t HnswGraph::size() const { return impl_->hnsw->cur_element_count; }

size_t HnswGraph::max_length() const { return impl_->max_length; }

Expected<void, std::string> HnswGraph::extend(size_t new_count, const VectorAt& at) {
  auto& h = *impl_->hnsw;
  const size_t have = h.cur_element_count;
  if (new_count <= have) return {};
  try {
    if (new_count > h.max_elements_) {
      // Grow geometrically so that a bucket receiving one write per search
      // does not reallocate its graph every time.
      h.resizeIndex(std::max(new_count, h.max_elements_ + h.max_elements_ / 2));
    }
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  return impl_->add_points(have, new_count, at);
}

Expected<std::vector<GraphHit>, std::string> HnswGraph::search(std::span<const float> query,
                                                               size_t n) const {
  try {
    std::vector<char> buf(point_bytes(impl_->max_length));
    encode_point(query, impl_->max_length, buf.data());
    auto pq = impl_->hnsw->searchKnn(buf.data(), n);  // farthest on top
    std::vector<GraphHit> hits(pq.size());
    for (size_t i = hits.size(); i-- > 0;) {
      hits[i] = GraphHit{static_cast<size_t>(pq.top().second), pq.top().first};
      pq.pop();
    }
    return hits;
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

}  // namespace halvane
