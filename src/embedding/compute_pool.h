// A small data-parallel pool for the model's tensor arithmetic: run(n, fn)
// calls fn(0) ... fn(n-1) spread over the pool's threads and the caller's.
// One run at a time (the embedder serialises its calls).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace halvane {

class ComputePool {
 public:
  // `threads` counts the caller: 1 runs everything on the calling thread.
  explicit ComputePool(unsigned threads);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }
  void run(std::size_t n, const std::function<void(std::size_t)>& fn);

 private:
  void worker_loop();
  // Runs tasks of run `gen` until none is left; stale runs take nothing.
  void drain_tasks(std::uint32_t gen, const std::function<void(std::size_t)>& fn, std::size_t n);

  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<std::uint32_t> generation_{0};
  const std::function<void(std::size_t)>* fn_ = nullptr;  // guarded by mu_
  std::size_t n_ = 0;                                     // guarded by mu_
  // The next task: run generation in the high 32 bits, task index below.
  std::atomic<std::uint64_t> ticket_{0};
  std::atomic<std::size_t> done_{0};
};

}  // namespace halvane
