#include "core/late_release.h"

#include <fcntl.h>
#include <unistd.h>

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

 private:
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

Releaser& releaser() {
  static Releaser* r = new Releaser();
  return *r;
}

}  // namespace

int hold_for_release(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

void release_later(int fd) {
  if (fd >= 0) releaser().push(fd);
}

void release_now(int fd) {
  if (fd >= 0) (void)::close(fd);
}

}  // namespace halvane
