// A writer process appending and syncing is killed with SIGKILL at random
// points, again and again on the same log: every entry covered by a sync
// that returned must come back, and the log must always reopen.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/sanitizer.h"
#include "wal/manager.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 16;

std::string payload_id(int round, std::uint64_t i) {
  return "r" + std::to_string(round) + "-" + std::to_string(i);
}

// The child: appends forever to two partitions, reporting over the pipe how
// many of its entries each returned sync covers. Never returns.
[[noreturn]] void run_writer(const fs::path& wal_dir, std::optional<WalHmacKey> key, int round,
                             int report_fd, unsigned seed) {
  WalOptions options;
  options.rotation_bytes = 256 * 1024;  // rotations happen mid-stream too
  auto m = WalManager::open(wal_dir, std::move(key), options);
  if (!m) _exit(3);
  std::mt19937 rng(seed);
  // Mostly small entries, now and then a large one whose write spans many
  // pages, so that some kills land inside a write and tear a frame.
  std::uniform_int_distribution<int> small(0, 3000), large(200'000, 800'000), pick(0, 2),
      every(1, 30);
  auto pad = [&](std::mt19937& r) { return pick(r) == 0 ? large(r) : small(r); };
  int until_sync = every(rng);
  for (std::uint64_t i = 0;; ++i) {
    WalEntry e;
    e.timestamp = HybridTimestamp::now();
    e.event_id = EventId::generate_v7();
    e.tenant_id = TenantId(i % 2 ? "writer_a" : "writer-b");
    e.scope = i % 3 ? MemoryScope::User : MemoryScope::Workspace;
    e.data = payload_id(round, i) + "|" + std::string(static_cast<std::size_t>(pad(rng)), 'p');
    if (!(*m)->append(std::move(e))) _exit(4);
    if (--until_sync == 0) {
      until_sync = every(rng);
      if (!(*m)->sync()) _exit(5);
      const std::uint64_t covered = i + 1;
      if (::write(report_fd, &covered, sizeof covered) != sizeof covered) _exit(6);
    }
  }
}

void run_rounds(bool keyed) {
  char tmpl[] = "/tmp/hv_walcrash_XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path wal_dir = root / "wal";
  std::optional<WalHmacKey> key;
  if (keyed) key = *WalHmacKey::from_hex("5eed5eed5eed5eed");
  std::mt19937 rng(keyed ? 1234 : 4321);
  std::set<std::string> acknowledged;
  std::size_t torn_tails_seen = 0;
  std::uint64_t total_acknowledged = 0;

  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(wal_dir, key, round, fds[1], static_cast<unsigned>(rng()));
    }
    ::close(fds[1]);
    // Wait for the writer's first returned sync (so every round has work to
    // lose, however slow the machine), then kill it at a random point.
    std::uint64_t covered = 0, v = 0;
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 20'000) == 1 && ::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v))
      covered = v;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 80)(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited early with " << WEXITSTATUS(status);

    while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) covered = v;
    ::close(fds[0]);
    for (std::uint64_t i = 0; i < covered; ++i) acknowledged.insert(payload_id(round, i));

    auto m = WalManager::open(wal_dir, key);
    ASSERT_TRUE(m) << "round " << round << ": " << m.error().message();
    for (const WalSegmentIssue& issue : (*m)->issues_at_open()) {
      ASSERT_EQ(issue.state, SegmentState::TornTail) << "round " << round;
      ++torn_tails_seen;
    }
    auto entries = (*m)->replay_all();
    ASSERT_TRUE(entries) << entries.error().message();
    std::set<std::string> present;
    std::map<std::pair<std::string, int>, std::set<std::uint64_t>> sequences;
    for (const WalEntry& e : *entries) {
      ASSERT_TRUE(present.insert(e.data.substr(0, e.data.find('|'))).second) << "duplicate entry";
      const std::pair<std::string, int> part{e.tenant_id.value, static_cast<int>(e.scope)};
      ASSERT_TRUE(sequences[part].insert(e.sequence).second) << "sequence reused";
    }
    for (const std::string& id : acknowledged) {
      ASSERT_TRUE(present.count(id)) << "synced entry " << id << " lost after round " << round;
    }
    // Collect the sealed segments (as a flush would) so every round starts
    // from a small log; what collection removed is no longer expected back.
    ASSERT_TRUE((*m)->gc_segments_before(HybridTimestamp::now()));
    auto left = (*m)->replay_all();
    ASSERT_TRUE(left);
    std::set<std::string> kept;
    for (const WalEntry& e : *left) {
      const std::string id = e.data.substr(0, e.data.find('|'));
      if (acknowledged.count(id)) kept.insert(id);
    }
    acknowledged.swap(kept);
    total_acknowledged += covered;
  }
  // Not an assertion on timing: just a note of how often a kill tore a frame.
  std::printf("[ info ] %s: %zu acknowledged entries, %zu torn tails cut back\n",
              keyed ? "keyed" : "unkeyed", static_cast<std::size_t>(total_acknowledged),
              torn_tails_seen);
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(WalCrash, SigkillLosesNothingASyncCovered) {
  HALVANE_SKIP_UNDER_SANITIZER("forks a child the sanitizer runtime cannot follow");
  run_rounds(false);
}

TEST(WalCrash, SigkillLosesNothingASyncCoveredWithKey) {
  HALVANE_SKIP_UNDER_SANITIZER("forks a child the sanitizer runtime cannot follow");
  run_rounds(true);
}

}  // namespace
}  // namespace halvane
