#include "core/late_release.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace halvane {

namespace {

// One discard of this size holds the disk for about a millisecond.
constexpr off_t kShrinkStep = off_t{1} << 20;

// On a busy disk each step waits its turn behind other writes, and the
// steps free a few hundred MB/s where a whole close frees GB/s; blocks of a
// held file stay in use until it is closed. So with this many files waiting
// behind it, the releaser stops stepping and closes whole.
constexpr std::size_t kPacedBacklog = 4;

struct Held {
  int fd;
  bool shrink;
};

class Releaser {
 public:
  void push(Held held) {
    {
      std::lock_guard lock(mu_);
      if (!started_) {
        // Detached, and the releaser itself is never destroyed: nothing at
        // exit waits for it or runs after it.
        std::thread([this] { loop(); }).detach();
        started_ = true;
      }
      queue_.push_back(held);
    }
    cv_.notify_one();
  }

  // fork(): the child has none of the parent's threads, so it gets a fresh
  // releaser (started on its first push) and closes its copies of what the
  // parent still had queued; the parent's releaser, locked across the fork
  // so that its queue is whole, is left behind in the child untouched.
  static void before_fork() { current().mu_.lock(); }
  static void after_fork_in_parent() { current().mu_.unlock(); }
  static void after_fork_in_child() {
    for (const Held& h : current().queue_) (void)::close(h.fd);
    instance().store(new Releaser(), std::memory_order_release);
  }

  static Releaser& current() {
    static const bool hooked = [] {
      instance().store(new Releaser(), std::memory_order_release);
      ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
      return true;
    }();
    (void)hooked;
    return *instance().load(std::memory_order_acquire);
  }

 private:
  static std::atomic<Releaser*>& instance() {
    static std::atomic<Releaser*> r{nullptr};
    return r;
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !queue_.empty(); });
      const Held h = queue_.front();
      queue_.pop_front();
      lock.unlock();
      if (h.shrink) shrink(h.fd);
      (void)::close(h.fd);
      lock.lock();
    }
  }

  // Frees the file's blocks from its end, kShrinkStep at a time, while fewer
  // than kPacedBacklog files wait. Stops at the first failure (a read-only
  // descriptor, a file system that refuses): the close frees the rest.
  void shrink(int fd) {
    struct stat st {};
    // A file with a name left (a hard link someone made, a backup tool's
    // copy by link) is someone else's file too: only the close may free it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0) return;
    off_t size = st.st_size;
    while (size > 0 && waiting() < kPacedBacklog) {
      size = size > kShrinkStep ? (size - 1) / kShrinkStep * kShrinkStep : 0;
      if (::ftruncate(fd, size) != 0) return;
    }
  }

  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Held> queue_;  // guarded by mu_
  bool started_ = false;   // guarded by mu_
};

}  // namespace

int hold_for_release(const std::filesystem::path& path, bool writable) {
  if (writable) {
    // Refused for writing (permissions, a read-only or immutable file), it
    // is still held, only never shrunk.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 || errno == ENOENT) return fd;
  }
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

void release_later(int fd, bool shrink) {
  if (fd >= 0) Releaser::current().push(Held{fd, shrink});
}

void release_now(int fd) {
  if (fd >= 0) (void)::close(fd);
}

}  // namespace halvane
