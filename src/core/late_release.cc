#include "core/late_release.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace halvane {

namespace {

class Releaser {
 public:
  void push(int fd) {
    {
      std::lock_guard lock(mu_);
      if (!started_) {
        // Detached, and the releaser itself is never destroyed: nothing at
        // exit waits for it or runs after it.
        std::thread([this] { loop(); }).detach();
        started_ = true;
      }
      queue_.push_back(fd);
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
    for (const int fd : current().queue_) (void)::close(fd);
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
      const int fd = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (void)::close(fd);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> queue_;  // guarded by mu_
  bool started_ = false;   // guarded by mu_
};

}  // namespace

int hold_for_release(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

void release_later(int fd) {
  if (fd >= 0) Releaser::current().push(fd);
}

void release_now(int fd) {
  if (fd >= 0) (void)::close(fd);
}

}  // namespace halvane
