// The hybrid logical clock, its watermark file and the transaction manager.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <functional>

#include <gtest/gtest.h>

#include "mvcc/clock.h"
#include "mvcc/transaction.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t W = 1'700'000'000'000;  // a 13-digit wall time

HybridTimestamp ts(std::uint64_t wall, std::uint16_t logical) { return {wall, logical}; }

// A wall clock the test moves by hand.
struct FakeWall {
  // Shared with the closures from fn(), so set() reaches a clock already built and the closure may
  // outlive this struct.
  std::shared_ptr<std::atomic<std::uint64_t>> ms = std::make_shared<std::atomic<std::uint64_t>>(W);
  HlcClock::WallClock fn() const {
    auto p = ms;
    return [p] { return p->load(); };
  }
  void set(std::uint64_t v) { ms->store(v); }
};

using test::TempDir;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content; the parent directory must already exist.
void write_text(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// ---------------------------------------------------------------------------
// HlcClock
// ---------------------------------------------------------------------------

TEST(HlcClock, NowCountsWithinOneMillisecondAndWhenTheWallClockGoesBack) {
  FakeWall wall;
  HlcClock c(ts(0, 0), wall.fn());
  EXPECT_EQ(c.now(), ts(W, 0));
  EXPECT_EQ(c.now(), ts(W, 1));
  wall.set(W - 50);  // wall clock went back: keep wall_ms, raise logical
  EXPECT_EQ(c.now(), ts(W, 2));
  wall.set(W + 1);
  EXPECT_EQ(c.now(), ts(W + 1, 0));
}

TEST(HlcClock, NowCarriesAFullCounterIntoTheNextMillisecond) {
  FakeWall wall;
  HlcClock c(ts(W, 0xFFFE), wall.fn());
  EXPECT_EQ(c.now(), ts(W, 0xFFFF));
  // The carry moves the clock one millisecond ahead of the wall clock instead of wrapping the
  // counter to 0 within W, which would repeat old values.
  EXPECT_EQ(c.now(), ts(W + 1, 0));
  EXPECT_EQ(c.now(), ts(W + 1, 1));  // wall clock still at W
}

// The result takes the highest wall time of clock, wall clock and received value. The counter
// follows whichever of clock and received value is ahead, plus one, and restarts at 0 only when
// the wall clock passes a clock that was not behind the received value. So (W, 5) receiving (W +
// 5, 3) with the wall at W + 9 gives (W + 9, 4), not (W + 9, 0).
TEST(HlcClock, ObserveCases) {
  struct Case {
    const char* name;
    HybridTimestamp clock;
    std::uint64_t wall;
    HybridTimestamp received;
    HybridTimestamp expected;
  };
  const Case cases[] = {
      {"same wall, higher counter", ts(W, 5), W, ts(W, 9), ts(W, 10)},
      {"same wall, lower counter", ts(W, 5), W, ts(W, 2), ts(W, 6)},
      {"received ahead, wall between", ts(W, 5), W + 2, ts(W + 5, 3), ts(W + 5, 4)},
      {"received ahead, wall further ahead", ts(W, 5), W + 9, ts(W + 5, 3), ts(W + 9, 4)},
      {"received below, wall not past", ts(W, 5), W, ts(W - 7, 40), ts(W, 6)},
      {"received below, wall past", ts(W, 5), W + 1, ts(W - 7, 40), ts(W + 1, 0)},
      {"received ahead with a full counter", ts(W, 5), W, ts(W + 5, 0xFFFF), ts(W + 6, 0)},
      {"equal wall, full counter", ts(W, 0xFFFF), W, ts(W, 3), ts(W + 1, 0)},
  };
  for (const Case& c : cases) {
    FakeWall wall;
    wall.set(c.wall);
    HlcClock clock(c.clock, wall.fn());
    EXPECT_EQ(clock.observe(c.received), c.expected) << c.name;
    EXPECT_EQ(clock.last(), c.expected) << c.name;
    // The clock must end strictly above what it received, so that later local events sort after
    // the remote one.
    EXPECT_GT(clock.last(), c.received) << c.name;
    EXPECT_GT(clock.now(), c.expected) << c.name;
  }
}

TEST(HlcClock, ValuesStayUniqueAcrossThreads) {
  HlcClock clock;
  constexpr int kThreads = 8, kPer = 5000;
  std::vector<std::vector<HybridTimestamp>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        // (1, 1) lies far in the past, so observe() may not pull the clock back and has to yield a
        // fresh value just as now() does.
        got[t].push_back(i % 3 == 0 ? clock.observe(ts(1, 1)) : clock.now());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<HybridTimestamp> all;
  for (auto& v : got) {
    for (std::size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  // After sorting, equal values are neighbours, so finding no adjacent pair proves that all 40,000
  // are distinct.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// ---------------------------------------------------------------------------
// PersistentHlcClock and hlc.json
// ---------------------------------------------------------------------------

TEST(HlcWatermark, FileTextIsFiveLinesWithoutTrailingLineFeed) {
  const std::string text = PersistentHlcClock::watermark_text(ts(W, 7));
  EXPECT_EQ(text,
            "{\n  \"wall_ms\": 1700000000000,\n  \"logical\": 7,\n  \"format_version\": 1\n}");
  // Line by line with line feeds: 2 + 28 + 16 + 22, plus 1 for the closing brace. A trailing line
  // feed would make it 70.
  EXPECT_EQ(text.size(), 69u);
}

TEST(PersistentHlcClock, NewDirectoryIsSeededFromTheWallClock) {
  TempDir dir;
  FakeWall wall;
  // Neither directory exists yet, so open() has to create both levels.
  const fs::path data = dir.path() / "nested" / "data";
  auto pc = PersistentHlcClock::open(data, {}, wall.fn());
  ASSERT_TRUE(pc) << pc.error().message();
  EXPECT_EQ((*pc)->clock()->last(), ts(W, 0));
  EXPECT_EQ((*pc)->path(), data / "hlc.json");
  // The seed is on disk as soon as open() returns, before any now() or flush().
  EXPECT_EQ(read_text(data / "hlc.json"), PersistentHlcClock::watermark_text(ts(W, 0)));
  EXPECT_FALSE(fs::exists(data / "hlc.json.tmp"));
}

TEST(PersistentHlcClock, BlankFileCountsAsNoWatermark) {
  for (const char* blank : {"", "  \n\t\r\n", "\xE2\x80\x83\n"}) {  // incl. U+2003 EM SPACE
    TempDir dir;
    FakeWall wall;
    write_text(dir.path() / "hlc.json", blank);
    auto pc = PersistentHlcClock::open(dir.path(), {}, wall.fn());
    ASSERT_TRUE(pc) << pc.error().message();
    // A blank file must not be reported as corrupt; the clock starts at the wall time as in a new
    // directory.
    EXPECT_EQ((*pc)->clock()->last(), ts(W, 0));
  }
}

TEST(PersistentHlcClock, SkewGuardAcceptsExactlyOneDayAheadAndRefusesOneMillisecondMore) {
  {
    TempDir dir;
    FakeWall wall;
    // 86,400,000 ms is 24 * 60 * 60 * 1000. The limit itself is still accepted, and the seed is
    // the watermark plus one: counter 3 becomes 4.
    write_text(dir.path() / "hlc.json",
               PersistentHlcClock::watermark_text(ts(W + 86'400'000, 3)));
    auto pc = PersistentHlcClock::open(dir.path(), {}, wall.fn());
    ASSERT_TRUE(pc) << pc.error().message();
    EXPECT_EQ((*pc)->clock()->last(), ts(W + 86'400'000, 4));
  }
  {
    TempDir dir;
    FakeWall wall;
    const fs::path file = dir.path() / "hlc.json";
    const std::string before = PersistentHlcClock::watermark_text(ts(W + 86'400'001, 0));
    write_text(file, before);
    auto pc = PersistentHlcClock::open(dir.path(), {}, wall.fn());
    // The refusal is an error, not a clamp to the wall clock, which would hand out times below
    // ones already used.
    ASSERT_FALSE(pc);
    EXPECT_TRUE(pc.error().is<OrviError::Internal>());
    EXPECT_EQ(pc.error().message(),
              "Internal error: HLC watermark is 86400001 ms ahead of system wall clock (max "
              "86400000 ms tolerated). System clock may be set incorrectly. Refusing to open: \"" +
                  file.string() + "\"");
    EXPECT_EQ(read_text(file), before);  // left as it was
  }
}

TEST(PersistentHlcClock, SeedsAboveTheWatermarkOrFromTheWallClock) {
  struct Case {
    const char* name;
    std::string file;
    HybridTimestamp expected;
  };
  // A watermark behind the wall clock gives way to (wall, 0). One ahead of it is raised by one
  // step, with a full counter carrying: (W + 10, 0xFFFF) becomes (W + 11, 0). Unknown keys,
  // another format_version and the array form are all read the same way.
  const Case cases[] = {
      {"behind the wall clock", PersistentHlcClock::watermark_text(ts(W - 10, 9)), ts(W, 0)},
      {"ahead", PersistentHlcClock::watermark_text(ts(W + 10, 9)), ts(W + 10, 10)},
      {"ahead with a full counter", PersistentHlcClock::watermark_text(ts(W + 10, 0xFFFF)),
       ts(W + 11, 0)},
      {"format_version 7", "{\"wall_ms\":1700000000010,\"logical\":1,\"format_version\":7}",
       ts(W + 10, 2)},
      {"extra key", "{\"x\":[1,{}],\"wall_ms\":1700000000010,\"logical\":1,\"format_version\":1}",
       ts(W + 10, 2)},
      {"array form", " [1700000000010, 1, 1]\n", ts(W + 10, 2)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FakeWall wall;
    write_text(dir.path() / "hlc.json", c.file);
    auto pc = PersistentHlcClock::open(dir.path(), {}, wall.fn());
    ASSERT_TRUE(pc) << c.name << ": " << pc.error().message();
    EXPECT_EQ((*pc)->clock()->last(), c.expected) << c.name;
    // open() rewrites the file with the new seed in the standard layout, so an input with
    // format_version 7 or in array form ends up as version 1 text.
    EXPECT_EQ(read_text(dir.path() / "hlc.json"), PersistentHlcClock::watermark_text(c.expected))
        << c.name;
  }
}

TEST(PersistentHlcClock, RefusesCorruptWatermarks) {
  struct Case {
    const char* name;
    std::string file;
    std::string reader_message;
  };
  // Columns count from 1 and name the last byte read: the closing brace of the first input is byte
  // 25, and the stray x after the brace is byte 46.
  const Case cases[] = {
      {"missing format_version", "{\"wall_ms\":1,\"logical\":2}",
       "missing field `format_version` at line 1 column 25"},
      {"duplicate key", "{\"wall_ms\":1,\"wall_ms\":1,\"logical\":2,\"format_version\":1}",
       "duplicate field `wall_ms` at line 1 column 22"},
      {"logical 65536", "{\"wall_ms\":1,\"logical\":65536,\"format_version\":1}",
       "invalid value: integer `65536`, expected u16 at line 1 column 28"},
      {"negative", "{\"wall_ms\":-1,\"logical\":2,\"format_version\":1}", "expected u64"},
      {"text after the brace", "{\"wall_ms\":1,\"logical\":2,\"format_version\":1} x",
       "trailing characters at line 1 column 46"},
      {"short array", "[1,2]", "invalid length 2, expected struct HlcWatermark with 3 elements"},
      {"not an object", "\"x\"", "expected struct HlcWatermark"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FakeWall wall;
    const fs::path file = dir.path() / "hlc.json";
    write_text(file, c.file);
    auto pc = PersistentHlcClock::open(dir.path(), {}, wall.fn());
    ASSERT_FALSE(pc) << c.name;
    EXPECT_TRUE(pc.error().is<OrviError::Internal>()) << c.name;
    const std::string prefix = "Internal error: HLC watermark file corrupt at \"" + file.string() + "\": ";
    const std::string msg = pc.error().message();
    // rfind with position 0 can match only at the start, so this checks the prefix without
    // scanning the rest of the message.
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.reader_message), std::string::npos) << c.name << ": " << msg;
    // A refused file stays byte for byte as it was, so its content can still be inspected.
    EXPECT_EQ(read_text(file), c.file) << c.name;
  }
}

TEST(PersistentHlcClock, IoErrorsNameTheFile) {
  struct Case {
    const char* name;
    // Runs after the temporary directory exists and before open(), to put the bad entry in place.
    std::function<void(const fs::path& data)> prepare;
    std::string message;  // of the Io error, before the quoted path
  };
  // The byte 0xff can never occur in valid UTF-8, and 21 is EISDIR on Linux. Both cases fail while
  // reading, so they are Io errors and not the Internal error given for corrupt text.
  const Case cases[] = {
      {"not UTF-8", [](const fs::path& d) { write_text(d / "hlc.json", "\xff\xfe"); },
       "stream did not contain valid UTF-8"},
      {"a directory in its place", [](const fs::path& d) { fs::create_directories(d / "hlc.json"); },
       "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.prepare(dir.path());
    auto pc = PersistentHlcClock::open(dir.path());
    ASSERT_FALSE(pc) << c.name;
    EXPECT_TRUE(pc.error().is<OrviError::Io>()) << pc.error().message();
    EXPECT_EQ(pc.error().message(),
              "IO error: " + c.message + ": \"" + (dir.path() / "hlc.json").string() + "\"")
        << c.name;
  }
}

TEST(PersistentHlcClock, NeverHandsOutATimeAtOrBelowTheFlushedMark) {
  // The wall clock was set back after a crash; hlc.json is older than what
  // the table files already hold.
  TempDir dir;
  FakeWall wall;
  write_text(dir.path() / "hlc.json", PersistentHlcClock::watermark_text(ts(W - 5000, 1)));
  // The highest of the three sources wins: the file says W - 5000, the wall clock W and the mark W
  // + 3000. The seed is one step above the mark, so counter 7 becomes 8.
  const HybridTimestamp mark = ts(W + 3000, 7);
  auto pc = PersistentHlcClock::open(dir.path(), mark, wall.fn());
  ASSERT_TRUE(pc) << pc.error().message();
  EXPECT_EQ((*pc)->clock()->last(), ts(W + 3000, 8));
  EXPECT_GT((*pc)->now(), mark);
  // A mark below the seed changes nothing.
  TempDir dir2;
  // With no file, the seed is (W, 0), which already lies above this mark.
  auto pc2 = PersistentHlcClock::open(dir2.path(), ts(W - 1, 0), wall.fn());
  ASSERT_TRUE(pc2);
  EXPECT_EQ((*pc2)->clock()->last(), ts(W, 0));
}

TEST(PersistentHlcClock, FlushReplacesTheFileWholeAndReleasePersists) {
  TempDir dir;
  FakeWall wall;
  const fs::path file = dir.path() / "hlc.json";
  // A long earlier content and a stale temporary file left by a crash.
  write_text(file, "  " + PersistentHlcClock::watermark_text(ts(W - 1, 12345)) + "\n\n\n   ");
  // The rewrite must get past a leftover temporary file instead of failing on it or mixing its
  // bytes into the result.
  write_text(dir.path() / "hlc.json.tmp", "garbage from an interrupted rewrite");
  {
    auto pc = PersistentHlcClock::open(dir.path(), {}, wall.fn());
    ASSERT_TRUE(pc) << pc.error().message();
    struct stat before {};
    // Taken after open(), which has already rewritten the file once, so the later inode change
    // comes from flush() alone.
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    wall.set(W + 100);
    (*pc)->now();
    (*pc)->now();
    ASSERT_TRUE((*pc)->flush());
    // The first now() moved to (W + 100, 0) and the second to (W + 100, 1); flush() stores the
    // last value handed out.
    EXPECT_EQ(read_text(file), PersistentHlcClock::watermark_text(ts(W + 100, 1)));
    // Replaced by a rename, never rewritten in place: a crash mid-write
    // cannot leave a torn watermark behind.
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // The old file still exists while the new one is written, so the two cannot share an inode; an
    // equal number would mean writing in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_FALSE(fs::exists(dir.path() / "hlc.json.tmp"));
    (*pc)->now();
    // sync() must store the current value as well, here counter 2.
    ASSERT_TRUE((*pc)->sync());
    EXPECT_EQ(read_text(file), PersistentHlcClock::watermark_text(ts(W + 100, 2)));
    (*pc)->now();
  }  // released: the last value is persisted
  // Counter 3 was handed out after the last sync() and was never flushed by hand; only the
  // destructor can have written it.
  EXPECT_EQ(read_text(file), PersistentHlcClock::watermark_text(ts(W + 100, 3)));
  // And the next open continues above it.
  auto again = PersistentHlcClock::open(dir.path(), {}, wall.fn());
  ASSERT_TRUE(again);
  // The wall clock still equals the stored W + 100, so restarting at counter 0 would repeat
  // values. An equal wall time therefore also continues from the stored counter.
  EXPECT_EQ((*again)->clock()->last(), ts(W + 100, 4));
}

// ---------------------------------------------------------------------------
// TransactionManager
// ---------------------------------------------------------------------------

EventId eid(std::uint8_t n) {
  EventId id;
  id.bytes[15] = n;
  return id;
}

TEST(Transactions, IdsStartAtOneAndRise) {
  TransactionManager tm(std::make_shared<HlcClock>());
  EXPECT_EQ(tm.begin(), TxnId{1});
  const TxnId t2 = tm.begin();
  EXPECT_EQ(t2, TxnId{2});
  tm.abort(t2);  // a failed write still used its id
  EXPECT_EQ(tm.begin(), TxnId{3});
  EXPECT_EQ(TxnId{42}.debug_string(), "TxnId(42)");
}

TEST(Transactions, EmptyWriteSetCommitsAndLeavesNothing) {
  auto clock = std::make_shared<HlcClock>();
  TransactionManager tm(clock);
  const TxnId t = tm.begin();
  // Has to be read while the transaction is open, since commit() closes it.
  const HybridTimestamp start = *tm.start_ts(t);
  auto c = tm.commit(t);
  ASSERT_TRUE(c) << c.error().message();
  // Even a commit with nothing to write takes a new timestamp from the clock.
  EXPECT_GT(c->commit_ts, start);
  EXPECT_TRUE(c->write_set.empty());
  // An empty set can never conflict with anything, so storing it would only use memory.
  EXPECT_EQ(tm.committed_write_set_count(), 0u);
  EXPECT_EQ(tm.open_count(), 0u);
}

TEST(Transactions, FirstCommitterWins) {
  TransactionManager tm(std::make_shared<HlcClock>());
  const TxnId t1 = tm.begin();
  // Both begin before either commits, which makes them concurrent; otherwise the later write to id
  // 7 would be allowed.
  const TxnId t2 = tm.begin();
  ASSERT_TRUE(tm.record_write(t2, eid(7)));
  ASSERT_TRUE(tm.record_write(t2, eid(7)));  // a repeat changes nothing
  auto c2 = tm.commit(t2);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->write_set, std::vector<EventId>{eid(7)});

  ASSERT_TRUE(tm.record_write(t1, eid(3)));
  // Recording an id that a concurrent transaction has already committed still succeeds; the
  // conflict is looked for only in commit().
  ASSERT_TRUE(tm.record_write(t1, eid(7)));
  auto c1 = tm.commit(t1);
  ASSERT_FALSE(c1);
  ASSERT_TRUE(c1.error().is<OrviError::WriteConflict>());
  // The error names the id that clashed, 7, and not 3, which was written first and is free.
  EXPECT_EQ(c1.error().get_if<OrviError::WriteConflict>()->event_id, eid(7));
  EXPECT_EQ(c1.error().message(),
            "Write conflict on event " + eid(7).to_string() + ": concurrent modification detected");
  // The loser stays open until the engine aborts it.
  EXPECT_TRUE(tm.record_write(t1, eid(9)));
  tm.abort(t1);
  EXPECT_FALSE(tm.record_write(t1, eid(9)));

  // A transaction that began after T2 committed writes the same id freely.
  const TxnId t3 = tm.begin();
  ASSERT_TRUE(tm.record_write(t3, eid(7)));
  EXPECT_TRUE(tm.commit(t3));
}

TEST(Transactions, UnknownCommittedAndAbortedIdsAreNotFound) {
  TransactionManager tm(std::make_shared<HlcClock>());
  const TxnId t = tm.begin();
  // A successful commit closes the id, so from here on it is treated like one that was never
  // issued.
  ASSERT_TRUE(tm.commit(t));
  auto again = tm.commit(t);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<OrviError::Internal>());
  EXPECT_EQ(again.error().message(), "Internal error: Transaction TxnId(1) not found");
  auto late = tm.record_write(t, eid(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Internal error: Transaction TxnId(1) not found");
  EXPECT_EQ(tm.commit(TxnId{99}).error().message(),
            "Internal error: Transaction TxnId(99) not found");
  const TxnId a = tm.begin();
  tm.abort(a);
  tm.abort(a);  // ignored
  EXPECT_FALSE(tm.commit(a));
}

TEST(Transactions, PruningKeepsWhatAnOpenTransactionCanStillMeet) {
  TransactionManager tm(std::make_shared<HlcClock>());
  ASSERT_EQ(tm.prune_threshold(), 10000u);
  // Stays open during all the commits below; its start time is what keeps their write sets from
  // being pruned.
  const TxnId old = tm.begin();
  auto write_one = [&](std::uint32_t i) {
    const TxnId t = tm.begin();
    EventId id;
    id.bytes[0] = 1;
    // Puts i in bytes 4 to 7, so each call writes its own id and the writers never conflict with
    // one another.
    std::memcpy(id.bytes.data() + 4, &i, sizeof i);
    ASSERT_TRUE(tm.record_write(t, id));
    ASSERT_TRUE(tm.commit(t));
  };
  for (std::uint32_t i = 0; i < 10001; ++i) write_one(i);
  // More than 10,000 recorded, but all committed after `old` began.
  EXPECT_EQ(tm.committed_write_set_count(), 10001u);
  write_one(20000);
  EXPECT_EQ(tm.committed_write_set_count(), 10002u);

  // The old transaction still meets the very first of them.
  EventId first;
  // The id written for i = 0: bytes 4 to 7 are zero, so setting byte 0 is enough to name it.
  first.bytes[0] = 1;
  ASSERT_TRUE(tm.record_write(old, first));
  auto c = tm.commit(old);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is<OrviError::WriteConflict>());
  // A failed commit leaves the transaction open, so without this abort it would go on holding back
  // the pruning below.
  tm.abort(old);

  // Nothing is open any more: the next commit finds more than 10,000 and
  // removes them all (its own included).
  write_one(30000);
  EXPECT_EQ(tm.committed_write_set_count(), 0u);
}

TEST(Transactions, ConcurrentCommitsOfOneRecordNeverOverlap) {
  auto clock = std::make_shared<HlcClock>();
  TransactionManager tm(clock);
  constexpr int kThreads = 8, kPer = 400;
  std::mutex mu;
  std::vector<std::pair<HybridTimestamp, HybridTimestamp>> won;  // (start, commit)
  std::atomic<int> conflicts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) {
        const TxnId id = tm.begin();
        // Each thread reads the start of its own open transaction, to be compared with the commit
        // times of the other winners.
        const HybridTimestamp start = *tm.start_ts(id);
        ASSERT_TRUE(tm.record_write(id, eid(1)));
        auto c = tm.commit(id);
        if (c) {
          // The vector is shared by all threads and needs the lock; the conflict count is atomic
          // and does not.
          std::lock_guard<std::mutex> lock(mu);
          won.emplace_back(start, c->commit_ts);
        } else {
          ASSERT_TRUE(c.error().is<OrviError::WriteConflict>());
          ++conflicts;
          // A loser stays open after its failed commit, so it must be aborted for open_count() to
          // reach 0 at the end.
          tm.abort(id);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each of the 3,200 attempts must end as a win or a conflict.
  EXPECT_EQ(won.size() + conflicts.load(), static_cast<std::size_t>(kThreads * kPer));
  EXPECT_EQ(tm.open_count(), 0u);
  // Every winner began after the previous winner committed.
  std::sort(won.begin(), won.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  // In commit order, comparing neighbours is enough: each start lies above the previous commit,
  // and so above all earlier ones.
  for (std::size_t i = 1; i < won.size(); ++i) {
    ASSERT_GT(won[i].first, won[i - 1].second) << "overlapping winners at " << i;
  }
}

TEST(Transactions, AutoCommitMeetsAndIsMetLikeAOneWriteTransaction) {
  TransactionManager tm(std::make_shared<HlcClock>());
  // An auto write loses to an ordinary transaction that committed its id
  // after the auto write began...
  const AutoTxn a = tm.begin_auto();
  ASSERT_TRUE(a.ok());
  const TxnId t = tm.begin();
  EXPECT_EQ(t.value, a.id.value + 1);  // ids keep one sequence
  ASSERT_TRUE(tm.record_write(t, eid(4)));
  ASSERT_TRUE(tm.commit(t));
  // An auto write passes its single id straight to the commit, with no record_write() before it.
  auto lost = tm.commit_auto(a, eid(4));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().get_if<OrviError::WriteConflict>()->event_id, eid(4));
  // As with ordinary transactions, a lost commit does not close itself; end_auto() releases it.
  tm.end_auto(a);

  // ...and a committed auto write is met by a transaction begun before it.
  const TxnId old = tm.begin();
  const AutoTxn b = tm.begin_auto();
  // On success the result is the commit timestamp itself, since the write set is just the id
  // passed in.
  auto won = tm.commit_auto(b, eid(5));
  ASSERT_TRUE(won);
  EXPECT_GT(*won, b.start_ts);
  ASSERT_TRUE(tm.record_write(old, eid(5)));
  auto c = tm.commit(old);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is<OrviError::WriteConflict>());
  tm.abort(old);

  // Begun after both commits: no conflict.
  const AutoTxn d = tm.begin_auto();
  EXPECT_TRUE(tm.commit_auto(d, eid(5)));
  // The winners b and d were never ended by hand, so a successful commit_auto() must close its own
  // transaction.
  EXPECT_EQ(tm.open_count(), 0u);
}

TEST(Transactions, PruningKeepsWhatAnOpenAutoCommitCanStillMeet) {
  TransactionManager tm(std::make_shared<HlcClock>(), /*prune_threshold=*/4);
  const AutoTxn waiting = tm.begin_auto();
  for (std::uint8_t i = 1; i <= 6; ++i) {
    const AutoTxn w = tm.begin_auto();
    // The fifth and sixth commits exceed the threshold of 4 and look for sets to prune, but find
    // none older than the open auto transaction.
    ASSERT_TRUE(tm.commit_auto(w, eid(i)));
  }
  // Over the threshold, but all committed after `waiting` began.
  EXPECT_EQ(tm.committed_write_set_count(), 6u);
  // Id 1 belongs to the oldest of the six sets, the first one that pruning too much would lose.
  EXPECT_FALSE(tm.commit_auto(waiting, eid(1)));
  tm.end_auto(waiting);
  // Nothing open: the next commit over the threshold removes them all.
  const AutoTxn last = tm.begin_auto();
  ASSERT_TRUE(tm.commit_auto(last, eid(7)));
  EXPECT_EQ(tm.committed_write_set_count(), 0u);
}

TEST(Transactions, PruningDropsExactlyTheWriteSetsBeforeTheOldestOpenStart) {
  // One transaction held open at a time, handed on every round: each prune
  // (a commit that finds more than 8 sets) keeps exactly the sets committed
  // since the holder began, many rounds over, and a holder still meets the
  // first of them.
  constexpr std::size_t kThreshold = 8;
  TransactionManager tm(std::make_shared<HlcClock>(), kThreshold);
  std::uint32_t next = 1;
  auto id_of = [](std::uint32_t n) {
    EventId id;
    id.bytes[0] = 2;
    std::memcpy(id.bytes.data() + 4, &n, sizeof n);
    return id;
  };
  std::size_t model = 0;        // the sets the manager should hold
  std::size_t since_hold = 0;   // sets committed since the holder began
  std::optional<std::uint32_t> first_since_hold;
  auto commit_one = [&] {
    const std::uint32_t n = next++;
    // Alternates auto and ordinary commits, because both kinds must add to the same record and
    // trigger the same pruning.
    if (n % 2 == 0) {
      const AutoTxn a = tm.begin_auto();
      ASSERT_TRUE(a.ok());
      ASSERT_TRUE(tm.commit_auto(a, id_of(n)));
    } else {
      const TxnId t = tm.begin();
      ASSERT_TRUE(tm.record_write(t, id_of(n)));
      ASSERT_TRUE(tm.commit(t));
    }
    // Remembers the oldest set the holder can still meet, for the conflict check at the end of
    // some rounds.
    if (!first_since_hold) first_since_hold = n;
    ++since_hold;
    // Commits are counted before the limit is tested, so the ninth set triggers the prune and only
    // those since the holder began remain. This first happens in round 2: three of the nine sets
    // are older than the holder, which leaves 6.
    if (++model > kThreshold) model = since_hold;
    ASSERT_EQ(tm.committed_write_set_count(), model) << "set " << n;
  };
  TxnId hold = tm.begin();
  for (std::uint32_t round = 0; round < 60; ++round) {
    for (std::uint32_t k = 0; k < 1 + round % 7; ++k) commit_one();
    // Begun before the current holder ends, so there is no moment without an open transaction,
    // when a prune could remove everything.
    const TxnId next_hold = tm.begin();
    for (std::uint32_t k = 0; k < round % 5; ++k) commit_one();
    if (round % 10 == 9) {
      // first_since_hold is set here, because each round commits at least once before this point.
      ASSERT_TRUE(tm.record_write(hold, id_of(*first_since_hold)));
      auto c = tm.commit(hold);
      ASSERT_FALSE(c) << "round " << round;
      EXPECT_TRUE(c.error().is<OrviError::WriteConflict>());
    }
    tm.abort(hold);
    hold = next_hold;
    since_hold = round % 5;  // committed after next_hold began
    first_since_hold.reset();
    // Ids rise by one per commit, so the last since_hold ids end at next - 1. After round 2, next
    // is 10 and two sets are newer than the new holder, so the first of them is id 8.
    if (since_hold != 0) first_since_hold = next - static_cast<std::uint32_t>(since_hold);
  }
  tm.abort(hold);
}

TEST(Transactions, AutoCommitSlotsRunOutAndComeBack) {
  TransactionManager tm(std::make_shared<HlcClock>());
  std::vector<AutoTxn> held;
  for (;;) {
    AutoTxn a = tm.begin_auto();
    // Running out of slots is reported by ok() and does not block the caller.
    if (!a.ok()) break;
    held.push_back(a);
    // Bounds the loop, so a manager that never runs out fails the test instead of looping forever.
    ASSERT_LE(held.size(), 1024u);
  }
  EXPECT_GE(held.size(), 8u);  // room for a writer per core, and more
  // One released slot must be enough for the next begin_auto() to succeed while the others are
  // still held.
  tm.end_auto(held.back());
  EXPECT_TRUE(tm.begin_auto().ok());
}

}  // namespace
}  // namespace halvane
