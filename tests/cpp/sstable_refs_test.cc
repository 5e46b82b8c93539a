// Table files written from records by address (how a flush writes a sealed
// memtable) are byte for byte those written from the records themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sstable/reader.h"
#include "sstable/writer.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

using test::read_file;

// Records of three tenants, two copies of one id, sizes that vary.
std::vector<CausalRecord> records(int n) {
  std::vector<CausalRecord> out;
  for (int i = 0; i < n; ++i) {
    JsonObject o;
    o.insert_or_assign("text", JsonValue(std::string(static_cast<std::size_t>(i % 17) * 40, 'x')));
    o.insert_or_assign("i", JsonValue(i));
    CausalRecord r = CausalRecord::make_new(TenantId("t" + std::to_string(i % 3)),
                                            MemoryScope::User, MemoryType::Session,
                                            JsonValue(std::move(o)));
    r.write_ts = HybridTimestamp{1'700'000'000'000ull + static_cast<std::uint64_t>(i * 13 % 101),
                                 static_cast<std::uint16_t>(i % 5)};
    r.commit_ts = r.write_ts;
    if (i % 4 == 0) r.embedding = std::vector<float>(static_cast<std::size_t>(i % 9) * 10, 0.25f);
    if (i % 5 == 0) r.deleted_at = r.write_ts;
    out.push_back(std::move(r));
  }
  if (n > 1) out.push_back(out[1]);  // a second copy of one id
  return out;
}

std::vector<const CausalRecord*> refs_of(const std::vector<CausalRecord>& rs) {
  std::vector<const CausalRecord*> refs;
  for (const CausalRecord& r : rs) refs.push_back(&r);
  return refs;
}

}  // namespace

TEST(SstRefs, SameSummaryAndSameBytes) {
  for (int n : {0, 1, 2, 300}) {
    const std::vector<CausalRecord> rs = n == 0 ? std::vector<CausalRecord>{} : records(n);
    const std::vector<const CausalRecord*> refs = refs_of(rs);
    const SstSummary summary = SstSummary::from_records(rs);
    EXPECT_EQ(sst_summary_of_refs(refs), summary) << n;
    auto by_value = SstWriter::encode(rs, summary);
    auto by_ref = SstWriter::encode_refs(refs, summary);
    ASSERT_TRUE(by_value && by_ref);
    EXPECT_EQ(*by_ref, *by_value) << n;
  }
}

TEST(SstRefs, BothLayoutsWriteTheSameFiles) {
  test::TempDir dir;
  // The row writer by address spills the text to a scratch file; the largest
  // table here takes several of its buffers.
  for (int n : {1, 120, 6000}) {
    const std::vector<CausalRecord> rs = records(n);
    const std::vector<const CausalRecord*> refs = refs_of(rs);
    for (SstLayout layout : {SstLayout::Row, SstLayout::Pax}) {
      SCOPED_TRACE(std::to_string(n) + (layout == SstLayout::Row ? " row" : " pax"));
      const fs::path a = dir.path() / "a.sst", b = dir.path() / "b.sst";
      auto sa = write_table(a, rs, layout);
      auto sb = write_table_refs(b, refs, layout);
      ASSERT_TRUE(sa && sb);
      EXPECT_EQ(*sa, *sb);
      EXPECT_EQ(read_file(a), read_file(b));
      auto back = SstReader::open(b);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(back->records(), rs);
    }
    // Nothing but the two tables is left beside them.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2u);
  }
}

}  // namespace halvane
