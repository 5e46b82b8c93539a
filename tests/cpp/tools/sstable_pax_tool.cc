// Drives the columnar table layout for the pyarrow interop test.
//   sstable_pax_tool write <file> <count>  writes a columnar table file of generated
//                                  records; prints each record's JSON, one a line
//   sstable_pax_tool read <file>           opens a table file of either layout; prints
//                                  "version <v> records <n>", then each
//                                  record's JSON, one a line
// Failures go to standard error with exit status 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/record.h"
#include "sstable/pax.h"
#include "sstable/reader.h"

namespace {

using namespace halvane;

std::vector<CausalRecord> generate(int count) {
  const char* tenants[] = {"acme", "tenant_two", "t-3"};
  std::vector<CausalRecord> out;
  for (int i = 0; i < count; ++i) {
    std::string text = "{\"text\":\"memory " + std::to_string(i) +
                       " caf\\u00e9 \\\"quoted\\\"\\n\",\"rank\":" + std::to_string(i * 3) + "}";
    auto payload = parse_json(text);
    if (!payload) {
      std::fprintf(stderr, "payload: %s\n", payload.error().to_string().c_str());
      std::exit(1);
    }
    CausalRecord r = CausalRecord::make_new(TenantId(tenants[i % 3]),
                                            static_cast<MemoryScope>(i % 4),
                                            static_cast<MemoryType>(i % 6), *payload);
    r.write_ts = HybridTimestamp{1'700'000'000'000ull + static_cast<uint64_t>(i), static_cast<uint16_t>(i % 5)};
    r.timestamp = HybridTimestamp{r.write_ts.wall_ms, 0};
    r.importance = 0.125 * (i % 8);
    if (i % 2 == 0) r.pack_id = "pack-" + std::to_string(i);
    if (i % 3 == 0) r.embedding = std::vector<float>{0.5f, -1.25f};
    r.tags = {"gen", "n" + std::to_string(i)};
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "write" && argc == 4) {
    const auto records = generate(std::atoi(argv[3]));
    auto summary = PaxWriter::write(argv[2], records);
    if (!summary) {
      std::fprintf(stderr, "%s\n", summary.error().message().c_str());
      return 1;
    }
    for (const auto& r : records) std::printf("%s\n", r.to_json().c_str());
    return 0;
  }
  if (cmd == "read" && argc == 3) {
    auto reader = SstReader::open(argv[2]);
    if (!reader) {
      std::fprintf(stderr, "%s\n", reader.error().message().c_str());
      return 1;
    }
    std::printf("version %u records %zu\n", reader->version(), reader->records().size());
    for (const auto& r : reader->records()) std::printf("%s\n", r.to_json().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: sstable_pax_tool write <file> <count> | sstable_pax_tool read <file>\n");
  return 2;
}
