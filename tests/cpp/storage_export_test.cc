// The export projection: lineage rendering (blocks, order, visited rule,
// roots, cycles, payload cut, chain text), the manifest and records.json
// texts, the formats, the round trip through import, the write errors of an
// engine's export, and the rebuildability report. Writing into a shared
// folder is storage_export_dir_test.cc.
#include "reports/export.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>

#include "engine/portability.h"
#include "reports/export_dir.h"
#include "support/engine_fixture.h"
#include "support/export_files.h"
#include "trust/chain.h"
#include "support/sanitizer.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::TempDir;
using testing::file_of;
using testing::kAcme;
using testing::paths_of;
using testing::read_file;
using testing::rec;
using testing::tree_of;

// Compares one whole lineage file byte for byte, so a change of spacing, punctuation or field
// order in the renderer fails here first. The root has tags but no hash or embedding and the child
// the reverse, which covers both forms of each field.
TEST(ExportRender, RootAndChildBlocksExactly) {
  CausalRecord root = rec("aaaaaaaa", 100);
  root.tags = {"a", "b"};
  CausalRecord child = rec("bbbbbbbb", 200, 0, {root.event_id});
  child.importance = 0.5;
  // The hash is optional, so it needs a value before the loop can write through it. The bytes run
  // a0, a1, a2 and so on, and the lineage text shows the first six, a0a1a2a3a4a5, followed by an
  // ellipsis.
  child.chain_hash = ChainHash{};
  for (std::size_t i = 0; i < 32; ++i) (*child.chain_hash)[i] = static_cast<std::uint8_t>(0xa0 + i);
  // An empty vector still counts as an embedding: the child must print "present" because the
  // optional holds a value, whatever its length.
  child.embedding = std::vector<float>{};
  // Export order is newest first.
  const ExportBundle b = render_projection(kAcme, {child, root}, true, ExportFormat::Markdown);
  EXPECT_EQ(paths_of(b), (std::vector<std::string>{"lineage/aaaaaaaa.md", "MANIFEST.json"}));
  EXPECT_EQ(b.record_count, 2u);
  EXPECT_EQ(b.root_count, 1u);
  // Each level indents by two spaces, and a block's detail lines sit two further in than its head.
  // Tags follow the id on the head line, and a record without tags ends its head right after the
  // id.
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
  // The parents are named b, a, e on purpose. If placement followed this list, d would land under
  // b; it must land under a, which has the earlier write time (30 against 40).
  CausalRecord d = rec("60000000", 60, 0, {b.event_id, a.event_id, e.event_id});
  CausalRecord c1 = rec("70000000", 70);
  CausalRecord c2 = rec("80000000", 80, 0, {c1.event_id});
  // The cycle can only be closed now, since c2 had to exist before c1 could name it. With both
  // having a parent in the set, neither qualifies as a root.
  c1.caused_by = {c2.event_id};
  const EventId gone = *EventId::parse("99999999-0000-7000-8000-000000000000");
  CausalRecord o = rec("90000000", 5, 0, {gone});

  // The record o comes first here although its write time, 5, is the lowest. Simply reversing this
  // list would put its file last, so the expected file order holds only if roots are ordered by
  // write time.
  const std::vector<CausalRecord> set = {o, c2, c1, d, e, b, a, r2, r1};
  const ExportBundle bundle = render_projection(kAcme, set, true, ExportFormat::Both);
  // All nine records count, including the two in the cycle that no lineage file shows.
  // record_count can therefore exceed the number of distinct records found in the trees.
  EXPECT_EQ(bundle.record_count, 9u);
  EXPECT_EQ(bundle.root_count, 3u);
  // Roots in write order: o (5), r1 (10), r2 (20).
  EXPECT_EQ(paths_of(bundle),
            (std::vector<std::string>{"lineage/90000000.md", "lineage/10000000.md",
                                      "lineage/20000000.md", "records.json", "MANIFEST.json"}));
  // Keeps the head line of each block with its leading spaces, so one comparison checks order,
  // depth and indentation without repeating the detail lines.
  auto heads = [](const std::string& body) {
    std::vector<std::string> lines;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      if (line.find("- **[") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };
  // The walk is depth first: 30000000 is followed by its own child 60000000 before its sibling
  // 40000000. Once shown, 60000000 is not repeated under 40000000, its other parent.
  EXPECT_EQ(heads(*file_of(bundle, "lineage/10000000.md")),
            (std::vector<std::string>{"- **[0] `10000000`**", "  - **[1] `30000000`**",
                                      "    - **[2] `60000000`**", "  - **[1] `40000000`**"}));
  // The visited rule starts afresh for each root's file; otherwise 60000000, already shown in the
  // previous tree, would be missing here.
  EXPECT_EQ(heads(*file_of(bundle, "lineage/20000000.md")),
            (std::vector<std::string>{"- **[0] `20000000`**", "  - **[1] `50000000`**",
                                      "    - **[2] `60000000`**"}));
  const std::string& lone = *file_of(bundle, "lineage/90000000.md");
  // A parent outside the set is still listed by its short label instead of the word "root", so the
  // reader can see that the cause exists but was not exported.
  EXPECT_NE(lone.find("  - caused_by: `99999999`\n"), std::string::npos);
  for (const auto& [path, content] : bundle.files) {
    if (path.starts_with("lineage/")) {
      // The closing asterisks restrict the match to block heads, where the id is the bold label; a
      // mention in a caused_by line would not match.
      EXPECT_EQ(content.find("`70000000`**"), std::string::npos);
      EXPECT_EQ(content.find("`80000000`**"), std::string::npos);
    }
  }
}

// The limit counts characters, not bytes. The full payload has 9 + 290 + 2 = 301 characters, but
// each of these letters takes two bytes in UTF-8, so a byte-based cut would stop far too early and
// could split a letter.
TEST(ExportRender, PayloadIsCutAt280Characters) {
  // {"note":"...."}: 10 characters of frame, the rest multi-byte letters.
  CausalRecord r = rec("aaaaaaaa", 1);
  std::string text;
  for (int i = 0; i < 290; ++i) text += "\u00e9";
  r.payload = testing::note(text);
  const ExportBundle b = render_projection(kAcme, {r}, true, ExportFormat::Markdown);
  const std::string& body = *file_of(b, "lineage/aaaaaaaa.md");
  std::string shown = "{\"note\":\"";
  // The opening {"note":" uses 9 of the 280 characters, which leaves room for 271 letters and
  // drops the closing quote and brace.
  for (int i = 0; i < 280 - 9; ++i) shown += "\u00e9";
  // The newline right after the last letter proves that the text ends exactly at the cut, with no
  // ellipsis or other mark added.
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
    // Write times are set by hand, 1000 to 2999, so the order is strict even though the records
    // are created almost at the same moment.
    r.write_ts = HybridTimestamp{1000 + i, 0};
    // Reads the previous record before this one is appended. Each record names just its
    // predecessor, which gives a single line of descent with one root and depth 1999 at the end.
    if (i > 0) r.caused_by = {chain.back().event_id};
    chain.push_back(std::move(r));
  }
  // A pthread entry function takes one pointer, so the input and the slot for the result travel
  // together. The struct lives in this test's frame and borrows the chain, so both must outlast
  // the thread.
  struct Job {
    const std::vector<CausalRecord>* set;
    ExportBundle out;
  } job{&chain, {}};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 65536 bytes over 2000 levels is about 32 bytes a level, less than a recursive call would
  // plausibly need. Raising the stack size or lowering kDepth weakens the test.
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
  // The join must come before job.out is read: it ensures that the thread has finished writing the
  // bundle and makes the result visible here.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);

  EXPECT_EQ(job.out.root_count, 1u);
  // The file name can use the short id because there is only one root to tell apart, while the
  // heads inside need whole ids to separate 2000 records.
  const std::string* body = file_of(job.out, "lineage/" + short_id(chain[0].event_id) + ".md");
  ASSERT_NE(body, nullptr);
  // Made within one millisecond, the ids share their first digits: each is
  // shown whole.
  const std::string last_head = std::string(2 * (kDepth - 1), ' ') + "- **[" +
                                std::to_string(kDepth - 1) + "] `" +
                                chain.back().event_id.to_string() + "`**\n";
  EXPECT_NE(body->find(last_head), std::string::npos);
  // Counting the heads shows that no generation was dropped or repeated; finding the last head
  // alone would not.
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
  // Takes a copy of the record and gives it an exact id, so two records can share their first
  // eight digits and differ only in the last one. The text must be a valid id, as the parse result
  // is used unchecked.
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
  // One parent is in its own digit group and the other is a different root, so this record appears
  // in two files and its parent list mixes both groups.
  const CausalRecord kid = with_id(rec("dddddddd", 4, 0, {r3.event_id, r1.event_id}), d2);
  const CausalRecord lone = rec("eeeeeeee", 5);
  const ExportBundle b =
      render_projection(kAcme, {lone, kid, r3, r2, r1}, true, ExportFormat::Markdown);
  EXPECT_EQ(b.root_count, 4u);
  // File names need to be unique among roots only. The child that shares the dddddddd digits is
  // not a root, so r3 keeps the short name, while r1 and r2 clash and get whole ids.
  EXPECT_EQ(paths_of(b), (std::vector<std::string>{"lineage/" + c1 + ".md", "lineage/" + c2 + ".md",
                                                   "lineage/dddddddd.md", "lineage/eeeeeeee.md",
                                                   "MANIFEST.json"}));
  // One file per root plus the manifest: two roots that mapped to the same path or were merged
  // would break this sum.
  EXPECT_EQ(b.files.size(), b.root_count + 1);
  const std::string& first = *file_of(b, "lineage/" + c1 + ".md");
  EXPECT_EQ(first.rfind("# Lineage `" + c1 + "`\n", 0), 0u);
  EXPECT_NE(first.find("- **[0] `" + c1 + "`**\n"), std::string::npos);
  // Parents are listed in the record's own order, and d1 is written whole even though its block is
  // not in this file. Labels in blocks depend on the entire exported set, not on one tree.
  EXPECT_NE(first.find("  - **[1] `" + d2 + "`**\n    - caused_by: `" + d1 + "`, `" + c1 + "`\n"),
            std::string::npos);
  EXPECT_NE(file_of(b, "lineage/" + c2 + ".md")->find("- **[0] `" + c2 + "`**\n"),
            std::string::npos);
  const std::string& third = *file_of(b, "lineage/dddddddd.md");
  // The title follows the file name's label, unique among roots, while the head below follows the
  // label for the whole set. The same record is thus dddddddd in one place and its full id in the
  // other.
  EXPECT_EQ(third.rfind("# Lineage `dddddddd`\n", 0), 0u);
  EXPECT_NE(third.find("- **[0] `" + d1 + "`**\n"), std::string::npos);
  EXPECT_NE(file_of(b, "lineage/eeeeeeee.md")->find("- **[0] `eeeeeeee`**\n"), std::string::npos);
}

TEST(ExportRender, LabelsKeepEightDigitsOnlyWhereUnique) {
  const EventId a1 = *EventId::parse("01234567-0000-7000-8000-000000000001");
  const EventId a2 = *EventId::parse("01234567-0000-7000-8000-000000000002");
  const EventId b = *EventId::parse("89abcdef-0000-7000-8000-000000000001");
  const EventId outside = *EventId::parse("fedcba98-0000-7000-8000-000000000001");
  // a1 is passed twice to show that a repeated id does not clash with itself; a1 is written whole
  // because of a2. The list {a1, a1} further down gives the short form.
  const ExportLabels labels({a1, b, a2, a1});
  EXPECT_EQ(labels(a1), a1.to_string());
  EXPECT_EQ(labels(a2), a2.to_string());
  EXPECT_EQ(labels(b), "89abcdef");
  // An id that was not passed in still gets a label, its first eight digits, which is what a
  // parent outside the exported set needs.
  EXPECT_EQ(labels(outside), "fedcba98");
  EXPECT_EQ(ExportLabels({a1, a1})(a1), "01234567");
  EXPECT_EQ(ExportLabels()(a2), "01234567");
}

// The two clocks disagree on purpose: the record written last (200) has the smaller ts (150
// against 900). The chain head must come from it, so choosing by ts, or by first place in the
// list, would fail.
TEST(ExportRender, ManifestKeepsItsKeyOrderAndNamesTheNewestWrite) {
  CausalRecord older_write = rec("aaaaaaaa", 100, /*ts=*/900);
  CausalRecord newer_write = rec("bbbbbbbb", 200, /*ts=*/150);
  newer_write.chain_hash = ChainHash{};
  (*newer_write.chain_hash)[0] = 0xab;
  (*newer_write.chain_hash)[31] = 0x01;
  const ExportBundle b =
      render_projection(kAcme, {older_write, newer_write}, false, ExportFormat::Json);
  EXPECT_EQ(paths_of(b), (std::vector<std::string>{"records.json", "MANIFEST.json"}));
  // The hash has ab in byte 0, 01 in byte 31 and zeros between, hence "ab", 60 zeros and "01", 64
  // digits in all. root_count stays 2 although the JSON format writes no lineage files, and the
  // text ends without a newline.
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

  // Names match in any letter case and "md" is a second name for Markdown. Empty text and text
  // with an inner space give no format instead of a default.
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
  // 0.1 has no exact float form, so widening it to double gives 0.10000000149011612. Writing that
  // long value, not 0.1, shows the stored float exactly.
  r.embedding = std::vector<float>{0.1f, -2.0f};
  JsonObject inner;
  // Both objects receive their later key first, so sorted output cannot come from insertion order.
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
  // A record is written with 35 keys. Adding or removing a serialized field has to change this
  // number too.
  ASSERT_EQ(o.size(), 35u);
  // Keys appear in the text in byte order.
  std::size_t last = 0;
  for (const JsonMember& m : o) {
    // The newline and four spaces select keys at the record's own level. A nested key of the same
    // name is indented further and does not match.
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

// Adds nothing to the base fixture; the separate name groups the tests that need a live engine,
// apart from those that render records built by hand.
class ExportEngineTest : public EngineTest {};

TEST_F(ExportEngineTest, ProjectsLiveRecordsAndRoundTripsThroughImport) {
  const EventId a = write_note("acme", "alpha");
  CausalRecord child = testing::make_record("acme", testing::note("beta"));
  child.caused_by = {a};
  child.tags = {"t"};
  const EventId b = *engine->write_auto(child);
  // Written after b and then deleted, this note leaves a link in the chain but must not count as a
  // record. The note for the other tenant checks that the export stays within one tenant.
  const EventId gone = write_note("acme", "gone");
  write_note("other", "not exported");
  ASSERT_TRUE(engine->soft_delete(gone));

  const ExportBundle bundle = export_projection(*engine, kAcme, ExportFormat::Both);
  EXPECT_EQ(bundle.record_count, 2u);
  EXPECT_EQ(bundle.root_count, 1u);
  EXPECT_TRUE(bundle.chain_intact);
  const std::string& manifest = bundle.files.back().second;
  // The head is the hash of b, the newest record still live, although the deleted note was written
  // later.
  const std::optional<ChainHash> head = engine->get(b)->chain_hash;
  ASSERT_TRUE(head);
  std::string hex;
  for (std::uint8_t byte : *head) {
    // Turns each byte into two digits, high half first: 0xab gives index 10, "a", then index 11,
    // "b".
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 15];
  }
  EXPECT_NE(manifest.find("\"chain_head\": \"" + hex + "\","), std::string::npos);

  TempDir out;
  // Neither level exists yet, so the writer has to create the parent folders as well as its own.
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
  // Both lists are moved into the import and must not be used afterwards. The link goes in with
  // the records because it belongs to the same chain, yet only the two records count as imported.
  auto rep = fresh->import_records(std::move(*read), std::move(*links));
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->imported, 2u);
  for (const EventId& id : {a, b}) {
    auto src = engine->get(id);
    auto dst = fresh->get(id);
    ASSERT_TRUE(src && dst);
    EXPECT_EQ(dst->payload, src->payload);
    EXPECT_EQ(dst->caused_by, src->caused_by);
    // Equal hashes and write times show that the import keeps the original values instead of
    // stamping the records as new writes.
    EXPECT_EQ(dst->chain_hash, src->chain_hash);
    EXPECT_EQ(dst->write_ts, src->write_ts);
  }
  EXPECT_TRUE(fresh->recall_consistency_check(kAcme).intact);
  // The strongest check of the round trip: exporting the new store gives the same paths and
  // contents in the same order, so nothing the export shows was lost.
  EXPECT_EQ(export_projection(*fresh, kAcme, ExportFormat::Json).files,
            export_projection(*engine, kAcme, ExportFormat::Json).files);
}

TEST_F(ExportEngineTest, WriteFailuresNameThePathAndStop) {
  TempDir out;
  const std::filesystem::path file = out.path() / "plain";
  // The temporary stream closes at the end of the statement, so the plain file is on disk before
  // the export tries to use its path as a folder.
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
  // Only the directory made above remains, listed with a trailing slash and no content. A manifest
  // or temporary file left by the failed export would appear as a further entry.
  EXPECT_EQ(tree_of(dir), (std::map<std::string, std::string>{{"records.json/", ""}}));
}

// Starts with a tenant that has no records: the counts are zero and the chain counts as intact.
// The report is compact JSON with a fixed key order, compared in full.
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
  // Three notes were written, b was deleted and c hangs under a, so two records and one root
  // remain. Counting b would give 3 and 2.
  EXPECT_EQ(r.record_count, 2u);
  EXPECT_EQ(r.root_count, 1u);
  EXPECT_TRUE(r.chain_intact);
  const ExportBundle bundle = export_projection(*engine, kAcme, ExportFormat::Json);
  // The report and the export must agree on what counts as a live record and as a root; a change
  // to the rule in one place only would show here.
  EXPECT_EQ(r.record_count, bundle.record_count);
  EXPECT_EQ(r.root_count, bundle.root_count);
}

}  // namespace
}  // namespace halvane
