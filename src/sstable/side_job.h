// A job run beside the caller's own work: on a thread of its own, or, when
// told not to or no thread can be had, on the caller at once (so the
// caller's code is the same either way). join() waits for it and rethrows
// what it threw; the destructor only waits. Not thread-safe: one owner
// joins it.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace halvane {

class SideJob {
 public:
  SideJob(bool on_thread, std::function<void()> job) : job_(std::move(job)) {
    if (on_thread) {
      try {
        thread_.emplace([this] {
          try {
            job_();
          } catch (...) {
            thrown_ = std::current_exception();
          }
        });
        return;
      } catch (const std::system_error&) {
      }
    }
    job_();
  }
  SideJob(const SideJob&) = delete;
  SideJob& operator=(const SideJob&) = delete;
  ~SideJob() { wait(); }

  void join() {
    wait();
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }

 private:
  void wait() {
    if (thread_ && thread_->joinable()) thread_->join();
  }

  std::function<void()> job_;
  std::exception_ptr thrown_;  // written by the thread, read after it ended
  std::optional<std::thread> thread_;
};

}  // namespace halvane
