// What a store meets on a real disk: a disk that fills up (through the
// file-system seam, and on a small file system of its own where one can be
// mounted), and readers in other processes holding files the store removes.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/fault_fs.h"
#include "support/release_barrier.h"
#include "support/sanitizer.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::FaultFs;

constexpr std::string_view kNoSpace = "No space left on device";

// A record whose text is `bytes` long and compresses well: tables stay
// small on disk while their decoded text is large.
CausalRecord large_record(int i, size_t bytes) {
  std::string text = "record " + std::to_string(i) + " ";
  text.append(bytes, 'x');
  return testing::make_record("acme", testing::note(text));
}

// ---------------------------------------------------------------------------
// A full disk, through the seam

// A compaction or a flush whose scratch file meets a full disk: the flush's
// error comes back from the call; a compaction is abandoned (its level-0 files
// stay and are merged by a later flush); nothing acknowledged is lost, and
// once there is room again the next drain completes the compaction.
TEST(FullDisk, ScratchFilesOfFlushAndCompactionReportTheErrorAndLoseNothing) {
  struct Case {
    const char* name;
    FaultFs::Op op;
    bool drain_fails;  // else the compaction alone is abandoned
  };
  const Case cases[] = {
      {"blocks for a compaction's decoded table refused", FaultFs::Op::Reserve, false},
      {"a flush's table text cannot be written", FaultFs::Op::Write, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultyDisk faulty;
    const fs::path& dir = faulty.dir;
    FaultFs& disk = faulty.disk;
    std::vector<EventId> acknowledged;
    auto write = [&](StorageEngine& e, int i) {
      auto id = e.write_auto(large_record(i, 4096));
      ASSERT_TRUE(id) << id.error().message();
      acknowledged.push_back(*id);
    };
    {
      auto engine = testing::open_test_engine(dir);
      ASSERT_NE(engine, nullptr);
      // Three level-0 tables: the next flush compacts.
      for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < 50; ++i) write(*engine, 100 * t + i);
        ASSERT_TRUE(engine->drain());
      }
      ASSERT_EQ(engine->manifest().l0().size(), 3u);
      write(*engine, 1000);

      disk.fail(c.op, "(scratch)", ENOSPC, -1);
      auto drained = engine->drain();
      EXPECT_GE(disk.injected(), 1);
      if (c.drain_fails) {
        ASSERT_FALSE(drained);
        EXPECT_NE(drained.error().message().find(kNoSpace), std::string::npos)
            << drained.error().message();
      } else {
        ASSERT_TRUE(drained) << drained.error().message();
        EXPECT_EQ(engine->manifest().l0().size(), 4u);
        EXPECT_TRUE(engine->manifest().l1().empty());
      }
      for (const EventId& id : acknowledged) EXPECT_TRUE(engine->get(id)) << id.to_string();

      disk.clear_faults();
      write(*engine, 1001);
      ASSERT_TRUE(engine->drain());
      EXPECT_LT(engine->manifest().l0().size(), 4u);
      EXPECT_EQ(engine->manifest().l1().size(), 1u);
    }
    auto engine = testing::open_test_engine(dir);
    ASSERT_NE(engine, nullptr);
    for (const EventId& id : acknowledged) EXPECT_TRUE(engine->get(id)) << id.to_string();
  }
}

// ---------------------------------------------------------------------------
// A full disk, for real

// Runs `body` in a child process with a tmpfs of `bytes` mounted at `at`, in
// a mount namespace of its own (and a user namespace where the test does not
// run as root). Returns the child's wait status; exit status 77 means no such
// file system can be mounted here.
int run_on_small_file_system(const fs::path& at, size_t bytes, const std::function<int()>& body) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    auto put = [](const char* file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      return static_cast<bool>(out.flush());
    };
    if (uid == 0) {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    } else {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
      if (!put("/proc/self/setgroups", "deny") ||
          !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        ::_exit(77);
      }
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    const std::string size = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, size.c_str()) != 0) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// Free bytes of the file system holding `path`.
uint64_t free_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Fills the file system holding `path` until `leave` bytes are free.
bool fill_leaving(const fs::path& path, uint64_t leave) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(64 << 10, 'b');
  bool ok = true;
  while (ok && free_bytes(path) > leave + block.size()) {
    ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  ::close(fd);
  return ok;
}

// A store on a small file system that fills up: a level-0 compaction whose
// decoded tables do not fit, and ordinary writes until the log has no room.
// Every call that fails says "No space left on device"; none kills the
// process (a decoder storing into a mapping of blocks it never reserved
// dies of SIGBUS); once space returns the store drains and compacts, and
// after a reopen every acknowledged record is there.
TEST(FullDisk, ASmallFileSystemThatFillsGivesErrorsAndLosesNothing) {
  HALVANE_SKIP_UNDER_SANITIZER("forks a child the sanitizer runtime cannot follow");
  testing::TempDir tmp;
  const fs::path at = tmp.path() / "small";
  fs::create_directories(at);
  const int status = run_on_small_file_system(at, size_t{32} << 20, [&]() -> int {
    int failures = 0;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) {
        std::fprintf(stderr, "full-disk child: %s\n", what.c_str());
        ++failures;
      }
      return ok;
    };
    auto no_space = [&](const OrviError& e, const char* call) {
      check(e.message().find(kNoSpace) != std::string::npos,
            std::string(call) + " failed otherwise: " + e.message());
    };
    const fs::path dir = at / "db";
    const fs::path ballast = at / "ballast";
    EngineOptions options;
    options.wal_segment_bytes = 256 << 10;  // sealed and collected as tables come
    std::vector<EventId> acknowledged;
    {
      auto opened = StorageEngine::open(testing::test_config(dir), options);
      if (!check(opened.has_value(), "open")) return 1;
      std::shared_ptr<StorageEngine> engine = *opened;
      // Three level-0 tables of about 5 MB of text each, a few hundred KB
      // on disk.
      for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < 600; ++i) {
          auto id = engine->write_auto(large_record(1000 * t + i, 8192));
          if (!check(id.has_value(), "a write with room")) return 1;
          acknowledged.push_back(*id);
        }
        if (!check(engine->drain().has_value(), "a drain with room")) return 1;
      }
      if (!check(engine->manifest().l0().size() == 3, "three level-0 tables")) return 1;

      // Less room than one decoded table: the next flush compacts.
      if (!check(fill_leaving(ballast, size_t{5} << 19), "filling the disk")) return 1;
      for (int i = 0; i < 5; ++i) {
        auto id = engine->write_auto(large_record(5000 + i, 64));
        if (!check(id.has_value(), "a small write on a nearly full disk")) return 1;
        acknowledged.push_back(*id);
      }
      if (auto drained = engine->drain(); !drained) no_space(drained.error(), "drain");

      // Ordinary writes until the disk is full.
      bool refused = false;
      for (int i = 0; i < 2000 && !refused; ++i) {
        auto id = engine->write_auto(large_record(6000 + i, 8192));
        if (id) {
          acknowledged.push_back(*id);
        } else {
          no_space(id.error(), "write");
          refused = true;
        }
      }
      check(refused, "a write refused on a full disk");
      if (auto drained = engine->drain(); !drained) no_space(drained.error(), "drain");

      // Room again: the store drains and compacts.
      fs::remove(ballast);
      auto drained = engine->drain();
      check(drained.has_value(), "a drain with room again: " +
                                     (drained ? std::string() : drained.error().message()));
      check(engine->manifest().l0().size() < 4, "level 0 compacted once there is room");
      for (const EventId& id : acknowledged) {
        check(engine->get(id).has_value(), "acknowledged before the reopen: " + id.to_string());
      }
    }
    auto reopened = StorageEngine::open(testing::test_config(dir), options);
    if (!check(reopened.has_value(), "reopen")) return 1;
    int missing = 0;
    for (const EventId& id : acknowledged) missing += (*reopened)->get(id) ? 0 : 1;
    check(missing == 0, std::to_string(missing) + " of " + std::to_string(acknowledged.size()) +
                            " acknowledged records missing after the reopen");
    return failures == 0 ? 0 : 1;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no small file system can be mounted here (no mount or user namespace)";
  }
  ASSERT_FALSE(WIFSIGNALED(status)) << "the store was killed by signal " << WTERMSIG(status)
                                    << " (" << strsignal(WTERMSIG(status)) << ")";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the store on a full disk failed a check (see its stderr)";
}

// ---------------------------------------------------------------------------
// Removed files under their readers

// A reader that opened the manifest or a log segment before a flush replaced
// or collected it (a backup copying the directory, a monitoring script) reads
// the whole original content afterwards, through its descriptor or a
// mapping.
TEST(RemovedFiles, AReaderOfTheReplacedManifestOrACollectedSegmentReadsItWhole) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  EngineOptions options;
  options.wal_segment_bytes = 16 << 10;
  auto engine = testing::open_test_engine(dir, options);
  ASSERT_NE(engine, nullptr);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(engine->write_auto(large_record(i, 512)));
  ASSERT_TRUE(engine->drain());
  for (int i = 200; i < 400; ++i) ASSERT_TRUE(engine->write_auto(large_record(i, 512)));
  ASSERT_TRUE(engine->sync());

  const fs::path manifest = dir / "sstables" / std::string(Manifest::kFileName);
  std::vector<test::HeldFile> held{test::hold_file(manifest)};
  for (const auto& e : fs::recursive_directory_iterator(dir / std::string(WalManager::kDirName))) {
    if (e.is_regular_file() && e.path().extension() == ".wal") held.push_back(test::hold_file(e.path()));
  }
  ASSERT_GE(held.size(), 3u);  // the manifest and two segments or more

  ASSERT_TRUE(engine->drain());
  test::wait_until_releaser_is_past(tmp.path());
  EXPECT_NE(*file_system().read_file(manifest), held.front().content);
  // Every held file whole; at least one segment was collected.
  EXPECT_GE(test::expect_held_files_whole(held), 1u);
}

}  // namespace
}  // namespace halvane
