// SegmentRemover: removes collected log segments by name on background
// threads, so that a collection of very many segments (the drain of a store
// with many partitions, the leftovers an opening finds) returns at once
// instead of waiting for the file system to free each file (an unlink that
// frees blocks costs hundreds of microseconds on a file system with online
// discard: 100,000 of them are tens of seconds).
//
// What is handed over is already gone as far as the log is concerned: no
// partition lists or counts it, and no segment of that name is made again in
// the life of the log (segment numbers of a partition only grow). A removal
// is not made durable: a crash may bring a removed or not yet removed
// segment back, and the next opening, which finds segments whose entries the
// tables all hold, collects them again.
//
// A drain hands its segments over held: nothing is removed until the log is
// next appended to (resume()), so that a directory copied after a drain, with
// writes stopped, does not change under the copy. A log closed before that
// leaves them to the next opening.
//
// Memory: one file name (about 40-80 bytes) per segment waiting; no
// descriptor is held for any of them. Threads: up to kThreads, started on
// the first hand-over that needs them, joined by stop().
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvane {

class SegmentRemover {
 public:
  static constexpr std::size_t kThreads = 4;

  explicit SegmentRemover(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~SegmentRemover() { stop(); }
  SegmentRemover(const SegmentRemover&) = delete;
  SegmentRemover& operator=(const SegmentRemover&) = delete;

  // Queues the files `names` (names in the directory) for removal. With
  // `held`, the removal of everything queued waits for resume(). After
  // stop(), nothing more is removed: the names are dropped.
  void hand(std::vector<std::string> names, bool held = false);
  // Lets held removals go on; cheap when nothing is held (one atomic load).
  void resume() {
    if (held_.load(std::memory_order_acquire)) resume_held();
  }
  // Lets the removal under way on each thread finish, leaves the rest on
  // disk and joins the threads (the next opening of the log collects what is
  // left). Idempotent.
  void stop();
  // Lets held removals go on (resume()), then blocks until every handed
  // segment is removed (or stop() was called).
  void wait_idle();
  // Segments handed over and not removed yet.
  std::size_t pending() const;
  // Segments removed so far.
  std::uint64_t removed() const;

 private:
  void run();
  void resume_held();

  const std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> queue_;   // guarded by mu_
  std::size_t busy_ = 0;            // removals under way; guarded by mu_
  std::uint64_t removed_ = 0;       // guarded by mu_
  bool stop_ = false;               // guarded by mu_
  // Removals wait for resume(); written under mu_, read without it by
  // resume()'s fast path.
  std::atomic<bool> held_{false};
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace halvane
