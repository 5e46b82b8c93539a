#include "embedding/compute_pool.h"

#include <immintrin.h>

namespace halvane {

namespace {
// How long an idle worker polls for the next run before it sleeps: the runs
// of one forward pass follow each other within microseconds.
constexpr int kSpinRounds = 4000;
}  // namespace

ComputePool::ComputePool(unsigned threads) {
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
}

ComputePool::~ComputePool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ComputePool::drain_tasks(std::uint32_t gen, const Job& job, unsigned slot) {
  std::uint64_t t = ticket_.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<std::uint32_t>(t >> 32) != gen || (t & 0xFFFFFFFFu) >= job.n) return;
    if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) continue;
    job.call(job.fn, static_cast<std::size_t>(t & 0xFFFFFFFFu), slot);
    done_.fetch_add(1, std::memory_order_acq_rel);
    t = ticket_.load(std::memory_order_acquire);
  }
}

void ComputePool::run_erased(std::size_t n, void* fn, Trampoline call) {
  if (n == 0) return;
  if (workers_.empty() || n == 1) {
    for (std::size_t i = 0; i < n; ++i) call(fn, i, 0);
    return;
  }
  std::uint32_t gen;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gen = generation_.load(std::memory_order_relaxed) + 1;
    job_ = Job{fn, call, n};
    done_.store(0, std::memory_order_relaxed);
    ticket_.store(static_cast<std::uint64_t>(gen) << 32, std::memory_order_release);
    generation_.store(gen, std::memory_order_release);
    wake = sleepers_ > 0;
  }
  // Spinning workers see the new generation by themselves.
  if (wake) cv_.notify_all();
  const Job job{fn, call, n};
  drain_tasks(gen, job, 0);
  // The other threads finish their last tasks; yield now and then in case one
  // of them was descheduled on a busy machine.
  for (int spin = 0; done_.load(std::memory_order_acquire) < n; ++spin) {
    if (spin % 1024 == 1023) {
      std::this_thread::yield();
    } else {
      _mm_pause();
    }
  }
}

void ComputePool::worker_loop(unsigned slot) {
  std::uint32_t seen = 0;
  for (;;) {
    // Polling yields now and then, so that on a busy machine a thread of
    // the run still working, descheduled, can have this core.
    std::uint32_t gen = generation_.load(std::memory_order_acquire);
    for (int spin = 0; gen == seen && spin < kSpinRounds; ++spin) {
      if (spin % 1024 == 1023) {
        std::this_thread::yield();
      } else {
        _mm_pause();
      }
      gen = generation_.load(std::memory_order_acquire);
    }
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (generation_.load(std::memory_order_relaxed) == seen && !stop_) {
        ++sleepers_;
        cv_.wait(lock, [&] { return stop_ || generation_.load(std::memory_order_relaxed) != seen; });
        --sleepers_;
      }
      if (stop_) return;
      seen = generation_.load(std::memory_order_relaxed);
      job = job_;
    }
    drain_tasks(seen, job, slot);
  }
}

}  // namespace halvane
