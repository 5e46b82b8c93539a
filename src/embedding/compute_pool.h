// A small data-parallel pool for the model's tensor arithmetic: run(n, fn)
// calls fn(0) ... fn(n-1) spread over the pool's threads and the caller's.
//
// Thread-safety: one run at a time per pool (the embedder serialises its
// calls); run blocks until every task of the run has finished. A task may be
// given the slot of the thread running it, 0 ... size()-1, unique among the
// threads of one run, so tasks can use per-thread scratch memory.
// Callers decide how many tasks a piece of work is worth: a run of one task
// executes on the calling thread and wakes nobody.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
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

  // fn(task) or fn(task, slot) for every task in [0, n).
  template <class F>
  void run(std::size_t n, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    run_erased(n, &fn, [](void* f, std::size_t task, unsigned slot) {
      if constexpr (std::is_invocable_v<Fn&, std::size_t, unsigned>) {
        (*static_cast<Fn*>(f))(task, slot);
      } else {
        (void)slot;
        (*static_cast<Fn*>(f))(task);
      }
    });
  }

 private:
  using Trampoline = void (*)(void*, std::size_t, unsigned);
  struct Job {
    void* fn = nullptr;
    Trampoline call = nullptr;
    std::size_t n = 0;
  };

  void run_erased(std::size_t n, void* fn, Trampoline call);
  void worker_loop(unsigned slot);
  // Runs tasks of run `gen` until none is left; stale runs take nothing.
  void drain_tasks(std::uint32_t gen, const Job& job, unsigned slot);

  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                    // guarded by mu_
  int sleepers_ = 0;                     // workers waiting on cv_, guarded by mu_
  std::atomic<std::uint32_t> generation_{0};
  Job job_;                              // written before generation_ is published
  // The next task: run generation in the high 32 bits, task index below.
  std::atomic<std::uint64_t> ticket_{0};
  std::atomic<std::size_t> done_{0};
};

}  // namespace halvane
