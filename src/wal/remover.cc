#include "wal/remover.h"

#include <algorithm>
#include <system_error>

#include "core/fs.h"

namespace halvane {

namespace {
// A thread more per this many segments waiting, up to kThreads.
constexpr std::size_t kSegmentsPerThread = 256;
}  // namespace

void SegmentRemover::hand(std::vector<std::string> names, bool held) {
  if (names.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    for (std::string& n : names) queue_.push_back(std::move(n));
    if (held) held_.store(true, std::memory_order_release);
    const std::size_t wanted =
        std::min(kThreads, 1 + (queue_.size() + busy_) / kSegmentsPerThread);
    while (threads_.size() < wanted) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    if (threads_.empty()) {
      // No thread to be had: the names stay queued for a later hand-over;
      // the next opening collects them if none comes.
      return;
    }
  }
  work_cv_.notify_all();
}

void SegmentRemover::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] {
      return stop_ || (!queue_.empty() && !held_.load(std::memory_order_relaxed));
    });
    if (stop_) return;
    std::string name = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    // A file already gone (removed by an earlier life of the log that was
    // not made durable, say) is no error; any failure leaves the file to
    // the next opening's collection.
    (void)file_system().remove(dir_ / name);
    lock.lock();
    --busy_;
    ++removed_;
    if (queue_.empty() && busy_ == 0) idle_cv_.notify_all();
  }
}

void SegmentRemover::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    queue_.clear();
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  idle_cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

void SegmentRemover::resume_held() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!held_.load(std::memory_order_relaxed)) return;
    held_.store(false, std::memory_order_release);
  }
  work_cv_.notify_all();
}

void SegmentRemover::wait_idle() {
  resume_held();
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [this] {
    return stop_ || threads_.empty() || (queue_.empty() && busy_ == 0);
  });
}

std::size_t SegmentRemover::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size() + busy_;
}

std::uint64_t SegmentRemover::removed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return removed_;
}

}  // namespace halvane
