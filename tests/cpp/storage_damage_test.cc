// Damage is reported or repaired, never served: checksummed snapshot files,
// the chain links that compaction keeps of the records it removes, and
// retention targets in every id form.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "causal/snapshot.h"
#include "vector_hnsw/bucketed.h"
#include "core/checked_file.h"
#include "core/file_io.h"
#include "engine/checkpoint.h"
#include "retention/retention.h"
#include "support/engine_fixture.h"
#include "trust/chain.h"
#include "vector_hnsw/persist.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using testing::EngineTest;
using testing::TempDir;

// Damages stored files or chain data on purpose and checks that the damage is noticed or leaves
// results unchanged. The snapshot tests alter bytes through slurp and spill, which go around
// checked_file, so the checksum sidecar stays as it was; the engine tests then reopen the store to
// make it meet the altered file. The purge tests start from the same prepared history, in which a
// deleted record has been compacted away, and check the tenant chain with and without the link
// kept of it. The last test matches retention targets against one id.
std::string slurp(const fs::path& p) { return file_io::read_file(p).value(); }
void spill(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// ---------------------------------------------------------------------------
// Checked files

TEST(CheckedFileTest, ReadsBackOnlyWhatItsSidecarVouchesFor) {
  TempDir dir;
  const fs::path f = dir.path() / "x.snap";
  ASSERT_TRUE(checked_file::write(f, dir.path() / "x.tmp", "snapshot bytes"));
  EXPECT_EQ(slurp(f), "snapshot bytes");  // the file itself keeps its format
  EXPECT_EQ(checked_file::read_verified(f), "snapshot bytes");
  EXPECT_FALSE(fs::exists(dir.path() / "x.tmp"));
  EXPECT_FALSE(fs::exists(checked_file::checksum_temp_path(f)));

  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  // Both are taken before any damage, so every case below starts from a matching pair.
  const std::string good = slurp(f), sum = slurp(checked_file::checksum_path(f));
  const Case cases[] = {
      {"one bit flipped", [&] { std::string s = good; s[3] ^= 1; spill(f, s); }},
      {"cut short", [&] { spill(f, good.substr(0, 5)); }},
      {"sidecar missing", [&] { fs::remove(checked_file::checksum_path(f)); }},
      {"sidecar damaged", [&] { spill(checked_file::checksum_path(f), "xxh3-128 00 14\n"); }},
      {"file missing", [&] { fs::remove(f); }},
      {"a newer file beside an older sidecar",
       [&] { spill(f, "another snapshot"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spill(f, good);
    spill(checked_file::checksum_path(f), sum);
    // Shows that the restored pair is accepted, so the refusal after damage() comes from this case
    // and not from the one before.
    ASSERT_TRUE(checked_file::read_verified(f).has_value());
    c.damage();
    EXPECT_FALSE(checked_file::read_verified(f).has_value());
  }
}

TEST(CheckedFileTest, EverySnapshotLoaderRefusesAFileWithoutItsChecksum) {
  TempDir dir;
  const fs::path d = dir.path();
  // Empty snapshots are enough here: whether they load depends on the sidecar, as the checks
  // before and after its removal show.
  ASSERT_TRUE(save_dag(d / "dag.snap", std::vector<DagNodeSnapshot>{}, 0));
  ASSERT_TRUE(save_snapshot(d / "hnsw.snap", HnswSnapshot{}));
  ASSERT_TRUE(checkpoint::save_manifest(d, checkpoint::CheckpointManifest{}));
  EmbeddingCache cache(4, "m");
  ASSERT_TRUE(cache.save(d / "embedding.cache"));
  EXPECT_TRUE(load_dag_if_valid(d / "dag.snap"));
  EXPECT_TRUE(load_snapshot_if_valid(d / "hnsw.snap"));
  EXPECT_TRUE(checkpoint::load_manifest_if_valid(d));
  EXPECT_TRUE(load_embedding_cache_if_valid(d / "embedding.cache", 4, "m"));
  for (const char* name : {"dag.snap", "hnsw.snap", "checkpoint.json", "embedding.cache"}) {
    fs::remove(checked_file::checksum_path(d / name));
  }
  // As a store written before the checksums: today's readers still read
  // the files, the verifying loaders rebuild instead.
  EXPECT_TRUE(load_dag(d / "dag.snap"));
  EXPECT_FALSE(load_dag_if_valid(d / "dag.snap"));
  EXPECT_FALSE(load_snapshot_if_valid(d / "hnsw.snap"));
  EXPECT_FALSE(checkpoint::load_manifest_if_valid(d));
  EXPECT_FALSE(load_embedding_cache_if_valid(d / "embedding.cache", 4, "m"));
}

class DamageEngineTest : public EngineTest {};

TEST_F(DamageEngineTest, AFlippedDagSnapshotIsRebuiltFromTheTables) {
  const EventId a = write_note("acme", "a");
  CausalRecord rb = testing::make_record("acme", testing::note("b"));
  rb.caused_by = {a};
  const EventId b = *engine->write_auto(std::move(rb));
  ASSERT_TRUE(engine->drain());
  // Flip a bit inside b's list of causes: a loader without the checksum
  // would register b with a cause that does not exist.
  const fs::path snap = data_dir() / "dag.snap";
  std::string bytes = slurp(snap);
  bytes[bytes.size() - 1] ^= 0x01;
  spill(snap, bytes);
  // The altered file matters only when the store opens again; the DAG must then come from the
  // caused_by lists in the tables.
  reopen();
  EXPECT_EQ(engine->dag().causes_of(b), std::vector<EventId>{a});
}

TEST_F(DamageEngineTest, ADamagedVectorSnapshotChangesNoSearchResult) {
  // The backend is installed on the engine that is open at the time, so this is called again after
  // each reopen.
  auto use_hnsw = [&] {
    engine->install_vector_index(VectorIndex::with_hnsw_backend(
        *engine->vector_index(), std::make_shared<TimeBucketedHnsw>(3'600'000, 1024)));
  };
  use_hnsw();
  std::vector<EventId> ids;
  for (int i = 0; i < 8; ++i) {
    CausalRecord r = testing::make_record("acme", testing::note("v" + std::to_string(i)));
    std::vector<float> v(8, 0.0f);
    // Record i points along axis i alone (i = 2 gives 0, 0, 1, 0 and so on), so a query along one
    // axis has exactly one best match.
    v[static_cast<std::size_t>(i)] = 1.0f;
    r.embedding = std::move(v);
    ids.push_back(*engine->write_auto(std::move(r)));
  }
  ASSERT_TRUE(engine->drain());
  auto top = [&](int i) {
    std::vector<float> q(8, 0.0f);
    q[static_cast<std::size_t>(i)] = 1.0f;
    auto found = engine->vector_index()->search_in_range("acme", q, 1, std::nullopt, -1.0f);
    // An empty result becomes a default id, so a lost vector fails the comparison instead of
    // indexing past the end.
    return found.empty() ? EventId{} : found[0].event_id;
  };
  for (int i = 0; i < 8; ++i) ASSERT_EQ(top(i), ids[static_cast<std::size_t>(i)]) << i;
  reopen();
  use_hnsw();
  // The undamaged snapshot gives the right answers after a reopen, so a wrong one in the loop
  // below is due to the changed byte.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(top(i), ids[static_cast<std::size_t>(i)]) << "reopened " << i;
  const fs::path snap = data_dir() / "hnsw.snap";
  const std::string good = slurp(snap);
  // Every byte of the last vector's floats, one at a time: one changed float
  // would move a record in vector space.
  for (std::size_t at = good.size() - 32; at < good.size(); ++at) {
    SCOPED_TRACE(at);
    std::string bytes = good;
    // Flipping 0x40 in a float's top byte is a large change: 0.0 becomes 2.0 and 1.0 becomes
    // infinity. Each round starts from the good bytes, so only one byte at a time is wrong.
    bytes[at] ^= 0x40;
    spill(snap, bytes);
    reopen();
    use_hnsw();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(top(i), ids[static_cast<std::size_t>(i)]);
  }
}

// ---------------------------------------------------------------------------
// Chain links of purged records

TEST(PurgedLinkTest, LinesRoundTripAndTornOrDamagedLinesAreLeftOut) {
  PurgedLink a{TenantId("acme"), EventId::random_v4(), {123, 4}, {}, std::nullopt};
  a.chain_hash[0] = 0xab;
  PurgedLink b = a;
  b.event_id = EventId::random_v4();
  // b carries a previous hash and a has none, so the round trip covers both forms of the line.
  b.prev_chain_hash = a.chain_hash;
  const std::string text = purged_link_line(a) + purged_link_line(b);
  EXPECT_EQ(parse_purged_links(text), (std::vector<PurgedLink>{a, b}));
  EXPECT_EQ(parse_purged_links(text.substr(0, text.size() - 1)), std::vector<PurgedLink>{a});
  EXPECT_EQ(parse_purged_links("garbage\n" + purged_link_line(b)), std::vector<PurgedLink>{b});
}

// The counter is shared, not copied: the function from fn holds its own reference, so a later
// store to ms is seen by whoever was given the function, and the function stays valid without this
// object.
struct FakeWall {
  std::shared_ptr<std::atomic<std::uint64_t>> ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::function<std::uint64_t()> fn() const {
    auto p = ms;
    return [p] { return p->load(); };
  }
};

class PurgeTest : public EngineTest {
 protected:
  EventId write_and_flush(const std::string& text) {
    const EventId id = write_note("acme", text);
    engine->rotate_memtable(true);
    return id;
  }
  // first, x (deleted, and purged by the compaction that the flush of `mid`
  // runs two days later), mid, last.
  void purge_middle() {
    options.compaction_wall_clock = wall.fn();
    open();
    first = write_and_flush("first");
    x = write_and_flush("x");
    auto t = engine->soft_delete(x);
    ASSERT_TRUE(t.has_value());
    // The mark is flushed too, so the flushes are first, x, the mark and mid: the fourth one
    // compacts.
    engine->rotate_memtable(true);
    // Twice 86,400,000 ms puts the clock 172,800,000 ms, two days, past the deletion, which is old
    // enough for the compaction to purge x.
    wall.ms->store(t->wall_ms + 2 * 86'400'000ull);
    mid = write_and_flush("mid");
    // Not flushed here, so the chain runs on past the merged table.
    last = write_note("acme", "last");
    ASSERT_EQ(engine->manifest().l1().size(), 1u);
    ASSERT_FALSE(engine->get(x).has_value());  // purged
  }
  FakeWall wall;
  EventId first, x, mid, last;
};

TEST_F(PurgeTest, ThePurgedLinkKeepsTheChainIntactAcrossRestarts) {
  purge_middle();
  EXPECT_TRUE(engine->recall_consistency_check(TenantId("acme")).intact);
  reopen();
  auto report = engine->recall_consistency_check(TenantId("acme"));
  EXPECT_TRUE(report.intact) << report.reason.value_or("");
  // The purged x counts: first, x, mid and last make four, though only three are still stored.
  EXPECT_EQ(report.total, 4u);
}

TEST_F(PurgeTest, AnEditedOrRemovedLiveRecordStillBreaksTheChain) {
  purge_middle();
  // Stands for a live record removed from the tables: the chain check sees
  // every stored copy but `mid`'s.
  auto without_mid = [&](const std::function<void(const CausalRecord&)>& visit) {
    for (const CausalRecord& r : engine->scan("acme", std::nullopt, std::nullopt, 10)) {
      if (r.event_id != mid) visit(r);
    }
  };
  const auto purged = engine->manifest().dir() / std::string(PurgedLinkLog::kFileName);
  const std::vector<PurgedLink> links = parse_purged_links(slurp(purged));
  ASSERT_EQ(links.size(), 1u);
  // The link for x is passed in, so mid is the only gap; a missing record without a link breaks
  // the chain.
  EXPECT_FALSE(verify_tenant_chain(TenantId("acme"), without_mid, std::nullopt, links).intact);
  // An edited live record.
  auto edited = [&](const std::function<void(const CausalRecord&)>& visit) {
    for (const CausalRecord& r : engine->scan("acme", std::nullopt, std::nullopt, 10)) {
      CausalRecord c = r;
      // Only the payload of the copy changes; its chain_hash is the old one, so the check stops at
      // last.
      if (c.event_id == last) c.payload = testing::note("edited");
      visit(c);
    }
  };
  const auto report = verify_tenant_chain(TenantId("acme"), edited, std::nullopt, links);
  EXPECT_FALSE(report.intact);
  EXPECT_EQ(report.broken_at, last.to_string());
  // Without the purged link the chain breaks after the gap: what the file
  // is there for.
  EXPECT_FALSE(verify_tenant_chain(
                   TenantId("acme"),
                   [&](const std::function<void(const CausalRecord&)>& visit) {
                     for (const CausalRecord& r :
                          engine->scan("acme", std::nullopt, std::nullopt, 10))
                       visit(r);
                   },
                   std::nullopt, {})
                   .intact);
}

// ---------------------------------------------------------------------------
// Retention targets

TEST(RetentionTargetTest, AnyAcceptedFormOfTheIdNamesTheRecord) {
  const EventId id = *EventId::parse("0190a000-0000-7000-8000-00000000abcd");
  auto payload = [](std::optional<std::string> target) {
    JsonObject o;
    if (target) o.insert_or_assign("target_event_id", JsonValue(*target));
    return JsonValue(std::move(o));
  };
  // The accepted forms differ in case, braces or the urn:uuid: prefix and name the same 128 bits.
  // The refused ones are malformed text, and a well-formed id that ends in e instead of d and so
  // names another record.
  const struct {
    std::optional<std::string> target;
    bool names_it;
  } cases[] = {
      {"0190a000-0000-7000-8000-00000000abcd", true},
      {"0190A000-0000-7000-8000-00000000ABCD", true},
      {"{0190a000-0000-7000-8000-00000000abcd}", true},
      {"urn:uuid:0190a000-0000-7000-8000-00000000abcd", true},
      {"0190a000000070008000 00000000abcd", false},
      {"0190a000-0000-7000-8000-00000000abce", false},
      {"not an id", false},
      {std::nullopt, true},  // no target: decides for every record it is an effect of
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.value_or("(none)"));
    EXPECT_EQ(retention_payload_targets(payload(c.target), id), c.names_it);
  }
}

}  // namespace
}  // namespace halvane
