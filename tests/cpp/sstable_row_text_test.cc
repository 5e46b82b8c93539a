// A flush's table write, whose text is serialized by several threads into a
// scratch file: the file is byte for byte the one the single-threaded,
// in-memory encoder gives, however the records are cut into pieces, and a
// write that fails part-way leaves no table behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "sstable/reader.h"
#include "sstable/writer.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

using test::read_file;

// Small records first, then much larger ones (a piece sized by the small
// ones runs long and is cut), with embeddings, tombstones, supersessions,
// text outside ASCII, escapes, and one id written twice.
std::vector<CausalRecord> varied_records(int n) {
  std::vector<CausalRecord> out;
  for (int i = 0; i < n; ++i) {
    JsonObject o;
    const bool large = i >= n / 2 && i % 7 == 0;
    std::string text = "note " + std::to_string(i) + " \xC3\xA9t\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\xA7\xA0"
                       " \"quoted\"\t\\ \x01";
    text.resize(text.size() + (large ? 40000 : static_cast<size_t>(i % 13) * 20), 'x');
    o.insert_or_assign("text", JsonValue(text));
    o.insert_or_assign("i", JsonValue(i));
    CausalRecord r = CausalRecord::make_new(TenantId("tenant-\xC3\xBC" + std::to_string(i % 3)),
                                            static_cast<MemoryScope>(i % 4),
                                            static_cast<MemoryType>(i % 6), JsonValue(std::move(o)));
    r.write_ts = HybridTimestamp{1'700'000'000'000ull + static_cast<uint64_t>(i * 37 % 1009),
                                 static_cast<uint16_t>(i % 5)};
    r.commit_ts = r.write_ts;
    r.tags = {"kind-" + std::to_string(i % 4), "\xE6\x97\xA5\xE6\x9C\xAC"};
    if (i % 3 == 0) {
      std::vector<float> v(static_cast<size_t>(16 + i % 5 * 64));
      for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>(k * 0.37 - i) / 7.0f;
      r.embedding = std::move(v);
    }
    if (i % 5 == 0) r.deleted_at = HybridTimestamp{1'800'000'000'000ull, 1};
    if (i % 11 == 0) r.superseded_by = EventId::generate_v7();
    out.push_back(std::move(r));
  }
  if (n > 2) out.push_back(out[1]);
  return out;
}

std::vector<const CausalRecord*> refs_of(const std::vector<CausalRecord>& rs) {
  std::vector<const CausalRecord*> refs;
  for (const CausalRecord& r : rs) refs.push_back(&r);
  return refs;
}

TEST(SstRowText, SameBytesAsTheSingleThreadedEncoder) {
  struct Case {
    const char* name;
    unsigned helpers;
    size_t chunk_bytes;
    size_t max_pieces;
  };
  const Case cases[] = {
      {"the flush's default", 2, RowTextOptions{}.chunk_bytes, RowTextOptions{}.max_pieces},
      {"caller alone", 0, 4096, 6},
      {"one helper, small pieces", 1, 4096, 6},
      {"a record per piece", 2, 1, 6},
      {"a window of one piece", 2, 2048, 1},
      {"pieces cut by large records", 2, 16384, 3},
  };
  test::TempDir dir;
  for (int n : {0, 1, 2, 700}) {
    const std::vector<CausalRecord> rs = varied_records(n);
    const std::vector<const CausalRecord*> refs = refs_of(rs);
    const SstSummary expected_summary = SstSummary::from_records(rs);
    auto expected = SstWriter::encode(rs, expected_summary);
    ASSERT_TRUE(expected) << expected.error().message();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " records");
      RowTextOptions options;
      options.helper_threads = c.helpers;
      options.chunk_bytes = c.chunk_bytes;
      options.max_pieces = c.max_pieces;
      const fs::path path = dir / "L0-000000000001.sst";
      auto summary = SstWriter::write_refs(path, refs, options);
      ASSERT_TRUE(summary) << summary.error().message();
      EXPECT_EQ(*summary, expected_summary);
      const std::string written = read_file(path);
      EXPECT_EQ(written.size(), expected->size());
      EXPECT_TRUE(written == *expected);
    }
    auto back = SstReader::open(dir / "L0-000000000001.sst");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->records(), rs);
    // The largest table's text spans several pieces of the default size.
    if (n == 700) {
      std::string text;
      for (const CausalRecord& r : rs) r.serialize(text);
      EXPECT_GT(text.size(), 2 * RowTextOptions{}.chunk_bytes);
    }
  }
}

TEST(SstRowText, FailedWriteLeavesNoTableAndReportsTheError) {
  struct Case {
    const char* name;
    test::FaultFs::Op op;
    int err;
  };
  const Case cases[] = {
      {"table write ENOSPC, half written", test::FaultFs::Op::Write, ENOSPC},
      {"table fsync EIO", test::FaultFs::Op::Sync, EIO},
      {"rename into place EIO", test::FaultFs::Op::Rename, EIO},
  };
  const std::vector<CausalRecord> rs = varied_records(400);
  const std::vector<const CausalRecord*> refs = refs_of(rs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::FaultFs disk(dir.path());
    ScopedFileSystem installed(disk);
    const fs::path path = dir / "L0-000000000007.sst";
    RowTextOptions options;
    options.chunk_bytes = 8192;  // many pieces in flight when the write fails
    disk.fail(c.op, ".sst", c.err);
    auto failed = SstWriter::write_refs(path, refs, options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), SstError::Kind::Io);
    EXPECT_EQ(failed.error().errnum(), c.err) << failed.error().message();
    EXPECT_EQ(disk.injected(), 1);
    // Neither the table nor its temporary file, nor a scratch file.
    for (const auto& f : fs::directory_iterator(dir.path())) ADD_FAILURE() << f.path();

    // The same write goes through once the disk is well again.
    auto again = SstWriter::write_refs(path, refs, options);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(read_file(path), *SstWriter::encode(rs, SstSummary::from_records(rs)));
  }
}

// The scratch file's writes fail part-way through the text (a file size
// limit stands in for a full disk) while several pieces are in flight.
TEST(SstRowText, ScratchWriteFailingMidwayStopsEveryThread) {
  test::TempDir dir;
  const std::vector<CausalRecord> rs = varied_records(700);
  const std::vector<const CausalRecord*> refs = refs_of(rs);
  const fs::path path = dir / "L0-000000000003.sst";
  RowTextOptions options;
  options.chunk_bytes = 16 * 1024;
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = SstWriter::write_refs(path, refs, options);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SstError::Kind::Io);
  EXPECT_EQ(failed.error().errnum(), EFBIG) << failed.error().message();
  for (const auto& f : fs::directory_iterator(dir.path())) ADD_FAILURE() << f.path();
  auto again = SstWriter::write_refs(path, refs, options);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(read_file(path), *SstWriter::encode(rs, SstSummary::from_records(rs)));
}

TEST(SstRowText, MissingDirectoryIsAnIoError) {
  test::TempDir dir;
  const std::vector<CausalRecord> rs = varied_records(3);
  auto failed = SstWriter::write_refs(dir / "gone" / "L0-000000000001.sst", refs_of(rs));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SstError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

}  // namespace
}  // namespace halvane
