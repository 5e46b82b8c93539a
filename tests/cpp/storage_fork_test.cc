// An engine inherited by a child of fork(): the child's copy has none of the
// engine's threads. Dropping it there must neither join them nor touch the
// parent's files or lock, and the child can open an engine of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/engine_fixture.h"
#include "support/sanitizer.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using testing::make_record;
using testing::note;
using testing::open_test_engine;
using testing::TempDir;

// Size, modification time and inode of every file under `dir`.
std::map<std::string, std::tuple<off_t, std::int64_t, ino_t>> file_states(const fs::path& dir) {
  std::map<std::string, std::tuple<off_t, std::int64_t, ino_t>> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (!entry.is_regular_file() || ::stat(entry.path().c_str(), &st) != 0) continue;
    out[entry.path().string()] = {st.st_size,
                                  st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec,
                                  st.st_ino};
  }
  return out;
}

// Runs `child` in a forked child (which ends with its result as exit code,
// or is killed after 300 s, a guard against a hang only: on a machine whose
// disk is busy, the syncs of a child beside a busy engine took over 60 s) and
// returns the child's wait status.
template <class Child>
int in_child(Child&& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(300);
    ::_exit(child());
  }
  int status = -1;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(EngineFork, ChildDropsItsCopyWithoutTouchingTheParentsStore) {
  HALVANE_SKIP_UNDER_SANITIZER("forks a child the sanitizer runtime cannot follow");
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  auto engine = open_test_engine(dir);
  ASSERT_NE(engine, nullptr);
  std::vector<EventId> ids;
  for (int i = 0; i < 20; ++i) {
    auto id = engine->write_auto(make_record("acme", note("before " + std::to_string(i))));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  ASSERT_TRUE(engine->sync());
  const auto before = file_states(dir);

  const int status = in_child([&] {
    if (engine->opened_in_this_process()) return 2;
    if (engine->owner_pid() != ::getppid()) return 3;
    engine.reset();  // the child's last pointer to its copy
    // Nothing changed, and the directory is still locked by the parent.
    if (file_states(dir) != before) return 4;
    auto second = StorageEngine::open(testing::test_config(dir));
    if (second || second.error().get_if<OrviError::LockHeldByProcess>() == nullptr) return 5;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // The parent goes on: writes, drains, and finds everything after reopening.
  EXPECT_TRUE(engine->opened_in_this_process());
  auto after = engine->write_auto(make_record("acme", note("after")));
  ASSERT_TRUE(after);
  ids.push_back(*after);
  ASSERT_TRUE(engine->drain());
  engine.reset();
  engine = open_test_engine(dir);
  ASSERT_NE(engine, nullptr);
  for (const EventId& id : ids) EXPECT_TRUE(engine->get(id).has_value());
}

TEST(EngineFork, ChildDoesNotKeepTheStoreLockedWhenTheOpenerDies) {
  HALVANE_SKIP_UNDER_SANITIZER("forks a child the sanitizer runtime cannot follow");
  // The opener (a child of the test) forks an heir, which drops its copy or
  // keeps it, and stays alive; the opener is killed, never unlocking. The
  // directory is free as soon as the opener is gone.
  for (const bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "the heir dropped its copy" : "the heir kept its copy");
    TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t opener = ::fork();
    ASSERT_GE(opener, 0);
    if (opener == 0) {
      ::alarm(60);
      ::close(report[0]);
      auto engine = StorageEngine::open(testing::test_config(dir));
      if (!engine) ::_exit(2);
      const pid_t heir = ::fork();
      if (heir == 0) {
        if (drop) engine->reset();
        const pid_t me = ::getpid();
        if (::write(report[1], &me, sizeof me) != sizeof me) ::_exit(3);
        ::pause();  // until killed (or the alarm)
        ::_exit(0);
      }
      ::pause();
      ::_exit(0);
    }
    ::close(report[1]);
    pid_t heir = -1;
    ASSERT_EQ(::read(report[0], &heir, sizeof heir), static_cast<ssize_t>(sizeof heir));
    ::close(report[0]);
    ASSERT_EQ(::kill(opener, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(opener, &status, 0), opener);
    auto reopened = StorageEngine::open(testing::test_config(dir));
    EXPECT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(::kill(heir, 0), 0) << "the heir is still alive";
    ::kill(heir, SIGKILL);
  }
}

TEST(EngineFork, ChildOfABusyEngineExitsAndOpensAnEngineOfItsOwn) {
  HALVANE_SKIP_UNDER_SANITIZER("forks a child the sanitizer runtime cannot follow");
  TempDir tmp;
  auto engine = open_test_engine(tmp.path() / "parent");
  ASSERT_NE(engine, nullptr);
  // Writers keep the engine's threads (flusher, log syncer) at work across
  // the forks.
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      while (!stop.load()) {
        (void)engine->write_auto(
            make_record("t" + std::to_string(t), note(std::string(2000, 'x'))));
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    const fs::path own = tmp.path() / ("child-" + std::to_string(round));
    const int status = in_child([&] {
      {
        auto mine = StorageEngine::open(testing::test_config(own));
        if (!mine) return 2;
        auto id = (*mine)->write_auto(make_record("c", note("child")));
        if (!id || !(*mine)->drain()) return 3;
      }
      auto again = StorageEngine::open(testing::test_config(own));
      if (!again || (*again)->total_records() != 1) return 4;
      engine.reset();
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": child status " << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
  }
  stop = true;
  for (auto& t : writers) t.join();
  const std::uint64_t total = engine->total_records();
  ASSERT_TRUE(engine->drain());
  engine.reset();
  engine = open_test_engine(tmp.path() / "parent");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->total_records(), total);
}

}  // namespace
}  // namespace halvane
