// The flusher thread: writes and marks racing background flushes lose
// nothing, drain waits for a flush in progress, rotating writers are held
// back when frozen memtables pile up, a log-driven rotation seals the
// partitions filling alongside so that one flush collects them, flushes and
// writers go on while a compaction or a manifest rewrite is stuck, a failed
// background rewrite keeps the log, and a process killed while flushes run
// in the background reopens with everything it acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/fs.h"
#include "sstable/manifest.h"
#include "support/engine_fixture.h"
#include "support/fault_fs.h"
#include "support/kill_child.h"
#include "support/sanitizer.h"

namespace halvane {
namespace {

using testing::make_record;
using testing::note;

namespace fs = std::filesystem;

// Small memtables whose every write-driven flush goes to the flusher thread.
void background_everything(OrviConfig& config, EngineOptions& options) {
  config.memtable_size_bytes = 6 * 1024;
  options.background_flush_min_bytes = 0;
}

class BackgroundFlushTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    background_everything(config, options);
    open();
  }

  // Every id readable with the expected tombstone state, every tenant's
  // chain intact, every record committed.
  void expect_store(const std::map<EventId, std::string>& written,
                    const std::set<EventId>& deleted, int tenants) {
    for (const auto& [id, tenant] : written) {
      auto r = engine->get(id);
      ASSERT_TRUE(r.has_value()) << "lost " << id.to_string();
      EXPECT_EQ(r->tenant_id.value, tenant);
      EXPECT_NE(r->commit_ts, UNCOMMITTED_COMMIT_TS);
      EXPECT_EQ(r->deleted_at.has_value(), deleted.count(id) == 1) << id.to_string();
    }
    std::size_t live = 0;
    for (int t = 0; t < tenants; ++t) {
      const std::string tenant = "t" + std::to_string(t);
      live += engine->scan(tenant, std::nullopt, std::nullopt, 100'000).size();
      auto report = engine->recall_consistency_check(TenantId(tenant));
      EXPECT_TRUE(report.intact) << tenant << " broken at " << report.broken_at.value_or("?");
    }
    EXPECT_EQ(live, written.size() - deleted.size());
  }
};

TEST_F(BackgroundFlushTest, WritesAndMarksRacingFlushesLoseNothingAndReopenIntact) {
  constexpr int kThreads = 4, kPerThread = 300, kTenants = 3;
  std::mutex mu;
  std::map<EventId, std::string> written;
  std::set<EventId> deleted;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<EventId> mine;
      for (int i = 0; i < kPerThread; ++i) {
        const std::string tenant = "t" + std::to_string(rng() % kTenants);
        CausalRecord r = make_record(tenant, note(std::string(200, 'a' + t) + std::to_string(i)));
        if (i % 7 == 0) r.idempotency_key = "k" + std::to_string(t) + "-" + std::to_string(i);
        auto id = engine->write_auto(std::move(r));
        ASSERT_TRUE(id.has_value()) << id.error().message();
        mine.push_back(*id);
        std::lock_guard lock(mu);
        written.emplace(*id, tenant);
        // Tombstones land on records that may sit in a memtable being flushed.
        if (i % 5 == 4) {
          const EventId victim = mine[rng() % mine.size()];
          if (deleted.count(victim)) continue;
          ASSERT_TRUE(engine->soft_delete(victim).has_value());
          deleted.insert(victim);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  engine->wait_for_background_flush();
  EXPECT_GE(engine->stats().rotations_threshold.get(), 10u);
  EXPECT_GE(engine->stats().sstable_flushes.get(), 1u);
  EXPECT_GE(engine->sstable_count(), 1u);
  // A flushed high-water mark never passes a record that is not in a table.
  const HybridTimestamp mark = engine->manifest().flushed_high_water_mark();
  for (const auto& [id, tenant] : written) {
    if (!engine->sstable_get(id)) {
      EXPECT_GT(engine->get(id)->write_ts, mark) << id.to_string();
    }
  }
  expect_store(written, deleted, kTenants);

  reopen();  // no drain: what is not in a table comes back from the log
  expect_store(written, deleted, kTenants);
  auto report = engine->drain();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(engine->frozen_snapshot().empty());
  EXPECT_EQ(engine->total_memory_records(), 0u);
  reopen();
  expect_store(written, deleted, kTenants);
}

// Holds the first background flush (the one on the flusher thread) right
// after it took its copy, until released.
struct FlushGate {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, released = false, used = false;
  std::size_t most_frozen = 0;
  std::function<std::size_t()> frozen_count;

  std::function<void()> hook(std::thread::id test_thread) {
    return [this, test_thread] {
      if (frozen_count) {
        std::lock_guard lock(mu);
        most_frozen = std::max(most_frozen, frozen_count());
      }
      if (std::this_thread::get_id() == test_thread) return;
      std::unique_lock lock(mu);
      if (used) return;
      used = holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    };
  }
  void wait_until_holding() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST_F(BackgroundFlushTest, DrainWaitsForTheFlushInProgressAndCountsIt) {
  FlushGate gate;
  options.after_flush_copy_hook = gate.hook(std::this_thread::get_id());
  open();
  std::vector<EventId> ids;
  while (engine->stats().rotations_threshold.get() == 0) {
    ids.push_back(write_note("t0", std::string(300, 'x')));
  }
  gate.wait_until_holding();  // the flusher holds the rotated memtable
  ids.push_back(write_note("t0", "after the rotation"));

  std::optional<Result<DrainReport>> report;
  std::thread drainer([&] { report = engine->drain(); });
  // The drain's own rotation is counted before it reaches the flush lock.
  while (engine->stats().rotations_pressure.get() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate.release();
  drainer.join();

  ASSERT_TRUE(report.has_value() && report->has_value());
  // Both flushes (the held one and the drain's rotation) finished inside
  // the drain and are counted by it.
  EXPECT_EQ((*report)->flushes, 2u);
  EXPECT_TRUE(engine->frozen_snapshot().empty());
  EXPECT_EQ(engine->total_memory_records(), 0u);
  EXPECT_EQ(engine->sstable_record_count(), ids.size());
  for (const EventId& id : ids) EXPECT_TRUE(engine->sstable_get(id).has_value());
  options.after_flush_copy_hook = nullptr;
  reopen();
  EXPECT_EQ(engine->scan("t0", std::nullopt, std::nullopt, 1000).size(), ids.size());
}

TEST_F(BackgroundFlushTest, RotatingWritersWaitWhenFrozenMemtablesPileUp) {
  options.max_frozen_memtables = 1;
  FlushGate gate;
  options.after_flush_copy_hook = gate.hook(std::this_thread::get_id());
  open();
  gate.frozen_count = [this] { return engine->frozen_snapshot().size(); };
  std::atomic<bool> writer_done{false};
  std::vector<EventId> ids;
  std::thread writer([&] {
    // Enough for a dozen rotations while the first flush is held.
    for (int i = 0; i < 150; ++i) {
      auto id = engine->write_auto(make_record("t0", note(std::string(300, 'y'))));
      ASSERT_TRUE(id.has_value());
      ids.push_back(*id);
    }
    writer_done = true;
  });
  gate.wait_until_holding();
  // Without back-pressure the writer would finish (and freeze a dozen
  // memtables) while the flush is held.
  for (int i = 0; i < 100 && !writer_done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(writer_done);
  EXPECT_LE(engine->frozen_snapshot().size(), 2u);
  gate.release();
  writer.join();
  engine->wait_for_background_flush();
  {
    std::lock_guard lock(gate.mu);
    EXPECT_LE(gate.most_frozen, 2u);
  }
  gate.frozen_count = nullptr;
  ASSERT_TRUE(engine->drain().has_value());
  EXPECT_EQ(engine->sstable_record_count(), ids.size());
  options.after_flush_copy_hook = nullptr;
  reopen();
  EXPECT_EQ(engine->scan("t0", std::nullopt, std::nullopt, 1000).size(), ids.size());
}

TEST_F(BackgroundFlushTest, CommitOfAPinningTransactionLetsTheFlusherGoOn) {
  const TxnId txn = engine->begin_txn();
  CausalRecord pending = make_record("t0", note("pending"));
  ASSERT_TRUE(engine->write(txn, pending).has_value());
  // Rotations behind the open transaction: nothing can be flushed yet.
  while (engine->stats().rotations_threshold.get() < 3) write_note("t0", std::string(300, 'z'));
  engine->wait_for_background_flush();
  EXPECT_EQ(engine->sstable_count(), 0u);
  EXPECT_EQ(engine->frozen_snapshot().size(), 3u);

  ASSERT_TRUE(engine->commit_txn(txn).has_value());
  engine->wait_for_background_flush();
  EXPECT_TRUE(engine->frozen_snapshot().empty());
  EXPECT_TRUE(engine->sstable_get(pending.event_id).has_value());
}

TEST_F(BackgroundFlushTest, LogDrivenRotationsCollectTheLogInTheBackground) {
  config.wal_rotation_bytes = 20'000;
  options.wal_segment_bytes = 4'000;
  config.memtable_size_bytes = 64 * 1024 * 1024;  // only the log rotates
  open();
  write_note("t0", std::string(200, 'w'));
  const std::uint64_t entry_bytes = engine->wal().total_bytes();
  for (int i = 1; i < 200; ++i) write_note("t0", std::string(200, 'w'));
  engine->wait_for_background_flush();
  EXPECT_GE(engine->stats().rotations_pressure.get(), 2u);
  EXPECT_EQ(engine->stats().sstable_flushes.get(), engine->stats().rotations_total.get());
  // The flushes collected most of the log behind them.
  EXPECT_LT(engine->wal().total_bytes(), 100 * entry_bytes);
  reopen();
  EXPECT_EQ(engine->scan("t0", std::nullopt, std::nullopt, 1000).size(), 200u);
}

TEST_F(BackgroundFlushTest, ALogDrivenRotationSealsThePartitionsFillingAlongside) {
  // Four tenants written in turn fill their partitions' segments side by
  // side, one of them some entries ahead; the trigger is one sealed segment,
  // so it is reached as that one seals while the others are over half full.
  constexpr int kTenants = 4;
  options.wal_segment_bytes = 64'000;
  config.wal_rotation_bytes = 64'000;
  config.memtable_size_bytes = 64 * 1024 * 1024;  // only the log rotates
  open();
  std::vector<std::string> tenants;
  for (int t = 0; t < kTenants; ++t) tenants.push_back("t" + std::to_string(t));
  const std::string text(200, 'w');
  write_note(tenants[0], text);
  const std::uint64_t entry_bytes = engine->wal().total_bytes();
  const auto per_segment = static_cast<int>(options.wal_segment_bytes / entry_bytes);
  int written = 1;
  for (; written < per_segment / 3; ++written) write_note(tenants[0], text);
  for (int i = 0; engine->stats().rotations_pressure.get() == 0; ++i, ++written) {
    ASSERT_LT(i, 10 * per_segment) << "the log never rotated the memtable";
    write_note(tenants[i % kTenants], text);
  }
  // Without the seal at the rotation, the others would go on filling their
  // segments with entries of the new memtable, seal within these rounds and
  // need a second flush of their own; sealed at the rotation, they start
  // new segments in step with the first one.
  for (int i = 0; i < per_segment / 2; ++i) {
    for (const std::string& t : tenants) {
      write_note(t, text);
      ++written;
    }
  }
  engine->wait_for_background_flush();
  EXPECT_EQ(engine->stats().rotations_total.get(), 1u);
  EXPECT_EQ(engine->stats().sstable_flushes.get(), 1u);
  // The one flush collected every sealed segment.
  EXPECT_EQ(engine->wal().collectable_bytes(), 0u);
  EXPECT_LT(engine->wal().total_bytes(), kTenants * options.wal_segment_bytes);
  reopen();
  std::size_t found = 0;
  for (const std::string& t : tenants) {
    found += engine->scan(t, std::nullopt, std::nullopt, 100'000).size();
  }
  EXPECT_EQ(found, static_cast<std::size_t>(written));
}

// ---------------------------------------------------------------------------
// What writers and flushes do not wait for.

// The real file system, except that renames onto a name starting with a
// chosen prefix wait while the gate is closed.
class GatedRenameFs final : public FileSystem {
 public:
  explicit GatedRenameFs(std::string prefix) : prefix_(std::move(prefix)) {}
  void close_gate() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void open_gate() {
    {
      std::lock_guard lock(mu_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  // Waits until a rename is held at the gate; false after 60 s.
  bool wait_until_holding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return holding_ > 0; });
  }

  Result<std::unique_ptr<File>> open(const fs::path& path, const OpenOptions& options) override {
    return base().open(path, options);
  }
  Result<void> rename(const fs::path& from, const fs::path& to) override {
    if (to.filename().string().starts_with(prefix_)) {
      std::unique_lock lock(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !closed_; });
      --holding_;
    }
    return base().rename(from, to);
  }
  Result<void> remove(const fs::path& path) override { return base().remove(path); }
  Result<std::vector<std::string>> list(const fs::path& dir) override { return base().list(dir); }
  Result<void> sync_dir(const fs::path& dir) override { return base().sync_dir(dir); }
  Result<void> create_dirs(const fs::path& dir) override { return base().create_dirs(dir); }
  Result<bool> exists(const fs::path& path) override { return base().exists(path); }
  Result<std::uint64_t> file_size(const fs::path& path) override { return base().file_size(path); }

 private:
  static FileSystem& base() { return posix_file_system(); }
  const std::string prefix_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int holding_ = 0;
};

// The flusher hands each memtable it wrote out to the writes, which free
// it a slice of records per write: one nobody else holds is gone within a
// bounded number of writes; one still held elsewhere keeps every record and
// goes with its last holder.
TEST(FlushedMemtableFreeTest, WritesFreeFlushedMemtablesInSlicesButNeverOneStillHeld) {
  test::TempDir dir;
  OrviConfig config = testing::test_config(dir / "data");
  config.memtable_size_bytes = 64 * 1024;
  EngineOptions options;
  options.background_flush_min_bytes = 0;
  StorageEngine* engine_ptr = nullptr;
  std::mutex mu;
  std::vector<std::pair<std::weak_ptr<MemTable>, std::size_t>> flushed;  // with its records
  options.after_flush_copy_hook = [&] {
    auto frozen = engine_ptr->frozen_snapshot();
    ASSERT_FALSE(frozen.empty());
    std::lock_guard lock(mu);
    flushed.emplace_back(frozen.front(), frozen.front()->entry_count());
  };
  auto engine = testing::open_test_engine(dir / "data", options, config);
  ASSERT_NE(engine, nullptr);
  engine_ptr = engine.get();
  std::vector<EventId> ids;
  int n = 0;
  auto write_one = [&] {
    auto id = engine->write_auto(make_record("acme", note("note " + std::to_string(n++))));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  };
  auto flushes = [&] {
    std::lock_guard lock(mu);
    return flushed.size();
  };
  // Writes until the next flush; back from the flusher and the compactor,
  // the memtable waits for the writes to free it.
  auto flush_next = [&]() -> std::pair<std::shared_ptr<MemTable>, std::size_t> {
    const std::size_t before = flushes();
    while (flushes() == before && n < 100'000) write_one();
    engine->wait_for_background_flush();
    std::lock_guard lock(mu);
    return {flushed.back().first.lock(), flushed.back().second};
  };

  // Held here: the writes leave its records alone and drop it.
  auto [held, flushed_records] = flush_next();
  ASSERT_NE(held, nullptr);
  ASSERT_GT(flushed_records, 100u);
  const std::size_t held_records = held->entry_count();
  for (int i = 0; i < 20; ++i) write_one();
  EXPECT_EQ(held->entry_count(), held_records);
  EXPECT_EQ(held->records().size(), held_records);
  std::weak_ptr<MemTable> was_held = held;
  held.reset();
  EXPECT_TRUE(was_held.expired());

  // Held by nobody: freed by the writes, 16 records per write.
  auto [next, next_records] = flush_next();
  ASSERT_NE(next, nullptr);
  std::weak_ptr<MemTable> watched = next;
  next.reset();
  int writes = 0;
  while (!watched.expired() && writes < 10'000) {
    write_one();
    ++writes;
  }
  EXPECT_LE(static_cast<std::size_t>(writes), next_records / 16 + 2);
  for (const EventId& id : ids) ASSERT_TRUE(engine->get(id).has_value()) << id.to_string();
}

// Three tenants' writes on a thread of their own, while renames onto the
// names a GatedRenameFs watches wait at its gate.
class GatedWritesTest : public ::testing::Test {
 protected:
  static constexpr int kWrites = 3000;

  void open_gated(const std::string& prefix, std::uint64_t l0_compaction_threshold) {
    gate = std::make_unique<GatedRenameFs>(prefix);
    installed = std::make_unique<ScopedFileSystem>(*gate);
    config = testing::test_config(tmp.path() / "data");
    background_everything(config, options);
    options.l0_compaction_threshold = l0_compaction_threshold;
    open();
    gate->close_gate();
  }
  void open() {
    engine.reset();
    engine = testing::open_test_engine(tmp.path() / "data", options, config);
    ASSERT_NE(engine, nullptr);
  }
  void start_writer() {
    writer = std::thread([this] {
      for (int i = 0; i < kWrites; ++i) {
        auto id = engine->write_auto(make_record("t" + std::to_string(i % 3),
                                                 note(std::string(200, 'g') + std::to_string(i))));
        if (id) ids.push_back(*id);
      }
      done = true;
    });
  }
  // Whether the writer finished within 60 s, the gate still closed.
  bool writer_finished_while_gated() {
    for (int i = 0; i < 6000 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done;
  }
  // Opens the gate and waits for the writer, which must have stored every
  // record.
  void open_gate_and_join() {
    gate->open_gate();
    if (writer.joinable()) writer.join();
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kWrites));
  }
  // Every record readable now and after a reopen.
  void expect_every_write_here_and_after_reopen() {
    for (const EventId& id : ids) ASSERT_TRUE(engine->get(id).has_value());
    open();
    std::size_t n = 0;
    for (int t = 0; t < 3; ++t)
      n += engine->scan("t" + std::to_string(t), std::nullopt, std::nullopt, 10'000).size();
    EXPECT_EQ(n, static_cast<std::size_t>(kWrites));
  }
  void TearDown() override {
    // A failing test ends instead of hanging.
    if (gate) gate->open_gate();
    if (writer.joinable()) writer.join();
    engine.reset();
  }

  testing::TempDir tmp;
  std::unique_ptr<GatedRenameFs> gate;
  std::unique_ptr<ScopedFileSystem> installed;
  OrviConfig config;
  EngineOptions options;
  std::shared_ptr<StorageEngine> engine;
  std::vector<EventId> ids;
  std::atomic<bool> done{false};
  std::thread writer;
};

// Background flushes hand their compaction to the compactor thread: while a
// compaction is stuck writing its level-1 table, flushes go on and writers
// are not held; afterwards the compaction completes and nothing is lost.
TEST_F(GatedWritesTest, FlushesGoOnWhileACompactionRuns) {
  open_gated("L1-", 2);
  start_writer();
  ASSERT_TRUE(gate->wait_until_holding()) << "no compaction reached its table";
  const std::uint64_t at_gate = engine->stats().sstable_flushes.get();
  const bool finished = writer_finished_while_gated();
  const std::uint64_t flushes_while_gated = engine->stats().sstable_flushes.get() - at_gate;
  open_gate_and_join();
  EXPECT_TRUE(finished) << "the writer waited for the compaction";
  EXPECT_GE(flushes_while_gated, 3u) << "flushes waited for the compaction";
  engine->wait_for_background_flush();
  EXPECT_GE(engine->manifest().l1().size(), 1u);
  EXPECT_LT(engine->manifest().l0().size(), options.l0_compaction_threshold);
  expect_every_write_here_and_after_reopen();
}


// The table files the manifest on disk names, level 0 then level 1.
std::vector<std::string> named_on_disk(const fs::path& data_dir) {
  auto text = Manifest::read_text(data_dir / "sstables");
  if (!text || !*text) return {};
  auto body = Manifest::parse(**text);
  if (!body) return {};
  std::vector<std::string> names;
  for (const auto* level : {&body->l0, &body->l1})
    for (const SstEntry& e : *level) names.push_back(e.filename);
  return names;
}

std::vector<std::string> named_in_memory(const Manifest& m) {
  std::vector<std::string> names;
  for (const SstEntry& e : m.l0()) names.push_back(e.filename);
  for (const SstEntry& e : m.l1()) names.push_back(e.filename);
  return names;
}

// Background flushes leave the rewrite of manifest.json to a thread of its
// own: while a rewrite is stuck, flushes go on (their tables serve reads at
// once) and writers are not held; nothing the stuck rewrite would make
// redundant is collected from the log before it is durable; afterwards one
// rewrite names every table, and nothing is lost.
TEST_F(GatedWritesTest, FlushesGoOnWhileTheManifestIsRewritten) {
  open_gated(std::string(Manifest::kFileName), 1000);
  start_writer();
  ASSERT_TRUE(gate->wait_until_holding()) << "no manifest rewrite started";
  const std::uint64_t at_gate = engine->stats().sstable_flushes.get();
  const HybridTimestamp durable_at_gate = engine->manifest().durable_high_water_mark();
  const bool finished = writer_finished_while_gated();
  const std::uint64_t flushes_while_gated = engine->stats().sstable_flushes.get() - at_gate;
  const HybridTimestamp durable_while_gated = engine->manifest().durable_high_water_mark();
  const HybridTimestamp flushed_while_gated = engine->manifest().flushed_high_water_mark();
  open_gate_and_join();
  EXPECT_TRUE(finished) << "the writer waited for the manifest rewrite";
  EXPECT_GE(flushes_while_gated, 3u) << "flushes waited for the manifest rewrite";
  EXPECT_EQ(durable_while_gated, durable_at_gate);
  EXPECT_GT(flushed_while_gated, durable_while_gated);
  engine->wait_for_background_flush();
  EXPECT_EQ(named_on_disk(tmp.path() / "data"), named_in_memory(engine->manifest()));
  EXPECT_EQ(engine->manifest().durable_high_water_mark(),
            engine->manifest().flushed_high_water_mark());
  expect_every_write_here_and_after_reopen();
}

// A rewrite that fails in the background costs nothing written: the flushed
// tables serve reads, the log they would make redundant stays until a
// manifest naming them is durable, and drain writes that manifest.
TEST(ManifestWriterTest, AFailedRewriteKeepsTheLogUntilDrainWritesIt) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "data");
  test::FaultFs faults(tmp.path() / "data");
  ScopedFileSystem installed(faults);
  OrviConfig config = testing::test_config(tmp.path() / "data");
  EngineOptions options;
  background_everything(config, options);
  options.l0_compaction_threshold = 1000;
  options.wal_segment_bytes = 16 * 1024;
  auto engine = testing::open_test_engine(tmp.path() / "data", options, config);
  ASSERT_NE(engine, nullptr);
  faults.fail(test::FaultFs::Op::Rename, std::string(Manifest::kFileName), EIO, -1);

  std::vector<EventId> ids;
  std::uint64_t entry_bytes = 0;
  for (int i = 0; i < 600; ++i) {
    auto id = engine->write_auto(make_record("t0", note(std::string(200, 'f') + std::to_string(i))));
    ASSERT_TRUE(id.has_value()) << id.error().message();
    ids.push_back(*id);
    if (i == 0) entry_bytes = engine->wal().total_bytes();
  }
  engine->wait_for_background_flush();
  EXPECT_GE(engine->stats().sstable_flushes.get(), 3u);
  EXPECT_GE(faults.injected(), 1);
  EXPECT_EQ(engine->manifest().durable_high_water_mark(), (HybridTimestamp{0, 0}));
  EXPECT_TRUE(named_on_disk(tmp.path() / "data").empty());
  // Nothing was collected.
  const std::uint64_t kept = engine->wal().total_bytes();
  EXPECT_GE(kept, 599 * entry_bytes);
  for (const EventId& id : ids) ASSERT_TRUE(engine->get(id).has_value());

  faults.clear_faults();
  auto drained = engine->drain();
  ASSERT_TRUE(drained.has_value()) << drained.error().message();
  EXPECT_EQ(named_on_disk(tmp.path() / "data"), named_in_memory(engine->manifest()));
  EXPECT_EQ(engine->manifest().durable_high_water_mark(),
            engine->manifest().flushed_high_water_mark());
  EXPECT_LT(engine->wal().total_bytes(), kept / 4);
  engine.reset();
  engine = testing::open_test_engine(tmp.path() / "data", options, config);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->scan("t0", std::nullopt, std::nullopt, 10'000).size(), ids.size());
}

// ---------------------------------------------------------------------------
// Killed while flushes run in the background.

constexpr int kKillTenants = 2;

OrviConfig kill_config(const fs::path& dir) {
  OrviConfig c = testing::test_config(dir);
  EngineOptions unused;
  background_everything(c, unused);
  c.wal_rotation_bytes = 48 * 1024;
  return c;
}

EngineOptions kill_options() {
  EngineOptions o;
  OrviConfig unused;
  background_everything(unused, o);
  o.wal_segment_bytes = 16 * 1024;
  o.wal_background_sync_bytes = 8 * 1024;
  o.l0_compaction_threshold = 3;
  return o;
}

// Two writer threads; one line per acknowledged step:
//   W <id> <tenant>   write acknowledged     d <id> delete begins   D <id> delete done
[[noreturn]] void kill_child(const fs::path& dir, int fd, std::uint64_t seed) {
  auto opened = StorageEngine::open(kill_config(dir), kill_options());
  if (!opened) _exit(3);
  StorageEngine& engine = **opened;
  std::mutex say_mu;
  auto say = [&](const std::string& line) {
    std::lock_guard lock(say_mu);
    const std::string l = line + "\n";
    if (::write(fd, l.data(), l.size()) < 0) _exit(4);
  };
  auto work = [&](std::uint64_t s) {
    std::mt19937_64 rng(s);
    std::vector<EventId> mine;
    for (std::uint64_t n = 0;; ++n) {
      if (mine.empty() || rng() % 6 != 0) {
        const std::string tenant = "t" + std::to_string(rng() % kKillTenants);
        CausalRecord r = make_record(tenant, note(std::string(150, 'k') + std::to_string(n)));
        const EventId id = r.event_id;
        if (!engine.write_auto(std::move(r))) _exit(5);
        mine.push_back(id);
        say("W " + id.to_string() + " " + tenant);
      } else {
        const EventId victim = mine[rng() % mine.size()];
        say("d " + victim.to_string());
        if (engine.soft_delete(victim)) say("D " + victim.to_string());
      }
    }
  };
  std::thread other([&] { work(seed * 2 + 1); });
  work(seed * 2);
  other.join();
  _exit(0);
}

TEST(BackgroundFlushKillTest, KilledDuringBackgroundFlushesLosesNothingAcknowledged) {
  HALVANE_SKIP_UNDER_SANITIZER("forks a child the sanitizer runtime cannot follow");
  testing::TempDir tmp;
  std::mt19937_64 rng(std::random_device{}());
  const std::uint64_t base_seed = rng();
  std::map<EventId, std::string> written;
  std::map<EventId, int> del;  // 1: deleted, 0: unknown (begun, not acknowledged)
  const fs::path dir = tmp.path() / "store";
  for (int k = 0; k < 12; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k) + " seed " + std::to_string(base_seed + k));
    // Past a few rotations, then a random moment.
    const int steps = 150 + static_cast<int>(rng() % 400);
    const auto delay = static_cast<useconds_t>(rng() % 5000);
    testing::KilledChild run = testing::run_and_kill(
        [&](int fd) { kill_child(dir, fd, base_seed + k); }, steps, delay);
    ASSERT_TRUE(run.started);
    const std::vector<std::string>& lines = run.lines;
    const int status = run.status;
    ASSERT_FALSE(WIFEXITED(status)) << "child exited with status " << WEXITSTATUS(status);
    for (const std::string& line : lines) {
      std::istringstream parts(line);
      std::string tag, a, b;
      parts >> tag >> a >> b;
      const EventId id = EventId::parse(a).value();
      if (tag == "W") written[id] = b;
      if (tag == "d" && !del.count(id)) del[id] = 0;
      if (tag == "D") del[id] = 1;
    }

    auto opened = StorageEngine::open(kill_config(dir), kill_options());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    StorageEngine& engine = **opened;
    for (const auto& [id, tenant] : written) {
      auto r = engine.get(id);
      ASSERT_TRUE(r.has_value()) << "acknowledged record lost: " << id.to_string();
      ASSERT_EQ(r->tenant_id.value, tenant);
      ASSERT_NE(r->commit_ts, UNCOMMITTED_COMMIT_TS);
      auto d = del.find(id);
      if (d == del.end()) {
        ASSERT_FALSE(r->deleted_at.has_value()) << "deletion appeared: " << id.to_string();
      } else if (d->second == 1) {
        ASSERT_TRUE(r->deleted_at.has_value()) << "deletion lost: " << id.to_string();
      } else {
        d->second = r->deleted_at ? 1 : 0;
        if (!r->deleted_at) del.erase(d);
      }
    }
    for (int t = 0; t < kKillTenants; ++t) {
      auto report = engine.recall_consistency_check(TenantId("t" + std::to_string(t)));
      ASSERT_TRUE(report.intact) << "chain of t" << t << " broken at "
                                 << report.broken_at.value_or("?");
    }
  }
  EXPECT_GT(written.size(), 1000u);
}

}  // namespace
}  // namespace halvane
