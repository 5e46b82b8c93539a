// Crash tests: run a writer in a forked child that reports each step as a line
// on a pipe, kill it with SIGKILL at a random moment, and collect every line
// it managed to report.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvane::testing {

struct KilledChild {
  std::vector<std::string> lines;  // every line the child wrote, in order
  int status = 0;                  // its wait status
  bool started = false;            // false when the pipe or the fork failed
};

// `child(fd)` runs in the child and must not return (it reports on `fd` and
// is killed, or _exits). The parent reads `steps` lines (fewer if the child
// ends first), sleeps `delay_us`, kills the child and reads what is left.
inline KilledChild run_and_kill(const std::function<void(int)>& child, int steps,
                                useconds_t delay_us) {
  KilledChild out;
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return out;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    ::_exit(0);
  }
  out.started = true;
  ::close(fds[1]);
  FILE* in = ::fdopen(fds[0], "r");
  char* buf = nullptr;
  std::size_t cap = 0;
  auto read_line = [&] {
    const ssize_t n = ::getline(&buf, &cap, in);
    if (n <= 0) return false;
    out.lines.emplace_back(buf, static_cast<std::size_t>(n) - 1);
    return true;
  };
  while (static_cast<int>(out.lines.size()) < steps && read_line()) {
  }
  ::usleep(delay_us);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &out.status, 0);
  while (read_line()) {
  }
  std::free(buf);
  ::fclose(in);
  return out;
}

}  // namespace halvane::testing
