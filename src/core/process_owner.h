// Which process an object belongs to, for objects that fork() copies into a
// child along with the memory around them.
//
// A child made by fork() has one thread: none of the threads its parent's
// objects started, and, of their mutexes, whatever state they were in at the
// moment of the fork. An object that owns threads, locks or files (the
// storage engine, the database and session objects of the Python module)
// records its process when it is made; in another process it refuses to be
// used, and it is released without being touched: its threads are not
// joined, its files are neither written, synced nor removed, its mutexes are
// not taken. The memory stays allocated until the child exits.
//
// The check is a load and a compare: the fork generation is counted by a
// handler that runs in every child fork() makes, so no system call is needed
// to tell the processes apart. Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace halvane {

namespace process_detail {
// 0 in the process that loaded the library; one more in each forked child.
extern std::atomic<std::uint64_t> g_fork_generation;
}  // namespace process_detail

class ProcessOwner {
 public:
  // The calling process.
  ProcessOwner() noexcept;

  // Whether the calling process is the one that made this object.
  bool here() const noexcept {
    return generation_ == process_detail::g_fork_generation.load(std::memory_order_relaxed);
  }
  // The id of the process that made this object.
  pid_t pid() const noexcept { return pid_; }

 private:
  std::uint64_t generation_;
  pid_t pid_;
};

}  // namespace halvane
