// The export projection: lineage rendering (blocks, order, visited rule,
// roots, cycles, payload cut, chain text), the manifest and records.json
// texts, the formats, writing a bundle to disk with its errors (an export
// replacing an earlier one whole, a failed one changing nothing), the round
// trip through import, and the rebuildability report.
#include "reports/export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "engine/portability.h"
#include "support/engine_fixture.h"
#include "support/fault_fs.h"
#include "trust/chain.h"
#include "support/sanitizer.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::TempDir;

const TenantId kAcme("acme");

// A record with a fixed id (its first eight digits `prefix`), write time
// `write_ms` and timestamp `ts_ms`.
CausalRecord rec(const std::string& prefix, std::uint64_t write_ms, std::uint64_t ts_ms = 0,
                 std::vector<EventId> parents = {}) {
  CausalRecord r = CausalRecord::make_new(kAcme, MemoryScope::User, MemoryType::LongTerm,
                                          testing::note(prefix));
  r.event_id = *EventId::parse(prefix + "-0000-7000-8000-000000000000");
  r.write_ts = HybridTimestamp{write_ms, 0};
  r.timestamp = HybridTimestamp{ts_ms == 0 ? write_ms : ts_ms, 0};
  r.caused_by = std::move(parents);
  return r;
}

const std::string* file_of(const ExportBundle& b, const std::string& path) {
  for (const auto& [p, c] : b.files) {
    if (p == path) return &c;
  }
  return nullptr;
}

std::vector<std::string> paths_of(const ExportBundle& b) {
  std::vector<std::string> out;
  for (const auto& f : b.files) out.push_back(f.first);
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ExportRender, RootAndChildBlocksExactly) {
  CausalRecord root = rec("aaaaaaaa", 100);
  root.tags = {"a", "b"};
  CausalRecord child = rec("bbbbbbbb", 200, 0, {root.event_id});
  child.importance = 0.5;
  child.chain_hash = ChainHash{};
  for (std::size_t i = 0; i < 32; ++i) (*child.chain_hash)[i] = static_cast<std::uint8_t>(0xa0 + i);
  child.embedding = std::vector<float>{};
  // Export order is newest first.
  const ExportBundle b = render_projection(kAcme, {child, root}, true, ExportFormat::Markdown);
  EXPECT_EQ(paths_of(b), (std::vector<std::string>{"lineage/aaaaaaaa.md", "MANIFEST.json"}));
  EXPECT_EQ(b.record_count, 2u);
  EXPECT_EQ(b.root_count, 1u);
  const std::string want =
      "# Lineage `aaaaaaaa`\n\n"
      "_tenant: `acme`_\n\n"
      "> Causal projection \u2014 each record shows its `caused_by`. This tree is the source of "
      "truth; the index is derived.\n\n"
      "- **[0] `aaaaaaaa`** `a` `b`\n"
      "  - caused_by: root\n"
      "  - ts: 100 \u00b7 importance: 0.50 \u00b7 chain: \u2014 \u00b7 embedding: absent\n"
      "  - payload: {\"note\":\"aaaaaaaa\"}\n"
      "  - **[1] `bbbbbbbb`**\n"
      "    - caused_by: `aaaaaaaa`\n"
      "    - ts: 200 \u00b7 importance: 0.50 \u00b7 chain: a0a1a2a3a4a5\u2026 \u00b7 embedding: present\n"
      "    - payload: {\"note\":\"bbbbbbbb\"}\n";
  EXPECT_EQ(*file_of(b, "lineage/aaaaaaaa.md"), want);
}

// The shape of the lineage trees: which ids each root's file shows, in order.
TEST(ExportRender, TreeShapes) {
  // r1 <- a, r1 <- b, (a, b) <- d: d shown once, under a (written first).
  // r2 <- e, and d also names e: d appears in r2's file too.
  // c1 <-> c2: a cycle with no root, in no file.
  // o names a parent outside the set: a root that still lists it.
  CausalRecord r1 = rec("10000000", 10);
  CausalRecord r2 = rec("20000000", 20);
  CausalRecord a = rec("30000000", 30, 0, {r1.event_id});
  CausalRecord b = rec("40000000", 40, 0, {r1.event_id});
  CausalRecord e = rec("50000000", 50, 0, {r2.event_id});
  CausalRecord d = rec("60000000", 60, 0, {b.event_id, a.event_id, e.event_id});
  CausalRecord c1 = rec("70000000", 70);
  CausalRecord c2 = rec("80000000", 80, 0, {c1.event_id});
  c1.caused_by = {c2.event_id};
  const EventId gone = *EventId::parse("99999999-0000-7000-8000-000000000000");
  CausalRecord o = rec("90000000", 5, 0, {gone});

  const std::vector<CausalRecord> set = {o, c2, c1, d, e, b, a, r2, r1};
  const ExportBundle bundle = render_projection(kAcme, set, true, ExportFormat::Both);
  EXPECT_EQ(bundle.record_count, 9u);
  EXPECT_EQ(bundle.root_count, 3u);
  // Roots in write order: o (5), r1 (10), r2 (20).
  EXPECT_EQ(paths_of(bundle),
            (std::vector<std::string>{"lineage/90000000.md", "lineage/10000000.md",
                                      "lineage/20000000.md", "records.json", "MANIFEST.json"}));
  auto heads = [](const std::string& body) {
    std::vector<std::string> lines;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      if (line.find("- **[") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };
  EXPECT_EQ(heads(*file_of(bundle, "lineage/10000000.md")),
            (std::vector<std::string>{"- **[0] `10000000`**", "  - **[1] `30000000`**",
                                      "    - **[2] `60000000`**", "  - **[1] `40000000`**"}));
  EXPECT_EQ(heads(*file_of(bundle, "lineage/20000000.md")),
            (std::vector<std::string>{"- **[0] `20000000`**", "  - **[1] `50000000`**",
                                      "    - **[2] `60000000`**"}));
  const std::string& lone = *file_of(bundle, "lineage/90000000.md");
  EXPECT_NE(lone.find("  - caused_by: `99999999`\n"), std::string::npos);
  for (const auto& [path, content] : bundle.files) {
    if (path.starts_with("lineage/")) {
      EXPECT_EQ(content.find("`70000000`**"), std::string::npos);
      EXPECT_EQ(content.find("`80000000`**"), std::string::npos);
    }
  }
}

TEST(ExportRender, PayloadIsCutAt280Characters) {
  // {"note":"...."}: 10 characters of frame, the rest multi-byte letters.
  CausalRecord r = rec("aaaaaaaa", 1);
  std::string text;
  for (int i = 0; i < 290; ++i) text += "\u00e9";
  r.payload = testing::note(text);
  const ExportBundle b = render_projection(kAcme, {r}, true, ExportFormat::Markdown);
  const std::string& body = *file_of(b, "lineage/aaaaaaaa.md");
  std::string shown = "{\"note\":\"";
  for (int i = 0; i < 280 - 9; ++i) shown += "\u00e9";
  EXPECT_NE(body.find("  - payload: " + shown + "\n"), std::string::npos);
}

TEST(ExportRender, LongCausalChainRendersOnASmallStack) {
  HALVANE_SKIP_UNDER_SANITIZER("runs on a 64 KiB stack the sanitizers' frames do not fit");
  // One generation per level: a walk that recursed per level would need far
  // more than the 64 KiB stack this runs on.
  constexpr std::size_t kDepth = 2000;
  std::vector<CausalRecord> chain;
  chain.reserve(kDepth);
  for (std::size_t i = 0; i < kDepth; ++i) {
    CausalRecord r = CausalRecord::make_new(kAcme, MemoryScope::User, MemoryType::LongTerm,
                                            testing::note("n"));
    r.write_ts = HybridTimestamp{1000 + i, 0};
    if (i > 0) r.caused_by = {chain.back().event_id};
    chain.push_back(std::move(r));
  }
  struct Job {
    const std::vector<CausalRecord>* set;
    ExportBundle out;
  } job{&chain, {}};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->out = render_projection(kAcme, *j->set, true, ExportFormat::Markdown);
                  return nullptr;
                },
                &job),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);

  EXPECT_EQ(job.out.root_count, 1u);
  const std::string* body = file_of(job.out, "lineage/" + short_id(chain[0].event_id) + ".md");
  ASSERT_NE(body, nullptr);
  // Made within one millisecond, the ids share their first digits: each is
  // shown whole.
  const std::string last_head = std::string(2 * (kDepth - 1), ' ') + "- **[" +
                                std::to_string(kDepth - 1) + "] `" +
                                chain.back().event_id.to_string() + "`**\n";
  EXPECT_NE(body->find(last_head), std::string::npos);
  std::size_t blocks = 0;
  for (std::size_t at = body->find("- **["); at != std::string::npos;
       at = body->find("- **[", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, kDepth);
}

// Ids that share their first eight digits (made within ~65 s of each other)
// are named whole: each root gets its own file, and every block and parent
// list tells the records apart. Ids that share them with no other keep them.
TEST(ExportRender, RootsSharingTheirFirstDigitsGetAFileEach) {
  auto with_id = [](CausalRecord r, const std::string& id) {
    r.event_id = *EventId::parse(id);
    return r;
  };
  const std::string c1 = "cccccccc-0000-7000-8000-000000000001";
  const std::string c2 = "cccccccc-0000-7000-8000-000000000002";
  const std::string d1 = "dddddddd-0000-7000-8000-000000000001";
  const std::string d2 = "dddddddd-0000-7000-8000-000000000002";
  const CausalRecord r1 = with_id(rec("cccccccc", 1), c1);
  const CausalRecord r2 = with_id(rec("cccccccc", 2), c2);
  // A root unique among roots, whose child shares its first digits.
  const CausalRecord r3 = with_id(rec("dddddddd", 3), d1);
  const CausalRecord kid = with_id(rec("dddddddd", 4, 0, {r3.event_id, r1.event_id}), d2);
  const CausalRecord lone = rec("eeeeeeee", 5);
  const ExportBundle b =
      render_projection(kAcme, {lone, kid, r3, r2, r1}, true, ExportFormat::Markdown);
  EXPECT_EQ(b.root_count, 4u);
  EXPECT_EQ(paths_of(b), (std::vector<std::string>{"lineage/" + c1 + ".md", "lineage/" + c2 + ".md",
                                                   "lineage/dddddddd.md", "lineage/eeeeeeee.md",
                                                   "MANIFEST.json"}));
  EXPECT_EQ(b.files.size(), b.root_count + 1);
  const std::string& first = *file_of(b, "lineage/" + c1 + ".md");
  EXPECT_EQ(first.rfind("# Lineage `" + c1 + "`\n", 0), 0u);
  EXPECT_NE(first.find("- **[0] `" + c1 + "`**\n"), std::string::npos);
  EXPECT_NE(first.find("  - **[1] `" + d2 + "`**\n    - caused_by: `" + d1 + "`, `" + c1 + "`\n"),
            std::string::npos);
  EXPECT_NE(file_of(b, "lineage/" + c2 + ".md")->find("- **[0] `" + c2 + "`**\n"),
            std::string::npos);
  const std::string& third = *file_of(b, "lineage/dddddddd.md");
  EXPECT_EQ(third.rfind("# Lineage `dddddddd`\n", 0), 0u);
  EXPECT_NE(third.find("- **[0] `" + d1 + "`**\n"), std::string::npos);
  EXPECT_NE(file_of(b, "lineage/eeeeeeee.md")->find("- **[0] `eeeeeeee`**\n"), std::string::npos);
}

TEST(ExportRender, LabelsKeepEightDigitsOnlyWhereUnique) {
  const EventId a1 = *EventId::parse("01234567-0000-7000-8000-000000000001");
  const EventId a2 = *EventId::parse("01234567-0000-7000-8000-000000000002");
  const EventId b = *EventId::parse("89abcdef-0000-7000-8000-000000000001");
  const EventId outside = *EventId::parse("fedcba98-0000-7000-8000-000000000001");
  const ExportLabels labels({a1, b, a2, a1});
  EXPECT_EQ(labels(a1), a1.to_string());
  EXPECT_EQ(labels(a2), a2.to_string());
  EXPECT_EQ(labels(b), "89abcdef");
  EXPECT_EQ(labels(outside), "fedcba98");
  EXPECT_EQ(ExportLabels({a1, a1})(a1), "01234567");
  EXPECT_EQ(ExportLabels()(a2), "01234567");
}

TEST(ExportRender, ManifestKeepsItsKeyOrderAndNamesTheNewestWrite) {
  CausalRecord older_write = rec("aaaaaaaa", 100, /*ts=*/900);
  CausalRecord newer_write = rec("bbbbbbbb", 200, /*ts=*/150);
  newer_write.chain_hash = ChainHash{};
  (*newer_write.chain_hash)[0] = 0xab;
  (*newer_write.chain_hash)[31] = 0x01;
  const ExportBundle b =
      render_projection(kAcme, {older_write, newer_write}, false, ExportFormat::Json);
  EXPECT_EQ(paths_of(b), (std::vector<std::string>{"records.json", "MANIFEST.json"}));
  const std::string want =
      "{\n"
      "  \"orvi_export_version\": 1,\n"
      "  \"tenant_id\": \"acme\",\n"
      "  \"record_count\": 2,\n"
      "  \"root_count\": 2,\n"
      "  \"chain_head\": \"ab" + std::string(60, '0') + "01\",\n"
      "  \"chain_intact\": false,\n"
      "  \"invariant\": \"The index is derived; this causal projection plus the WAL are the "
      "source of truth. Delete the index and rebuild \u2014 no memory is lost.\",\n"
      "  \"organization\": \"By causal root: one lineage tree per file, caused_by shown "
      "inline.\"\n"
      "}";
  EXPECT_EQ(b.files.back().second, want);
  EXPECT_FALSE(b.chain_intact);
}

TEST(ExportRender, EmptySetAndFormats) {
  const ExportBundle both = render_projection(kAcme, {}, true, ExportFormat::Both);
  EXPECT_EQ(paths_of(both), (std::vector<std::string>{"records.json", "MANIFEST.json"}));
  EXPECT_EQ(*file_of(both, "records.json"), "[]");
  EXPECT_NE(file_of(both, "MANIFEST.json")->find("\"chain_head\": null,"), std::string::npos);

  const std::vector<std::pair<std::string, std::optional<ExportFormat>>> table = {
      {"markdown", ExportFormat::Markdown}, {"md", ExportFormat::Markdown},
      {"Md", ExportFormat::Markdown},       {"JSON", ExportFormat::Json},
      {"BOTH", ExportFormat::Both},         {"both", ExportFormat::Both},
      {"xml", std::nullopt},                {"", std::nullopt},
      {"mark down", std::nullopt}};
  for (const auto& [text, want] : table) EXPECT_EQ(parse_export_format(text), want) << text;
}

TEST(ExportRender, RecordsJsonSortsKeysAndWidensEmbeddings) {
  CausalRecord r = rec("aaaaaaaa", 1);
  r.embedding = std::vector<float>{0.1f, -2.0f};
  JsonObject inner;
  inner.insert_or_assign("z", JsonValue(1));
  inner.insert_or_assign("a", JsonValue(2));
  JsonObject payload;
  payload.insert_or_assign("b", JsonValue(std::move(inner)));
  payload.insert_or_assign("a", JsonValue(true));
  r.payload = JsonValue(std::move(payload));
  const ExportBundle b = render_projection(kAcme, {r}, true, ExportFormat::Json);
  const std::string& text = *file_of(b, "records.json");
  EXPECT_NE(text.find("0.10000000149011612"), std::string::npos);
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed);
  const JsonObject& o = *(*parsed->as_array())[0].as_object();
  ASSERT_EQ(o.size(), 35u);
  // Keys appear in the text in byte order.
  std::size_t last = 0;
  for (const JsonMember& m : o) {
    const std::size_t at = text.find("\n    \"" + m.key + "\":");
    ASSERT_NE(at, std::string::npos) << m.key;
    EXPECT_GT(at, last) << m.key;
    last = at;
  }
  EXPECT_LT(text.find("\"logical\""), text.find("\"wall_ms\""));
  EXPECT_LT(text.find("\"a\": true"), text.find("\"b\": {"));
  // And it reads back as the record.
  auto back = parse_record_array(text);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], r);
}

// Every entry under `dir` (directories with a trailing '/'), with the
// content of each file.
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = read_file(e.path());
    }
  }
  return out;
}

// The tree a bundle leaves on disk, with `others` beside it.
std::map<std::string, std::string> tree_of(const ExportBundle& b,
                                           std::map<std::string, std::string> others = {}) {
  for (const auto& [path, content] : b.files) {
    others[path] = content;
    if (path.find('/') != std::string::npos) others[path.substr(0, path.find('/') + 1)] = "";
  }
  return others;
}

class ExportEngineTest : public EngineTest {};

TEST_F(ExportEngineTest, ProjectsLiveRecordsAndRoundTripsThroughImport) {
  const EventId a = write_note("acme", "alpha");
  CausalRecord child = testing::make_record("acme", testing::note("beta"));
  child.caused_by = {a};
  child.tags = {"t"};
  const EventId b = *engine->write_auto(child);
  const EventId gone = write_note("acme", "gone");
  write_note("other", "not exported");
  ASSERT_TRUE(engine->soft_delete(gone));

  const ExportBundle bundle = export_projection(*engine, kAcme, ExportFormat::Both);
  EXPECT_EQ(bundle.record_count, 2u);
  EXPECT_EQ(bundle.root_count, 1u);
  EXPECT_TRUE(bundle.chain_intact);
  const std::string& manifest = bundle.files.back().second;
  const std::optional<ChainHash> head = engine->get(b)->chain_hash;
  ASSERT_TRUE(head);
  std::string hex;
  for (std::uint8_t byte : *head) {
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 15];
  }
  EXPECT_NE(manifest.find("\"chain_head\": \"" + hex + "\","), std::string::npos);

  TempDir out;
  const std::filesystem::path dir = out.path() / "nested" / "export";
  ASSERT_TRUE(write_export_bundle(dir.string(), bundle));
  EXPECT_TRUE(std::filesystem::exists(dir / "lineage" / (short_id(a) + ".md")));
  EXPECT_EQ(read_file(dir / "MANIFEST.json"), manifest);
  // The deleted record's chain link travels beside records.json.
  EXPECT_EQ(paths_of(bundle), (std::vector<std::string>{"lineage/" + short_id(a) + ".md",
                                                        "records.json", "chain_links.log",
                                                        "MANIFEST.json"}));
  const std::string records = read_file(dir / "records.json");
  EXPECT_EQ(records.find(gone.to_string()), std::string::npos);

  // Into a fresh store: same ids, records and an intact chain.
  TempDir other;
  auto fresh = testing::open_test_engine(other.path() / "data");
  ASSERT_NE(fresh, nullptr);
  auto read = read_export_records(dir);
  ASSERT_TRUE(read) << read.error().message;
  auto links = read_export_chain_links(dir);
  ASSERT_TRUE(links) << links.error().message;
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].event_id, gone);
  auto rep = fresh->import_records(std::move(*read), std::move(*links));
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->imported, 2u);
  for (const EventId& id : {a, b}) {
    auto src = engine->get(id);
    auto dst = fresh->get(id);
    ASSERT_TRUE(src && dst);
    EXPECT_EQ(dst->payload, src->payload);
    EXPECT_EQ(dst->caused_by, src->caused_by);
    EXPECT_EQ(dst->chain_hash, src->chain_hash);
    EXPECT_EQ(dst->write_ts, src->write_ts);
  }
  EXPECT_TRUE(fresh->recall_consistency_check(kAcme).intact);
  EXPECT_EQ(export_projection(*fresh, kAcme, ExportFormat::Json).files,
            export_projection(*engine, kAcme, ExportFormat::Json).files);
}

TEST_F(ExportEngineTest, WriteFailuresNameThePathAndStop) {
  TempDir out;
  const std::filesystem::path file = out.path() / "plain";
  std::ofstream(file) << "x";
  write_note("acme", "alpha");

  // The directory first, whatever the format writes into it.
  for (ExportFormat format : {ExportFormat::Json, ExportFormat::Both}) {
    auto res = write_export_bundle(file.string(), export_projection(*engine, kAcme, format));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(),
              "export: create_dir \"" + file.string() + "\" failed: File exists (os error 17)");
  }

  // A directory where a file should go: the write message, and nothing of
  // the export left.
  const std::filesystem::path dir = out.path() / "d";
  std::filesystem::create_directories(dir / "records.json");
  auto res = write_export_bundle(dir.string(), export_projection(*engine, kAcme, ExportFormat::Json));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "export: write \"" + (dir / "records.json").string() +
                             "\" failed: Is a directory (os error 21)");
  EXPECT_EQ(tree_of(dir), (std::map<std::string, std::string>{{"records.json/", ""}}));
}

// Tenant acme's export (two roots and a child, and the chain link of a
// record it leaves out) and tenant beta's (one root, nothing left out).
ExportBundle acme_bundle(ExportFormat format) {
  CausalRecord left_out = rec("dddddddd", 4);
  left_out.chain_hash = ChainHash{};
  return render_projection(kAcme,
                           {rec("aaaaaaaa", 1), rec("bbbbbbbb", 2),
                            rec("aaaaaaab", 3, 0, {rec("aaaaaaaa", 1).event_id})},
                           true, format, {*purged_link_of(left_out)});
}
ExportBundle beta_bundle(ExportFormat format) {
  CausalRecord r = rec("cccccccc", 5);
  r.tenant_id = TenantId("beta");
  return render_projection(TenantId("beta"), {r}, true, format);
}

// Files of the directory an export does not own (directories with a
// trailing '/'): beside its files, and also among its lineage files, where
// only files named as an export names them are an export's.
const std::map<std::string, std::string> kForeign = {
    {"notes.txt", "mine"}, {"drafts/", ""}, {"drafts/plan.md", "plan"}};
const std::map<std::string, std::string> kForeignInLineage = {
    {"notes.txt", "mine"},
    {"drafts/", ""},
    {"drafts/plan.md", "plan"},
    {"lineage/", ""},
    {"lineage/mine.md", "my notes"},
    {"lineage/AAAAAAAA.md", "upper case"},
    {"lineage/aaaaaaa.md", "seven digits"},
    {"lineage/aaaaaaaa.txt", "another ending"},
    {"lineage/mine/", ""},
    {"lineage/mine/a.txt", "a"},
    {"lineage/0123abcd.md/", ""},  // a directory named like a lineage file
    {"lineage/0123abcd.md/x", "x"},
};

void add_files(const std::filesystem::path& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) {
    if (rel.ends_with("/")) {
      std::filesystem::create_directories(dir / rel);
    } else {
      std::filesystem::create_directories((dir / rel).parent_path());
      std::ofstream(dir / rel) << content;
    }
  }
}
void add_foreign_files(const std::filesystem::path& dir) { add_files(dir, kForeignInLineage); }

TEST(ExportWrite, LineageFileNames) {
  const std::vector<std::pair<std::string, bool>> table = {
      {"0123abcd.md", true},
      {"01234567-89ab-7def-8000-000000000001.md", true},
      {"0123ABCD.md", false},
      {"01234567-89AB-7DEF-8000-000000000001.md", false},
      {"0123456789ab7def8000000000000001.md", false},
      {"0123abc.md", false},
      {"0123abcde.md", false},
      {"0123abcg.md", false},
      {"0123abcd.txt", false},
      {"0123abcd", false},
      {"0123abcd.md.md", false},
      {".md", false},
      {"mine.md", false},
  };
  for (const auto& [name, want] : table) EXPECT_EQ(is_export_lineage_name(name), want) << name;
}

TEST(ExportWrite, AnExportReplacesAnEarlierOneWholeAndLeavesOtherFiles) {
  // The other files are there before the first export: in lineage/ too.
  for (const auto* foreign : {&kForeign, &kForeignInLineage}) {
    TempDir tmp;
    const std::filesystem::path out = tmp.path() / "out";
    add_files(out, *foreign);
    const ExportBundle acme = acme_bundle(ExportFormat::Both);
    ASSERT_TRUE(write_export_bundle(out.string(), acme));
    ASSERT_EQ(paths_of(acme),
              (std::vector<std::string>{"lineage/aaaaaaaa.md", "lineage/bbbbbbbb.md",
                                        "records.json", "chain_links.log", "MANIFEST.json"}));
    EXPECT_EQ(tree_of(out), tree_of(acme, *foreign));

    // Another tenant, then another format: each time exactly that export's
    // files, none of the one before, and the foreign ones untouched; an
    // export without lineage files leaves no lineage/ of its own.
    for (const ExportBundle& next :
         {beta_bundle(ExportFormat::Both), acme_bundle(ExportFormat::Markdown),
          beta_bundle(ExportFormat::Json), acme_bundle(ExportFormat::Both),
          acme_bundle(ExportFormat::Json)}) {
      ASSERT_TRUE(write_export_bundle(out.string(), next));
      EXPECT_EQ(tree_of(out), tree_of(next, *foreign));
    }
  }
}

// A lineage that is not a directory (a file, a link to a directory) is not
// an export's: an export with lineage files fails on it, changing nothing,
// and one without leaves it be.
TEST(ExportWrite, ALineageThatIsNoDirectoryStaysAndStopsOnlyMarkdown) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    TempDir tmp;
    const std::filesystem::path out = tmp.path() / "out";
    ASSERT_TRUE(write_export_bundle(out.string(), acme_bundle(ExportFormat::Json)));
    if (link) {
      std::filesystem::create_directories(tmp.path() / "elsewhere");
      std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", out / "lineage");
    } else {
      std::ofstream(out / "lineage") << "a file";
    }
    const auto before = tree_of(out);
    auto res = write_export_bundle(out.string(), beta_bundle(ExportFormat::Both));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "export: create_dir \"" + (out / "lineage").string() +
                               "\" failed: Not a directory (os error 20)");
    EXPECT_EQ(tree_of(out), before);
    EXPECT_TRUE(!link || std::filesystem::is_empty(tmp.path() / "elsewhere"));

    const ExportBundle json = beta_bundle(ExportFormat::Json);
    ASSERT_TRUE(write_export_bundle(out.string(), json));
    auto want = tree_of(json);
    want.insert({"lineage" + std::string(link ? "/" : ""), link ? "" : "a file"});
    EXPECT_EQ(tree_of(out), want);
  }
}

TEST(ExportWrite, AFailedExportLeavesTheDirectoryAsItWas) {
  using Op = test::FaultFs::Op;
  struct Case {
    Op op;
    std::string part;
    int err;
    int count;
    std::string want;  // with <out> for the export directory; "..." ends a prefix
  };
  const std::string nospace = "No space left on device (os error 28)";
  const std::string eio = "Input/output error (os error 5)";
  const std::vector<Case> cases = {
      // Building the new export beside the old one.
      {Op::Write, "new/lineage/", ENOSPC, 1,
       "export: write \"<out>/lineage/cccccccc.md\" failed: " + nospace},
      {Op::Write, "new/records.json", ENOSPC, 1,
       "export: write \"<out>/records.json\" failed: " + nospace},
      {Op::Write, "new/MANIFEST.json", ENOSPC, 1,
       "export: write \"<out>/MANIFEST.json\" failed: " + nospace},
      {Op::Sync, "new/records.json", EIO, 1, "export: sync \"<out>/records.json\" failed: " + eio},
      {Op::Sync, "new/MANIFEST.json", ENOSPC, 1,
       "export: sync \"<out>/MANIFEST.json\" failed: " + nospace},
      // Moving the old files out of the way.
      {Op::Rename, "out/MANIFEST.json|", EIO, 1,
       "export: write \"<out>/MANIFEST.json\" failed: " + eio},
      {Op::Rename, "out/chain_links.log|", EIO, 1,
       "export: write \"<out>/chain_links.log\" failed: " + eio},
      {Op::Rename, "out/lineage/bbbbbbbb.md|", EIO, 1,
       "export: write \"<out>/lineage/bbbbbbbb.md\" failed: " + eio},
      // Moving the new ones in.
      {Op::Rename, "new/lineage/cccccccc.md|", ENOSPC, 1,
       "export: write \"<out>/lineage/cccccccc.md\" failed: " + nospace},
      {Op::Rename, "new/records.json|", ENOSPC, 1,
       "export: write \"<out>/records.json\" failed: " + nospace},
      {Op::Rename, "new/MANIFEST.json|", EIO, 1,
       "export: write \"<out>/MANIFEST.json\" failed: " + eio},
      // Syncing the directories: once, and every time (the undo's syncs too).
      // The staging directory's old/ is synced before the directory the
      // files left.
      {Op::SyncDir, "/old", EIO, 1, "export: sync \"<out>/.export-staging-..."},
      {Op::SyncDir, "out", EIO, -1, "export: sync \"<out>/.export-staging-..."},
      {Op::SyncDir, "out/lineage", EIO, 1, "export: sync \"<out>/lineage\" failed: " + eio},
  };
  const ExportBundle beta = beta_bundle(ExportFormat::Both);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part + " " + std::to_string(static_cast<int>(c.op)));
    TempDir tmp;
    test::FaultFs disk(tmp.path());
    ScopedFileSystem installed(disk);
    const std::filesystem::path out = tmp.path() / "out";
    ASSERT_TRUE(write_export_bundle(out.string(), acme_bundle(ExportFormat::Both)));
    add_foreign_files(out);
    const auto before = tree_of(out);

    disk.fail(c.op, c.part, c.err, c.count);
    auto res = write_export_bundle(out.string(), beta);
    ASSERT_FALSE(res);
    std::string want = c.want;
    want.replace(want.find("<out>"), 5, out.string());
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(res.error().starts_with(want)) << res.error();
    } else {
      EXPECT_EQ(res.error(), want);
    }
    EXPECT_GE(disk.injected(), 1);
    // The earlier export whole, the foreign files, and no staging directory.
    EXPECT_EQ(tree_of(out), before);

    disk.clear_faults();
    ASSERT_TRUE(write_export_bundle(out.string(), beta));
    EXPECT_EQ(tree_of(out), tree_of(beta, kForeignInLineage));
  }

  // A failure at each rename and each directory sync of the swap, in turn:
  // with other files in lineage/ (its export files move one by one) and
  // without (lineage/ moves whole).
  for (const auto* foreign : {&kForeign, &kForeignInLineage})
  for (const Op op : {Op::Rename, Op::SyncDir}) {
    for (int skip = 0;; ++skip) {
      SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " after " + std::to_string(skip) +
                   (foreign == &kForeign ? "" : ", other files in lineage/"));
      TempDir tmp;
      test::FaultFs disk(tmp.path());
      ScopedFileSystem installed(disk);
      const std::filesystem::path out = tmp.path() / "out";
      ASSERT_TRUE(write_export_bundle(out.string(), acme_bundle(ExportFormat::Both)));
      add_files(out, *foreign);
      const auto before = tree_of(out);
      disk.fail(op, "", EIO, 1, skip);
      auto res = write_export_bundle(out.string(), beta);
      if (disk.injected() == 0) {
        ASSERT_TRUE(res);
        EXPECT_GT(skip, 5);
        break;
      }
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().starts_with(op == Op::Rename ? "export: write \"" : "export: sync \""))
          << res.error();
      EXPECT_EQ(tree_of(out), before);
    }
  }

  // Into a directory of its own: nothing is left in it, not the lineage/
  // the export made.
  for (const Op op : {Op::Write, Op::Rename}) {
    TempDir tmp;
    test::FaultFs disk(tmp.path());
    ScopedFileSystem installed(disk);
    disk.fail(op, "new/MANIFEST.json", ENOSPC);
    ASSERT_FALSE(write_export_bundle((tmp.path() / "fresh").string(), beta));
    EXPECT_TRUE(tree_of(tmp.path() / "fresh").empty());
  }
}

// The POSIX file system with a call-back before each changing step of an
// export: opening a file to write, renaming, removing, syncing a directory.
class StepFs final : public FileSystem {
 public:
  using OnStep = std::function<void(std::string_view op, const std::filesystem::path& path)>;
  explicit StepFs(OnStep on_step) : on_step_(std::move(on_step)) {}

  Result<std::unique_ptr<File>> open(const std::filesystem::path& path,
                                     const OpenOptions& options) override {
    if (options.mode != OpenMode::Read) on_step_("open", path);
    return base().open(path, options);
  }
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    on_step_("rename", from);
    return base().rename(from, to);
  }
  Result<void> remove(const std::filesystem::path& path) override {
    on_step_("remove", path);
    return base().remove(path);
  }
  Result<void> remove_dir(const std::filesystem::path& dir) override {
    on_step_("remove_dir", dir);
    return base().remove_dir(dir);
  }
  Result<std::vector<std::string>> list(const std::filesystem::path& dir) override {
    return base().list(dir);
  }
  Result<void> sync_dir(const std::filesystem::path& dir) override {
    on_step_("sync_dir", dir);
    return base().sync_dir(dir);
  }
  Result<void> create_dirs(const std::filesystem::path& dir) override {
    return base().create_dirs(dir);
  }
  Result<bool> exists(const std::filesystem::path& path) override { return base().exists(path); }
  Result<std::uint64_t> file_size(const std::filesystem::path& path) override {
    return base().file_size(path);
  }

 private:
  static FileSystem& base() { return posix_file_system(); }
  OnStep on_step_;
};

bool is_staging(const std::string& rel) { return rel.starts_with(".export-staging-"); }

// What an export interrupted while it replaced `before` by `after` may
// leave: the foreign files untouched; a records.json only with its own
// export's chain_links.log (or none where that export has none); a
// manifest only with exactly the files of its own export; and, as long as
// `after`'s manifest is not in place, each file of `before` either in place
// or in a staging directory's old/. Without `durable_lineage` (after a power
// loss) lineage files of `after` may have lost their unsynced content.
void expect_never_mixed(const std::map<std::string, std::string>& tree, const ExportBundle& before,
                        const ExportBundle& after, const std::map<std::string, std::string>& foreign,
                        bool durable_lineage = true) {
  std::map<std::string, std::string> part;
  for (const auto& [rel, content] : tree) {
    const auto it = foreign.find(rel);
    if (it != foreign.end()) {
      EXPECT_EQ(content, it->second) << rel;
    } else if (!is_staging(rel) && rel != "lineage/") {
      part.emplace(rel, content);
    }
  }
  for (const auto& [rel, content] : foreign) EXPECT_TRUE(tree.count(rel)) << rel;
  auto holds = [&](const std::string& rel, const ExportBundle& b) {
    const auto it = part.find(rel);
    const std::string* want = file_of(b, rel);
    return it != part.end() && want != nullptr && it->second == *want;
  };
  if (part.count("records.json")) {
    const ExportBundle& b = holds("records.json", before) ? before : after;
    EXPECT_TRUE(holds("records.json", b));
    if (file_of(b, "chain_links.log") != nullptr) {
      EXPECT_TRUE(holds("chain_links.log", b));
    } else {
      EXPECT_FALSE(part.count("chain_links.log"));
    }
  }
  if (part.count("MANIFEST.json")) {
    const ExportBundle& b = holds("MANIFEST.json", before) ? before : after;
    std::map<std::string, std::string> want = tree_of(b);
    want.erase("lineage/");
    std::map<std::string, std::string> got = part;
    if (!durable_lineage && &b == &after) {
      for (auto* m : {&want, &got}) {
        for (auto& [rel, content] : *m) {
          if (rel.starts_with("lineage/")) content.clear();
        }
      }
    }
    EXPECT_EQ(got, want);
  }
  if (!holds("MANIFEST.json", after)) {
    for (const auto& [rel, content] : before.files) {
      bool kept = holds(rel, before);
      for (const auto& [stage_rel, stage_content] : tree) {
        if (is_staging(stage_rel) && stage_rel.ends_with("/old/" + rel) && stage_content == content) {
          kept = true;
        }
      }
      EXPECT_TRUE(kept) << rel;
    }
  }
}

// Killed at each step of its build and swap in turn, an export leaves no
// mix of two exports, and the next export into the folder removes what it
// left and writes exactly its own files. Both ways: into an export with
// chain links and into one without.
TEST(ExportWrite, AnExportKilledAtAnyStepIsClearedByTheNext) {
  constexpr int kKilled = 42;
  const ExportBundle acme = acme_bundle(ExportFormat::Both);
  const ExportBundle beta = beta_bundle(ExportFormat::Both);
  for (const auto* foreign : {&kForeign, &kForeignInLineage})
  for (const auto& [before, after] : {std::pair{&acme, &beta}, std::pair{&beta, &acme}}) {
    TempDir tmp;
    const std::filesystem::path out = tmp.path() / "out";
    add_files(out, *foreign);
    int step = 1;
    for (;; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step) + " of " +
                   std::string(before == &acme ? "acme to beta" : "beta to acme") +
                   (foreign == &kForeign ? "" : ", other files in lineage/"));
      ASSERT_TRUE(write_export_bundle(out.string(), *before));
      ASSERT_EQ(tree_of(out), tree_of(*before, *foreign));
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int steps = 0;
        StepFs disk([&](std::string_view, const std::filesystem::path&) {
          if (++steps == step) ::_exit(kKilled);
        });
        ScopedFileSystem installed(disk);
        ::_exit(write_export_bundle(out.string(), *after) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) break;  // it got through: every step was tried
      ASSERT_EQ(WEXITSTATUS(status), kKilled);
      expect_never_mixed(tree_of(out), *before, *after, *foreign);
    }
    EXPECT_GT(step, 10);
    EXPECT_EQ(tree_of(out), tree_of(*after, *foreign));
  }
}

// The same for a power loss at each rename and each directory sync: what
// stable storage keeps never mixes two exports either.
TEST(ExportWrite, APowerLossAtAnyStepLeavesNoMix) {
  using Op = test::FaultFs::Op;
  const ExportBundle acme = acme_bundle(ExportFormat::Both);
  const ExportBundle beta = beta_bundle(ExportFormat::Both);
  for (const auto* foreign : {&kForeign, &kForeignInLineage})
  for (const auto& [before, after] : {std::pair{&acme, &beta}, std::pair{&beta, &acme}}) {
    for (const Op op : {Op::Rename, Op::SyncDir}) {
      for (int skip = 0;; ++skip) {
        SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " after " + std::to_string(skip) +
                     (before == &acme ? " acme to beta" : " beta to acme") +
                     (foreign == &kForeign ? "" : ", other files in lineage/"));
        TempDir tmp;
        const std::filesystem::path out = tmp.path() / "out";
        add_files(out, *foreign);
        ASSERT_TRUE(write_export_bundle(out.string(), *before));
        test::FaultFs disk(tmp.path());  // all of it durable
        ScopedFileSystem installed(disk);
        disk.cut_power_at(op, "", skip);
        (void)write_export_bundle(out.string(), *after);
        const bool cut = disk.injected() > 0;
        disk.power_loss();
        if (!cut) {
          EXPECT_GT(skip, 3);
          break;
        }
        expect_never_mixed(tree_of(out), *before, *after, *foreign, /*durable_lineage=*/false);
        ASSERT_TRUE(write_export_bundle(out.string(), *before));
        EXPECT_EQ(tree_of(out), tree_of(*before, *foreign));
      }
    }
  }
}

// A flock that plays a file system refusing locks on directories (with
// dir_refusal) and signals interrupting the wait (interruptions).
int dir_refusal = 0;
int interruptions = 0;
int test_flock(int fd, int operation) {
  if (interruptions > 0) {
    --interruptions;
    errno = EINTR;
    return -1;
  }
  struct stat st {};
  if (dir_refusal != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = dir_refusal;
    return -1;
  }
  return ::flock(fd, operation);
}
struct ScopedTestFlock {
  ScopedTestFlock() : previous(set_export_flock_call(&test_flock)) {}
  ~ScopedTestFlock() {
    set_export_flock_call(previous);
    dir_refusal = interruptions = 0;
  }
  FlockCall previous;
};

// Whether another open file of `path` could take the flock `operation` now.
bool free_for(const std::filesystem::path& path, int operation) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, operation | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

int os_code(const OrviError& e) {
  const auto* io = e.get_if<OrviError::Io>();
  return io != nullptr ? io->os_code : -1;
}

TEST(ExportDirLockTest, LocksTheDirectoryItselfAndLeavesNoFile) {
  TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  {
    auto held = ExportDirLock::acquire(dir, ExportDirLock::Mode::Exclusive);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_FALSE(held->on_lock_file());
    EXPECT_FALSE(free_for(dir, LOCK_SH));
  }
  EXPECT_TRUE(free_for(dir, LOCK_EX));
  {
    auto held = ExportDirLock::acquire(dir, ExportDirLock::Mode::Shared);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(free_for(dir, LOCK_SH));
    EXPECT_FALSE(free_for(dir, LOCK_EX));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  auto missing = ExportDirLock::acquire(dir / "none", ExportDirLock::Mode::Shared);
  ASSERT_FALSE(missing);
  EXPECT_EQ(os_code(missing.error()), ENOENT);
}

TEST(ExportDirLockTest, FallsBackToALockFileWhereDirectoriesCannotBeLocked) {
  for (const int refusal : {EBADF, ENOLCK, EOPNOTSUPP, EINVAL}) {
    SCOPED_TRACE(refusal);
    ScopedTestFlock hook;
    dir_refusal = refusal;
    TempDir tmp;
    const std::filesystem::path dir = tmp.path() / "out";
    std::filesystem::create_directories(dir);
    const std::filesystem::path lock_file = dir / ".export.lock";
    // A reader finds no lock file: no lock, and no file made for it.
    auto reader = ExportDirLock::acquire(dir, ExportDirLock::Mode::Shared);
    ASSERT_FALSE(reader);
    EXPECT_EQ(os_code(reader.error()), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(lock_file));
    {
      auto held = ExportDirLock::acquire(dir, ExportDirLock::Mode::Exclusive);
      ASSERT_TRUE(held) << held.error().message();
      EXPECT_TRUE(held->on_lock_file());
      EXPECT_FALSE(free_for(lock_file, LOCK_SH));
      EXPECT_TRUE(free_for(dir, LOCK_EX));
    }
    EXPECT_TRUE(free_for(lock_file, LOCK_EX));
    {
      auto held = ExportDirLock::acquire(dir, ExportDirLock::Mode::Shared);
      ASSERT_TRUE(held) << held.error().message();
      EXPECT_TRUE(held->on_lock_file());
      EXPECT_TRUE(free_for(lock_file, LOCK_SH));
      EXPECT_FALSE(free_for(lock_file, LOCK_EX));
    }
    // An export there leaves the lock file beside its files.
    const ExportBundle beta = beta_bundle(ExportFormat::Both);
    ASSERT_TRUE(write_export_bundle(dir.string(), beta));
    EXPECT_EQ(tree_of(dir), tree_of(beta, {{".export.lock", ""}}));
  }
}

TEST(ExportDirLockTest, ResumesInterruptedWaitsAndReportsOtherFailures) {
  ScopedTestFlock hook;
  TempDir tmp;
  interruptions = 3;
  {
    auto held = ExportDirLock::acquire(tmp.path(), ExportDirLock::Mode::Exclusive);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(interruptions, 0);
    EXPECT_FALSE(held->on_lock_file());
    EXPECT_FALSE(free_for(tmp.path(), LOCK_SH));
  }
  dir_refusal = EIO;
  const std::filesystem::path out = tmp.path() / "new";
  auto res = write_export_bundle(out.string(), beta_bundle(ExportFormat::Json));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "export: lock \"" + out.string() + "\" failed: Input/output error (os error 5)");
  EXPECT_TRUE(tree_of(out).empty());
}

// A child forked while an export holds the folder's lock does not keep it:
// once the exporting process ends, the folder is free, however long the
// child lives.
TEST(ExportDirLockTest, AForkedChildDoesNotKeepTheLock) {
  TempDir tmp;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t exporter = ::fork();
  ASSERT_GE(exporter, 0);
  if (exporter == 0) {
    ::close(pipe_fds[0]);
    auto held = ExportDirLock::acquire(tmp.path(), ExportDirLock::Mode::Exclusive);
    if (!held) ::_exit(2);
    const pid_t lingering = ::fork();
    if (lingering == 0) {
      // Running: the fork's handlers are done. Then it keeps every
      // descriptor it was given.
      const pid_t me = ::getpid();
      (void)!::write(pipe_fds[1], &me, sizeof me);
      ::pause();
      ::_exit(0);
    }
    ::_exit(lingering > 0 ? 0 : 3);  // ends with the lock held
  }
  ::close(pipe_fds[1]);
  pid_t lingering = -1;
  ASSERT_EQ(::read(pipe_fds[0], &lingering, sizeof lingering),
            static_cast<ssize_t>(sizeof lingering));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(exporter, &status, 0), exporter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GT(lingering, 0);
  EXPECT_EQ(::kill(lingering, 0), 0);  // still alive
  EXPECT_TRUE(free_for(tmp.path(), LOCK_EX));
  ::kill(lingering, SIGKILL);
}

// A lineage/ holding only an export's files moves aside whole. A file a user
// puts there in the instant between the export's look at it and the move
// goes back into the new lineage/; one that a killed export left in its
// staging directory goes back with the next export, and a staging directory
// holding one whose name is taken again stays.
TEST(ExportWrite, AUsersFileInALineageMovedWholeGoesBack) {
  const ExportBundle acme = acme_bundle(ExportFormat::Both);
  const ExportBundle beta = beta_bundle(ExportFormat::Both);
  {
    TempDir tmp;
    const std::filesystem::path out = tmp.path() / "out";
    ASSERT_TRUE(write_export_bundle(out.string(), acme));
    int whole_moves = 0;
    StepFs disk([&](std::string_view op, const std::filesystem::path& path) {
      if (op == "rename" && path == out / "lineage") {
        ++whole_moves;
        std::ofstream(out / "lineage" / "late.md") << "mine";
      }
    });
    ScopedFileSystem installed(disk);
    ASSERT_TRUE(write_export_bundle(out.string(), beta));
    EXPECT_EQ(whole_moves, 1);
    EXPECT_EQ(tree_of(out), tree_of(beta, {{"lineage/late.md", "mine"}}));
  }
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "its name taken again" : "its name free");
    TempDir tmp;
    const std::filesystem::path out = tmp.path() / "out";
    ASSERT_TRUE(write_export_bundle(out.string(), acme));
    const std::filesystem::path left = out / ".export-staging-left" / "old" / "lineage";
    add_files(left, {{"aaaaaaaa.md", "an earlier export's"}, {"late.md", "mine"}});
    if (taken) std::ofstream(out / "lineage" / "late.md") << "mine too";
    const auto staged = tree_of(out / ".export-staging-left");
    ASSERT_TRUE(write_export_bundle(out.string(), beta));
    if (taken) {
      EXPECT_EQ(tree_of(out / ".export-staging-left"), staged);
      auto want = tree_of(beta, {{"lineage/late.md", "mine too"}});
      for (const auto& [rel, content] : staged) want[".export-staging-left/" + rel] = content;
      want[".export-staging-left/"] = "";
      EXPECT_EQ(tree_of(out), want);
    } else {
      EXPECT_EQ(tree_of(out), tree_of(beta, {{"lineage/late.md", "mine"}}));
    }
  }
}

// From the clean-up of earlier staging directories to the removal of its own,
// an export holds the folder's lock: on the folder, or on its lock file where
// the folder cannot be locked.
TEST(ExportWrite, TheWholeExportRunsUnderTheFoldersLock) {
  for (const bool on_lock_file : {false, true}) {
    SCOPED_TRACE(on_lock_file);
    ScopedTestFlock hook;
    dir_refusal = on_lock_file ? EOPNOTSUPP : 0;
    TempDir tmp;
    const std::filesystem::path out = tmp.path() / "out";
    ASSERT_TRUE(write_export_bundle(out.string(), acme_bundle(ExportFormat::Both)));
    std::filesystem::create_directories(out / ".export-staging-left" / "old");
    std::ofstream(out / ".export-staging-left" / "old" / "records.json") << "[]";
    const std::filesystem::path locked = on_lock_file ? out / ".export.lock" : out;
    int steps = 0;
    int unlocked = 0;
    StepFs disk([&](std::string_view, const std::filesystem::path&) {
      ++steps;
      if (free_for(locked, LOCK_SH)) ++unlocked;
    });
    ScopedFileSystem installed(disk);
    ASSERT_TRUE(write_export_bundle(out.string(), beta_bundle(ExportFormat::Both)));
    EXPECT_GT(steps, 15);
    EXPECT_EQ(unlocked, 0);
    EXPECT_TRUE(free_for(locked, LOCK_EX));
    EXPECT_FALSE(std::filesystem::exists(out / ".export-staging-left"));
  }
}

TEST_F(ExportEngineTest, RebuildabilityReport) {
  RebuildabilityReport empty = verify_rebuildable(*engine, kAcme);
  EXPECT_EQ(empty.to_json(),
            "{\"tenant_id\":\"acme\",\"record_count\":0,\"root_count\":0,\"chain_intact\":true,"
            "\"chain_feature_enabled\":true,\"note\":\"Derived indexes "
            "(vector/tag/temporal/causal) are rebuilt from the WAL on open(); the durable WAL + "
            "causal store are the source of truth. Deleting the .index directory loses no "
            "memory.\"}");

  const EventId a = write_note("acme", "a");
  const EventId b = write_note("acme", "b");
  CausalRecord c = testing::make_record("acme", testing::note("c"));
  c.caused_by = {a};
  ASSERT_TRUE(engine->write_auto(c));
  ASSERT_TRUE(engine->soft_delete(b));
  const RebuildabilityReport r = verify_rebuildable(*engine, kAcme);
  EXPECT_EQ(r.record_count, 2u);
  EXPECT_EQ(r.root_count, 1u);
  EXPECT_TRUE(r.chain_intact);
  const ExportBundle bundle = export_projection(*engine, kAcme, ExportFormat::Json);
  EXPECT_EQ(r.record_count, bundle.record_count);
  EXPECT_EQ(r.root_count, bundle.root_count);
}

}  // namespace
}  // namespace halvane
