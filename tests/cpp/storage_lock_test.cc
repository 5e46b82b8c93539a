// The data directory lock and its LOCK file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "engine/lockfile.h"
#include "support/passthrough_fs.h"
#include "support/sanitizer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;
using test::TempDir;

// Returns the permission bits together with setuid, setgid and sticky, without the file type. If
// stat fails, the test is marked failed and the result is 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Reads the file unchanged. One that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and rewrites the same file instead of replacing it, so a test can change the contents
// of LOCK while the lock on it stays held.
void spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Wall-clock time, not a steady clock, because it is compared with the open_ts_ms stored in the
// lock record.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(DataDirLock, FreshDirectoryGetsPrivateModesAndHolderRecord) {
  TempDir tmp;
  ScopedEnv h("HOSTNAME", "box-1");
  // Neither "a" nor "data" exists yet, so acquire has to create the parent as well.
  const fs::path dir = tmp.path() / "a" / "data";
  const std::uint64_t before = now_ms();
  auto lock = DataDirLock::acquire(dir);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "LOCK"), 0600u);
  EXPECT_EQ(lock->lock_path(), dir / "LOCK");

  const std::string text = slurp(dir / "LOCK");
  auto meta = LockMetadata::parse(text);
  ASSERT_TRUE(meta);
  const auto ts = static_cast<std::uint64_t>(meta->open_ts_ms);
  // The exact opening time is unknown, so it is bracketed by readings taken before and after. The
  // value read is then put into the expected text below.
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, now_ms());
  const std::string expected = "{\n  \"format_version\": 1,\n  \"pid\": " +
                               std::to_string(::getpid()) +
                               ",\n  \"hostname\": \"box-1\",\n  \"open_ts_ms\": " +
                               std::to_string(ts) + ",\n  \"version\": \"0.2.14\"\n}";
  // Compares the whole text, so key order, indentation and the missing final newline are all fixed
  // by this test.
  EXPECT_EQ(text, expected);
}

TEST(DataDirLock, ExistingDirectoryKeepsItsMode) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "mine";
  fs::create_directory(dir);
  // Set explicitly because the mode that create_directory gives depends on the umask.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  {
    auto lock = DataDirLock::acquire(dir);
    ASSERT_TRUE(lock) << lock.error().message();
  }
  EXPECT_EQ(mode_of(dir), 0755u);

  auto created = create_private_dir(tmp.path() / "new");
  ASSERT_TRUE(created);
  // The result tells whether the call made the directory: true here, false for the second call,
  // which still succeeds.
  EXPECT_TRUE(*created);
  EXPECT_EQ(mode_of(tmp.path() / "new"), 0700u);
  auto again = create_private_dir(tmp.path() / "new");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // A path ending in a slash has an empty last component, and the directory before it must still
  // be created with the private mode.
  auto slash = create_private_dir(tmp.path().string() + "/slash/");
  ASSERT_TRUE(slash);
  EXPECT_TRUE(*slash);
  EXPECT_EQ(mode_of(tmp.path() / "slash"), 0700u);
}

TEST(DataDirLock, HostnameFallbacks) {
  {
    ScopedEnv a("HOSTNAME", "first");
    ScopedEnv b("HOST", "second");
    // HOSTNAME wins over HOST when both are set.
    EXPECT_EQ(lock_hostname_from_env(), "first");
  }
  {
    ScopedEnv a("HOSTNAME", nullptr);
    ScopedEnv b("HOST", "second");
    EXPECT_EQ(lock_hostname_from_env(), "second");
  }
  {
    // These bytes are not valid UTF-8. Such a value is passed over like a missing one, and with no
    // HOST either the name becomes "unknown".
    ScopedEnv a("HOSTNAME", "\xff\xfe");
    ScopedEnv b("HOST", nullptr);
    EXPECT_EQ(lock_hostname_from_env(), "unknown");
  }
}

TEST(DataDirLock, SecondOpenInThisProcessIsRefusedNamingUs) {
  TempDir tmp;
  ScopedEnv h("HOSTNAME", "box-2");
  const fs::path dir = tmp.path() / "data";
  auto first = DataDirLock::acquire(dir);
  ASSERT_TRUE(first);
  // Kept to show that a refused attempt does not rewrite the holder's record.
  const std::string record = slurp(dir / "LOCK");

  auto second = DataDirLock::acquire(dir);
  ASSERT_FALSE(second);
  const auto* held = second.error().get_if<OrviError::LockHeldByProcess>();
  ASSERT_NE(held, nullptr) << second.error().message();
  // The lock also excludes a second opening by the same process, so the holder named is this very
  // process.
  EXPECT_EQ(held->holder_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(held->holder_hostname, "box-2");
  EXPECT_EQ(held->holder_version, "0.2.14");
  EXPECT_EQ(held->data_dir, dir.string());
  const std::string msg = second.error().message();
  EXPECT_NE(msg.find("(holder: pid=" + std::to_string(::getpid()) + ", hostname=box-2"),
            std::string::npos)
      << msg;
  EXPECT_EQ(slurp(dir / "LOCK"), record);  // the holder is not disturbed

  // Once released, the next opening succeeds and rewrites the record.
  first = DataDirLock::acquire(tmp.path() / "elsewhere");
  // The assignment above took the other directory's lock and dropped the old one held in first,
  // which is what frees dir.
  ASSERT_TRUE(first);
  auto third = DataDirLock::acquire(dir);
  EXPECT_TRUE(third) << third.error().message();
}

TEST(DataDirLock, ForkedChildDroppingItsCopyKeepsTheDirectoryLocked) {
  HALVANE_SKIP_UNDER_SANITIZER("forks a child the sanitizer runtime cannot follow");
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  // An optional lets both the child and the parent drop their copy at a chosen moment with
  // reset().
  std::optional<DataDirLock> lock;
  {
    auto taken = DataDirLock::acquire(dir);
    ASSERT_TRUE(taken);
    lock.emplace(std::move(*taken));
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    lock.reset();  // the child's copy shares the parent's locked file
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Waiting first makes sure the child has dropped its copy before the next attempt. If that drop
  // had unlocked the shared file, the attempt would wrongly succeed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto second = DataDirLock::acquire(dir);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().get_if<OrviError::LockHeldByProcess>(), nullptr)
      << second.error().message();
  lock.reset();  // the owner unlocks
  EXPECT_TRUE(DataDirLock::acquire(dir));
}

// The POSIX file system, but an open of a file named LOCK lingers a while
// after the file is open, telling `opened` its descriptor first: the instant
// between the open and the fork handler learning of the descriptor, made
// wide.
class LingeringLockOpenFs final : public test::PassThroughFs {
 public:
  // Holds -1 until LOCK is open. Atomic because the opening thread writes it while the forking
  // thread polls it.
  std::atomic<int> opened{-1};

  Result<std::unique_ptr<File>> open(const fs::path& path, const OpenOptions& options) override {
    auto file = base().open(path, options);
    if (file && path.filename() == kLockFileName) {
      // Published before the sleep, so that the other thread calls fork while this open has not
      // yet returned to its caller.
      opened = (*file)->native_handle();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return file;
  }
};

// A child forked by another thread while the lock's file is being opened
// never holds its descriptor: the fork waits until the fork handler knows
// it, and the child gets /dev/null in its place.
TEST(DataDirLock, AForkWhileTheLockIsOpenedLeavesTheChildNothing) {
  HALVANE_SKIP_UNDER_SANITIZER("forks a child the sanitizer runtime cannot follow");
  TempDir tmp;
  LingeringLockOpenFs disk;
  // Declared after disk, so it is destroyed first and the file system it refers to outlives it.
  ScopedFileSystem installed(disk);
  struct stat dev_null {};
  ASSERT_EQ(::stat("/dev/null", &dev_null), 0);
  int child_status = -1;
  std::thread forker([&] {
    while (disk.opened.load() < 0) std::this_thread::yield();
    // A descriptor number means the same in the child after fork, so the child can inspect this
    // slot directly.
    const int fd = disk.opened.load();
    const pid_t pid = ::fork();
    if (pid == 0) {
      struct stat st {};
      // Comparing device numbers demands /dev/null itself. A descriptor that was merely closed
      // makes fstat fail and counts as a failure.
      const bool is_null = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
                           st.st_rdev == dev_null.st_rdev;
      ::_exit(is_null ? 0 : 1);
    }
    if (pid > 0) (void)::waitpid(pid, &child_status, 0);
  });
  auto lock = DataDirLock::acquire(tmp.path() / "data");
  // Joined before any ASSERT, since returning with a joinable thread would terminate the program.
  // The join also makes child_status safe to read.
  forker.join();
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_TRUE(WIFEXITED(child_status)) << child_status;
  EXPECT_EQ(WEXITSTATUS(child_status), 0);
}

TEST(DataDirLock, OpenHeldByAnotherProcessNamesItsPid) {
  HALVANE_SKIP_UNDER_SANITIZER("forks a child the sanitizer runtime cannot follow");
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  // The child reports on ready once it has tried to lock; release keeps it alive, and holding the
  // lock, until the parent closes its end.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // Taken after the fork, so the record carries the child's pid and the parent shares no part of
    // this lock.
    auto lock = DataDirLock::acquire(dir);
    const char ok = lock ? 'y' : 'n';
    // _exit ends the child without running destructors or exit handlers that belong to the
    // parent's test run.
    if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
    char c;
    // Nothing is ever written to this pipe. The read returns 0 once all write ends are closed,
    // which is why the child closed its own copy above.
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  // Blocks until the child has answered. The parent closed its write end, so a child that died
  // early gives 0 here, not a hang.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  auto refused = DataDirLock::acquire(dir);
  ASSERT_FALSE(refused);
  const auto* held = refused.error().get_if<OrviError::LockHeldByProcess>();
  ASSERT_NE(held, nullptr) << refused.error().message();
  EXPECT_EQ(held->holder_pid, static_cast<std::uint32_t>(child));

  ::close(release[1]);  // the child exits, and the system drops its lock
  int status = 0;
  // Waiting for the exit means the child's lock is gone before the next attempt.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  auto after = DataDirLock::acquire(dir);
  ASSERT_TRUE(after) << after.error().message();
  // The new holder has overwritten the record that the child left behind.
  EXPECT_EQ(DataDirLock::read_existing_meta(dir / "LOCK")->pid,
            static_cast<std::uint32_t>(::getpid()));
}

TEST(DataDirLock, EmptiedLockFileGivesPlaceholders) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  auto first = DataDirLock::acquire(dir);
  ASSERT_TRUE(first);
  // The lock itself is still held; only the description of its holder is lost. The next opening
  // must still be refused, with placeholder values in place of the details.
  spit(dir / "LOCK", "");
  auto second = DataDirLock::acquire(dir);
  ASSERT_FALSE(second);
  const auto* held = second.error().get_if<OrviError::LockHeldByProcess>();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->holder_pid, 0u);
  EXPECT_EQ(held->holder_hostname, "unreadable");
  EXPECT_EQ(held->holder_version, "unreadable");
  EXPECT_EQ(held->holder_opened_ts_ms, 0u);
}

TEST(DataDirLock, FormatVersionCheck) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  fs::create_directories(dir);
  // No format_version: read as 1, opening goes on.
  spit(dir / "LOCK", R"({"pid": 1, "hostname": "h", "open_ts_ms": 2, "version": "0.1"})");
  EXPECT_EQ(DataDirLock::read_existing_meta(dir / "LOCK")->format_version, 1u);
  { EXPECT_TRUE(DataDirLock::acquire(dir)); }

  const std::string v2 =
      R"({"format_version": 2, "pid": 1, "hostname": "h", "open_ts_ms": 2, "version": "9"})";
  // Nobody holds the lock at this point, so the refusal comes from the version in the file alone.
  spit(dir / "LOCK", v2);
  auto refused = DataDirLock::acquire(dir);
  ASSERT_FALSE(refused);
  const auto* bad = refused.error().get_if<OrviError::IncompatibleLockVersion>();
  ASSERT_NE(bad, nullptr) << refused.error().message();
  EXPECT_EQ(bad->expected, 1u);
  EXPECT_EQ(bad->found, 2u);
  EXPECT_EQ(refused.error().message(),
            "Incompatible LOCK file format: expected 1, found 2 in " + dir.string() +
                ". Either downgrade the ORVI binary or run `orvi-doctor migrate " + dir.string() +
                "` (when available).");
  EXPECT_EQ(slurp(dir / "LOCK"), v2);  // left as found
}

TEST(DataDirLock, IncompatibleVersionWinsOverAHeldLock) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  auto holder = DataDirLock::acquire(dir);
  ASSERT_TRUE(holder);
  // The array form gives the fields by position, so the leading 3 is the format version. The lock
  // is held as well, and the version error must be the one reported.
  spit(dir / "LOCK", R"([3, 7, "h", 5, "v"])");
  auto refused = DataDirLock::acquire(dir);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OrviError::IncompatibleLockVersion>())
      << refused.error().message();
}

TEST(DataDirLock, MetadataDecoding) {
  struct Case {
    const char* text;
    // No value means that parsing must fail.
    std::optional<std::uint32_t> pid;
  };
  // Objects and five-element arrays are accepted, and unknown keys are ignored. Repeated keys, a
  // negative pid, a short array, trailing text and invalid UTF-8 each make the whole record
  // unreadable.
  const Case cases[] = {
      {R"({"format_version":1,"pid":42,"hostname":"h","open_ts_ms":3,"version":"v"})", 42},
      {R"([1, 43, "h", 3, "v"])", 43},
      {R"({"pid":44,"hostname":"h","open_ts_ms":3,"version":"v","extra":[1,{}]})", 44},
      {R"({"hostname":"h","open_ts_ms":3,"version":"v"})", std::nullopt},        // pid missing
      {R"({"pid":1,"pid":2,"hostname":"h","open_ts_ms":3,"version":"v"})", std::nullopt},
      {R"({"pid":-1,"hostname":"h","open_ts_ms":3,"version":"v"})", std::nullopt},
      {R"([1, 43, "h", 3])", std::nullopt},
      {R"({"pid":1,"hostname":"h","open_ts_ms":3,"version":"v"} x)", std::nullopt},
      {"{\"pid\":1,\"hostname\":\"\xff\",\"open_ts_ms\":3,\"version\":\"v\"}", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    auto m = LockMetadata::parse(c.text);
    ASSERT_EQ(m.has_value(), c.pid.has_value()) << c.text;
    if (m) {
      EXPECT_EQ(m->pid, *c.pid) << c.text;
    }
  }
  // A file that does not exist gives no metadata, the same outcome as unreadable text.
  EXPECT_FALSE(DataDirLock::read_existing_meta("/nonexistent/LOCK"));
}

TEST(DataDirLock, DataDirThatIsAFileFails) {
  TempDir tmp;
  spit(tmp.path() / "file", "x");
  auto r = DataDirLock::acquire(tmp.path() / "file");
  ASSERT_FALSE(r);
  // The failure is reported as an I/O error, not as a lock held by someone else.
  EXPECT_TRUE(r.error().is<OrviError::Io>()) << r.error().message();
}

}  // namespace
}  // namespace halvane
