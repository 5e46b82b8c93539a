// Crash test: a child process writes, deletes, supersedes, syncs and drains
// at random on a small-sized engine (memtables, log segments and rotations
// tiny, so flushes, compactions and log collection happen all the time) and
// is killed with SIGKILL at a random point. After every kill the directory
// must open, every acknowledged record must be there with its deletion and
// supersession state, no refused write may be there, every stored record
// must be committed and every tenant's chain must be intact. With thousands
// of tenants and a small bound on open files, the writer and the reopened
// store hold no more files than the bound.
//
// HALVANE_CRASH_KILLS sets the number of kills of every case (default: the
// case's own).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "support/engine_fixture.h"
#include "support/kill_child.h"
#include "support/open_files.h"
#include "support/sanitizer.h"

namespace halvane {
namespace {

using testing::make_record;
using testing::note;

namespace fs = std::filesystem;

constexpr int kKillsPerStore = 25;  // a fresh directory after this many kills

struct CrashCase {
  const char* name;
  int kills;
  int tenants;
  int max_steps;       // the child is killed after 0 to this many reported steps
  int max_open_files;  // the store's bound on open files; 0: its default
  int chains_checked;  // tenants whose chain is checked after each kill
};
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

OrviConfig crash_config(const fs::path& dir) {
  OrviConfig c = testing::test_config(dir);
  c.memtable_size_bytes = 12 * 1024;
  c.wal_rotation_bytes = 64 * 1024;
  c.total_memory_budget_bytes = 256 * 1024;
  return c;
}

EngineOptions crash_options(const CrashCase& c) {
  EngineOptions o;
  o.max_open_files = static_cast<std::size_t>(c.max_open_files);
  o.wal_segment_bytes = 24 * 1024;
  o.reader_cache_bytes = 4 * 1024 * 1024;
  return o;
}

// ---------------------------------------------------------------------------
// The child: random operations, one line on the pipe per acknowledged step.
//   W <id> <tenant>   write acknowledged       F <id>      write refused
//   d <id>            delete begins            D <id>      delete done
//   s <old> <new>     supersession begins      S <old>     supersession done
//   x <id>            delete/supersession refused (state unchanged)
//   Y                 sync returned            R           drain returned
//   O <count>         files the store holds open (every 32 steps)

[[noreturn]] void child_main(const CrashCase& c, const fs::path& dir, int fd, std::uint64_t seed) {
  auto say = [fd](const std::string& line) {
    std::string l = line + "\n";
    if (::write(fd, l.data(), l.size()) < 0) _exit(4);
  };
  auto opened = StorageEngine::open(crash_config(dir), crash_options(c));
  if (!opened) {
    say("E " + opened.error().message());
    _exit(3);
  }
  StorageEngine& engine = **opened;
  std::mt19937_64 rng(seed);
  std::vector<std::pair<EventId, std::string>> mine;  // written by this child
  std::vector<std::string> keys;
  auto pick = [&]() -> const std::pair<EventId, std::string>& {
    return mine[rng() % mine.size()];
  };
  for (std::uint64_t n = 0;; ++n) {
    if (n % 32 == 0) say("O " + std::to_string(test::files_open_under(dir).size()));
    const int op = static_cast<int>(rng() % 100);
    const std::string tenant = "t" + std::to_string(rng() % c.tenants);
    if (op < 55 || mine.size() < 2) {
      JsonObject o;
      o.insert_or_assign(rng() % 10 == 0 ? "text" : "note", JsonValue("n" + std::to_string(n)));
      CausalRecord r = make_record(tenant, JsonValue(std::move(o)),
                                   rng() % 3 ? MemoryScope::User : MemoryScope::Workspace);
      if (!mine.empty() && rng() % 3 == 0) r.caused_by = {pick().first};
      if (rng() % 5 == 0) {
        r.idempotency_key = "k" + std::to_string(seed) + "-" + std::to_string(n);
        keys.push_back(*r.idempotency_key);
      }
      const EventId id = r.event_id;
      auto res = engine.write_auto(std::move(r));
      if (res) {
        mine.emplace_back(id, tenant);
        say("W " + id.to_string() + " " + tenant);
      } else {
        say("F " + id.to_string());
      }
    } else if (op < 62) {
      // Writes that must be refused: a missing parent, a reused key, a record
      // larger than the memory budget (refused after it was stamped).
      CausalRecord r = make_record(tenant, note("refused"));
      const int kind = static_cast<int>(rng() % 3);
      if (kind == 0) r.caused_by = {EventId::generate_v7()};
      if (kind == 1) {
        if (keys.empty()) continue;
        r.idempotency_key = keys[rng() % keys.size()];
      }
      if (kind == 2) r.payload = note(std::string(300 * 1024, 'b'));
      const EventId id = r.event_id;
      auto res = engine.write_auto(std::move(r));
      say(res ? "W " + id.to_string() + " " + tenant : "F " + id.to_string());
    } else if (op < 74) {
      const auto& [id, t] = pick();
      say("d " + id.to_string());
      auto res = engine.soft_delete(id);
      say(res ? "D " + id.to_string() : "x " + id.to_string());
    } else if (op < 84) {
      const auto& a = pick();
      const auto& b = pick();
      if (a.second != b.second || a.first == b.first) continue;
      say("s " + a.first.to_string() + " " + b.first.to_string());
      auto res = engine.supersede(a.first, b.first);
      say(res ? "S " + a.first.to_string() : "x " + a.first.to_string());
    } else if (op < 88) {
      // Syncs and drains fsync: kept rare so that the test stays fast.
      if (engine.sync()) say("Y");
    } else if (op < 98) {
      continue;
    } else {
      if (engine.drain()) say("R");
    }
  }
}

// ---------------------------------------------------------------------------
// The parent's model of what must be there.

struct Expected {
  std::string tenant;
  enum class Del { Live, Deleted, Unknown } del = Del::Live;
  std::optional<EventId> successor;
  bool successor_unknown = false;
};

struct Model {
  std::map<EventId, Expected> records;
  std::set<EventId> refused;
  std::map<EventId, EventId> pending_successor;
  std::uint64_t syncs = 0;

  void apply(const std::string& line) {
    std::istringstream in(line);
    std::string tag, a, b;
    in >> tag >> a >> b;
    auto id = [](const std::string& s) { return EventId::parse(s).value(); };
    if (tag == "W") {
      Expected e;
      e.tenant = b;
      records[id(a)] = e;
    } else if (tag == "F") {
      refused.insert(id(a));
    } else if (tag == "d") {
      records.at(id(a)).del = Expected::Del::Unknown;
    } else if (tag == "D") {
      records.at(id(a)).del = Expected::Del::Deleted;
    } else if (tag == "s") {
      records.at(id(a)).successor_unknown = true;
      pending_successor[id(a)] = id(b);
    } else if (tag == "S") {
      Expected& e = records.at(id(a));
      e.successor = pending_successor.at(id(a));
      e.successor_unknown = false;
      pending_successor.erase(id(a));
    } else if (tag == "x") {
      // A refused supersession changes nothing; a refused delete cannot
      // happen here (the record exists), its state is read back.
      if (pending_successor.erase(id(a))) records.at(id(a)).successor_unknown = false;
    } else if (tag == "Y" || tag == "R") {
      ++syncs;
    }
  }
};

class CrashTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  testing::TempDir tmp;
};

TEST_P(CrashTest, SigkillAtRandomPointsLosesNothingAcknowledged) {
  HALVANE_SKIP_UNDER_SANITIZER("forks a child the sanitizer runtime cannot follow");
  const CrashCase& c = GetParam();
  const std::size_t most_open = static_cast<std::size_t>(c.max_open_files);
  int kills = c.kills;
  if (const char* env = std::getenv("HALVANE_CRASH_KILLS")) kills = std::max(1, std::atoi(env));
  std::mt19937_64 rng(std::random_device{}());
  const std::uint64_t base_seed = rng();
  Model model;
  fs::path dir;
  std::uint64_t checked_records = 0;

  for (int k = 0; k < kills; ++k) {
    if (k % kKillsPerStore == 0) {
      dir = tmp.path() / ("store" + std::to_string(k));
      model = Model{};
    }
    const std::uint64_t seed = base_seed + k;
    SCOPED_TRACE("kill " + std::to_string(k) + " seed " + std::to_string(seed));
    // Kill after a random number of steps (0: while it is still opening),
    // and a random moment after that.
    const int steps = static_cast<int>(rng() % c.max_steps);
    const auto delay = static_cast<useconds_t>(rng() % 3000);
    testing::KilledChild run = testing::run_and_kill(
        [&](int fd) { child_main(c, dir, fd, seed); }, steps, delay);
    ASSERT_TRUE(run.started);
    const std::vector<std::string>& lines = run.lines;
    const int status = run.status;
    if (WIFEXITED(status)) {
      std::string detail;
      for (const auto& l : lines)
        if (!l.empty() && l[0] == 'E') detail = l;
      FAIL() << "child exited with status " << WEXITSTATUS(status) << " " << detail;
    }
    for (const std::string& l : lines) {
      if (c.max_open_files > 0 && l.rfind("O ", 0) == 0) {
        ASSERT_LE(std::stoul(l.substr(2)), most_open)
            << "the writer held more files open than its bound of " << c.max_open_files;
      }
      model.apply(l);
    }

    // Reopen and check.
    auto opened = StorageEngine::open(crash_config(dir), crash_options(c));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    StorageEngine& engine = **opened;
    for (auto& [id, exp] : model.records) {
      auto r = engine.get(id);
      ASSERT_TRUE(r.has_value()) << "acknowledged record lost: " << id.to_string();
      ASSERT_EQ(r->tenant_id.value, exp.tenant);
      ASSERT_NE(r->commit_ts, UNCOMMITTED_COMMIT_TS) << id.to_string();
      switch (exp.del) {
        case Expected::Del::Live:
          ASSERT_FALSE(r->deleted_at.has_value()) << "deletion appeared: " << id.to_string();
          break;
        case Expected::Del::Deleted:
          ASSERT_TRUE(r->deleted_at.has_value()) << "deletion lost: " << id.to_string();
          break;
        case Expected::Del::Unknown:
          exp.del = r->deleted_at ? Expected::Del::Deleted : Expected::Del::Live;
          break;
      }
      if (exp.successor_unknown) {
        exp.successor = r->superseded_by;
        exp.successor_unknown = false;
      } else {
        ASSERT_EQ(r->superseded_by, exp.successor) << "supersession changed: " << id.to_string();
      }
      ++checked_records;
    }
    model.pending_successor.clear();
    for (const EventId& id : model.refused) {
      ASSERT_FALSE(engine.get(id).has_value()) << "refused write came back: " << id.to_string();
    }
    for (int k = 0; k < std::min(c.chains_checked, c.tenants); ++k) {
      const int t = c.chains_checked >= c.tenants ? k : static_cast<int>(rng() % c.tenants);
      auto report = engine.recall_consistency_check(TenantId("t" + std::to_string(t)));
      ASSERT_TRUE(report.intact) << "chain of t" << t << " broken at "
                                 << report.broken_at.value_or("?") << ": "
                                 << report.reason.value_or("");
    }
    if (c.max_open_files > 0) {
      const std::vector<std::string> files = test::files_open_under(dir);
      ASSERT_LE(files.size(), most_open) << "the reopened store holds more files open than its "
                                         << "bound of " << c.max_open_files << ":"
                                         << test::list_files(files);
    }
  }
  EXPECT_GT(checked_records, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, CrashTest,
    ::testing::Values(
        // A few busy tenants: every partition's segment stays open.
        CrashCase{"FewTenants", 200, 3, 120, 0, 3},
        // Thousands of tenants, few open files: segments are closed and
        // reopened all along, and the kill finds many of them closed.
        CrashCase{"ManyTenantsFewOpenFiles", 15, 2000, 400, 32, 20}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

}  // namespace
}  // namespace halvane
