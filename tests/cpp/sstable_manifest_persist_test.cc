// manifest.json as persist() writes it from cached entry texts: always the
// text Manifest::to_json gives for the body, through flushes, compactions and
// entries that come and go; the mark a crash would leave follows only the
// persists that succeeded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sstable/manifest.h"
#include "sstable/writer.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

using test::read_file;

SstSummary summary_of(int first, int n, const char* tenant) {
  std::vector<CausalRecord> records;
  for (int i = 0; i < n; ++i) {
    CausalRecord r = CausalRecord::make_new(TenantId(tenant), MemoryScope::User,
                                            MemoryType::Ephemeral, JsonValue(std::string("x")));
    r.write_ts = HybridTimestamp{1000 + static_cast<uint64_t>(first + i), 3};
    records.push_back(std::move(r));
  }
  return SstSummary::from_records(records);
}

TEST(ManifestPersistTest, WritesWhatToJsonGivesAfterEveryChange) {
  test::TempDir dir;
  auto m = Manifest::open(dir.path());
  ASSERT_TRUE(m.has_value());
  Manifest& man = **m;
  const fs::path file = dir / std::string(Manifest::kFileName);
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(man.persist().has_value());
    EXPECT_EQ(read_file(file), Manifest::to_json(man.body()));
    // And it reads back as the body it was written from.
    auto parsed = Manifest::parse(read_file(file));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, man.body());
  };
  check("empty");
  std::vector<std::string> l0_names;
  for (int i = 0; i < 3; ++i) {
    const uint64_t seq = man.allocate_seq();
    man.register_l0(SstEntry::make(0, seq, summary_of(i * 10, i + 1, i == 1 ? "b" : "a")));
    l0_names.push_back(sst_file_name(0, seq));
    check("level-0 flush");
  }
  // A summary without a bloom filter (as read back from older manifests).
  SstSummary no_bloom = summary_of(100, 2, "c");
  no_bloom.bloom.reset();
  man.register_l0(SstEntry::make(0, man.allocate_seq(), no_bloom));
  check("entry without filter");
  man.register_compaction(SstEntry::make(1, man.allocate_seq(), summary_of(0, 6, "a")), l0_names);
  check("compaction keeps the newest level-0 entry");
  man.register_compaction(SstEntry::make(1, man.allocate_seq(), SstSummary{}),
                          std::vector<std::string>{man.l0().front().filename});
  check("empty level-1 file, level 0 empty again");

  // A manifest opened from the file persists its own body's text.
  auto reopened = Manifest::open(dir.path());
  ASSERT_TRUE(reopened.has_value());
  ASSERT_TRUE((*reopened)->persist().has_value());
  EXPECT_EQ(read_file(file), Manifest::to_json((*reopened)->body()));
}

TEST(ManifestPersistTest, ConcurrentPersistsLeaveTheNewestBody) {
  test::TempDir dir;
  auto m = Manifest::open(dir.path());
  ASSERT_TRUE(m.has_value());
  Manifest& man = **m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        man.register_l0(SstEntry::make(0, man.allocate_seq(), summary_of(t * 100 + i, 2, "a")));
        ASSERT_TRUE(man.persist().has_value());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  ASSERT_TRUE(man.persist().has_value());
  EXPECT_EQ(read_file(dir / std::string(Manifest::kFileName)), Manifest::to_json(man.body()));
  EXPECT_EQ(man.l0().size(), 40u);
}

// The log below the flushed mark may be deleted, so collection asks for the
// mark of the manifest on disk: a registration alone, or a persist that
// failed, leaves it where it was, while the in-memory mark moves at once.
TEST(ManifestPersistTest, DurableMarkFollowsOnlyPersistsThatSucceeded) {
  test::TempDir dir;
  const HybridTimestamp none{0, 0};
  const HybridTimestamp first = summary_of(0, 3, "a").max_ts;
  const HybridTimestamp second = summary_of(10, 3, "a").max_ts;
  {
    auto m = Manifest::open(dir.path());
    ASSERT_TRUE(m.has_value());
    Manifest& man = **m;
    test::FaultFs faults(dir.path());
    ScopedFileSystem installed(faults);
    enum class Step { Register, Persist, FailingPersist };
    struct Case {
      const char* what;
      Step step;
      int from;
      HybridTimestamp memory, durable;
    };
    const Case cases[] = {
        {"registered, not persisted", Step::Register, 0, first, none},
        {"persisted", Step::Persist, 0, first, first},
        {"next registered", Step::Register, 10, second, first},
        {"its persist fails at the rename", Step::FailingPersist, 0, second, first},
        {"persisted again", Step::Persist, 0, second, second},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      switch (c.step) {
        case Step::Register:
          man.register_l0(SstEntry::make(0, man.allocate_seq(), summary_of(c.from, 3, "a")));
          break;
        case Step::Persist:
          ASSERT_TRUE(man.persist().has_value());
          break;
        case Step::FailingPersist:
          faults.fail(test::FaultFs::Op::Rename, std::string(Manifest::kFileName), EIO);
          ASSERT_FALSE(man.persist().has_value());
          break;
      }
      EXPECT_EQ(man.flushed_high_water_mark(), c.memory);
      EXPECT_EQ(man.durable_high_water_mark(), c.durable);
    }
  }
  // An opened manifest's durable mark is the one it read.
  auto reopened = Manifest::open(dir.path());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->durable_high_water_mark(), second);
}

}  // namespace
}  // namespace halvane
