// Causal graph and its dag.snap file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "causal/dag.h"
#include "causal/snapshot.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

// Test ids differ in their last byte alone, so they sort by n: id(4) comes before id(9).
EventId id(std::uint8_t n) {
  EventId e;
  e.bytes[15] = n;
  return e;
}

HybridTimestamp ts(std::uint64_t wall, std::uint16_t logical = 0) { return {wall, logical}; }

using test::TempDir;

// A file that cannot be opened yields an empty vector, not an error.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Reduces a walk to the nodes it reached, in order, for tests where the source node and depth of a
// link do not matter.
std::vector<EventId> tos(const std::vector<CausalLink>& links) {
  std::vector<EventId> out;
  for (const auto& l : links) out.push_back(l.to);
  return out;
}

// ---------------------------------------------------------------------------
// Graph
// ---------------------------------------------------------------------------

TEST(CausalDag, ParentsNeedNotBeRegistered) {
  // Naming a parent is enough to make its effects and walks through it work, but it counts as a
  // node only once it is registered itself.
  CausalDag dag;
  dag.register_event(id(3), {id(1), id(2)}, ts(100));
  EXPECT_EQ(dag.effects_of(id(1)), std::vector<EventId>{id(3)});
  EXPECT_TRUE(dag.causes_of(id(1)).empty());
  EXPECT_EQ(dag.causes_of(id(3)), (std::vector<EventId>{id(1), id(2)}));
  EXPECT_FALSE(dag.contains(id(1)));
  EXPECT_TRUE(dag.contains(id(3)));
  EXPECT_EQ(dag.node_count(), 1u);
  // A link starts at the node the walk came from, so in a backward walk the second id is the
  // cause. The third value is the depth, 1 for direct parents.
  auto back = dag.trace(id(3), TraceDirection::Backward, 5);
  EXPECT_EQ(back, (std::vector<CausalLink>{{id(3), id(1), 1}, {id(3), id(2), 1}}));
  // Unknown ids answer empty lists.
  EXPECT_TRUE(dag.effects_of(id(9)).empty());
  EXPECT_TRUE(dag.trace(id(9), TraceDirection::Forward, 5).empty());
}

// Pins down what repeated registration does to each side: effects are appended, causes are
// replaced, and the latest timestamp wins.
TEST(CausalDag, RegistrationAppendsAndReplaces) {
  CausalDag dag;
  dag.register_event(id(2), {id(1)}, ts(10));
  dag.register_event(id(2), {id(1)}, ts(11));
  // The same link registered twice is listed twice under the parent, while the walk below reports
  // the child once.
  EXPECT_EQ(dag.effects_of(id(1)), (std::vector<EventId>{id(2), id(2)}));
  EXPECT_EQ(dag.trace(id(1), TraceDirection::Forward, 3),
            (std::vector<CausalLink>{{id(1), id(2), 1}}));
  EXPECT_EQ(dag.timestamp_of(id(2)), ts(11));

  // New parents replace the causes but the old parent keeps its effects.
  dag.register_event(id(2), {id(5)}, ts(12));
  EXPECT_EQ(dag.causes_of(id(2)), std::vector<EventId>{id(5)});
  // Still the two entries from the first registrations, although id(2) no longer names id(1) as a
  // cause.
  EXPECT_EQ(dag.effects_of(id(1)).size(), 2u);
  // An empty parent list leaves the causes alone.
  dag.register_event(id(2), {}, ts(13));
  EXPECT_EQ(dag.causes_of(id(2)), std::vector<EventId>{id(5)});
}

TEST(CausalDag, WalksAreBreadthFirstBoundedAndTerminate) {
  CausalDag dag;
  // 1 -> 2 -> 4 and 1 -> 3 -> 5 -> 1 (a cycle back to the start).
  dag.register_event(id(1), {id(5)}, ts(1));
  dag.register_event(id(2), {id(1)}, ts(2));
  dag.register_event(id(3), {id(1)}, ts(3));
  dag.register_event(id(4), {id(2)}, ts(4));
  dag.register_event(id(5), {id(3)}, ts(5));

  // All of depth 1 comes before depth 2, and within a depth the order is that of registration. The
  // link from 5 back to 1 is left out because the start counts as already visited; without that
  // the walk would not end.
  auto all = dag.trace(id(1), TraceDirection::Forward, 100);
  EXPECT_EQ(all, (std::vector<CausalLink>{
                     {id(1), id(2), 1}, {id(1), id(3), 1}, {id(2), id(4), 2}, {id(3), id(5), 2}}));
  EXPECT_EQ(tos(dag.trace(id(1), TraceDirection::Forward, 1)),
            (std::vector<EventId>{id(2), id(3)}));
  // Depth 0 allows no step at all.
  EXPECT_TRUE(dag.trace(id(1), TraceDirection::Forward, 0).empty());

  // The smallest cycle: after 1 -> 2, the way back reaches the start and is dropped.
  CausalDag two;
  two.register_event(id(2), {id(1)}, ts(1));
  two.register_event(id(1), {id(2)}, ts(2));
  EXPECT_EQ(two.trace(id(1), TraceDirection::Forward, 10),
            (std::vector<CausalLink>{{id(1), id(2), 1}}));
  // A self-link never yields the start.
  CausalDag self;
  self.register_event(id(1), {id(1)}, ts(1));
  EXPECT_TRUE(self.trace(id(1), TraceDirection::Forward, 10).empty());
}

// The bounds compare wall time first and then the logical counter, so at wall time 200 the counter
// 5 is inside and 6 is outside.
TEST(CausalDag, WindowIsInclusiveAndCutsWholeBranches) {
  CausalDag dag;
  dag.register_event(id(2), {id(1)}, ts(100));       // at `from`
  dag.register_event(id(3), {id(1)}, ts(200, 5));    // at `to`
  dag.register_event(id(4), {id(1)}, ts(99));        // one ms early
  dag.register_event(id(5), {id(4)}, ts(150));       // only reachable through 4
  dag.register_event(id(6), {id(1)}, ts(200, 6));    // one tick late
  dag.register_event(id(7), {id(8)}, ts(150));       // 8 is a parent only
  TraceWindow w{ts(100), ts(200, 5)};
  // Node 5 has a time inside the window but is absent: the walk does not continue through 4, which
  // lies outside.
  EXPECT_EQ(tos(dag.trace(id(1), TraceDirection::Forward, 5, w)),
            (std::vector<EventId>{id(2), id(3)}));
  // Node 8 was never registered and so has no time to test; the window lets it through.
  EXPECT_EQ(tos(dag.trace(id(7), TraceDirection::Backward, 5, w)),
            std::vector<EventId>{id(8)});
}

TEST(CausalDag, MemoryEstimate) {
  CausalDag dag;
  EXPECT_EQ(dag.current_bytes(), 0u);
  EXPECT_EQ(dag.name(), "causal_dag");
  // Asked of a graph that is still empty, where there is nothing to release.
  EXPECT_EQ(dag.evict(1000), 0u);
  dag.register_event(id(3), {id(1), id(2)}, ts(1));
  // One registration with two parents must come to exactly 200 + 192 = 392 bytes. The parents are
  // not registered themselves.
  EXPECT_EQ(dag.current_bytes(), 200u + 48u * 4u);
}

// All threads append to the effects of the same root, the point of greatest contention. A lost
// update would show as a count below 8 * 2000 = 16000.
TEST(CausalDag, ConcurrentRegistrationLosesNothing) {
  CausalDag dag;
  constexpr int kThreads = 8, kPerThread = 2000;
  const EventId root = id(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // Fresh ids keep the registrations distinct; a repeated id would lower node_count and look
        // like a loss.
        dag.register_event(EventId::generate_v7(), {root}, ts(1));
      }
    });
  }
  // The counts are read after all threads have finished, so they are final.
  for (auto& th : threads) th.join();
  EXPECT_EQ(dag.node_count(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(dag.effects_of(root).size(), std::size_t{kThreads * kPerThread});
  // The walk reports a node once, so 16000 links also means 16000 different children.
  EXPECT_EQ(dag.trace(root, TraceDirection::Forward, 1).size(),
            std::size_t{kThreads * kPerThread});
}

// 9 is registered before 4, so the expected order can only come from sorting by id. The two lists
// in a node are its effects, then its causes.
TEST(CausalDag, SnapshotListsRegisteredNodesSorted) {
  CausalDag dag;
  dag.register_event(id(9), {id(1)}, ts(7, 3));
  dag.register_event(id(4), {id(9)}, ts(8));
  auto nodes = dag.snapshot();
  ASSERT_EQ(nodes.size(), 2u);  // id(1) is only a parent
  EXPECT_EQ(nodes[0], (DagNodeSnapshot{id(4), 8, 0, {}, {id(9)}}));
  EXPECT_EQ(nodes[1], (DagNodeSnapshot{id(9), 7, 3, {id(4)}, {id(1)}}));
}

// Bulk registration (opening) equals registering the nodes one by one, on
// any number of threads: repeated ids, shared parents, empty cause lists.
TEST(CausalDag, BulkRegistrationEqualsOneByOne) {
  std::vector<DagNodeSnapshot> nodes;
  for (int i = 0; i < 200; ++i) {
    DagNodeSnapshot n;
    // i from 150 to 199 repeats the ids 0 to 49, so these nodes exercise replacement of causes and
    // timestamps.
    n.event_id = id(static_cast<std::uint8_t>(i % 150));  // some ids twice
    n.wall_ms = 1000 + i;
    n.logical = static_cast<std::uint16_t>(i % 3);
    // At i = 2 the cause of id(2) is id(14). At i = 152 the same id comes with an empty list,
    // which must leave that cause in place while the timestamp moves on.
    if (i % 4 != 0) n.causes = {id(static_cast<std::uint8_t>((i * 7) % 150))};
    // Gives id(3) effects from all over the input. At i = 20 it is the sole cause, since 20 is
    // also a multiple of 4.
    if (i % 5 == 0) n.causes.push_back(id(3));  // a parent shared by many
    nodes.push_back(std::move(n));
  }
  CausalDag one_by_one;
  for (const DagNodeSnapshot& n : nodes) {
    one_by_one.register_event(n.event_id, n.causes, HybridTimestamp{n.wall_ms, n.logical});
  }
  // Three threads cannot share 200 nodes equally, which covers uneven portions.
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    CausalDag bulk;
    bulk.register_events(nodes, threads);
    EXPECT_EQ(bulk.node_count(), one_by_one.node_count());
    for (int i = 0; i < 150; ++i) {
      const EventId e = id(static_cast<std::uint8_t>(i));
      EXPECT_EQ(bulk.causes_of(e), one_by_one.causes_of(e));
      // Vectors compare in order, so the bulk path must also keep effects in input order, however
      // the work was divided among threads.
      EXPECT_EQ(bulk.effects_of(e), one_by_one.effects_of(e));
      EXPECT_EQ(bulk.timestamp_of(e), one_by_one.timestamp_of(e));
    }
  }
}

TEST(CausalDag, ParseTraceDirection) {
  EXPECT_EQ(parse_trace_direction("forward"), TraceDirection::Forward);
  EXPECT_EQ(parse_trace_direction("backward"), TraceDirection::Backward);
  // Matching is case-sensitive, and an unknown word gives no direction rather than a default.
  EXPECT_EQ(parse_trace_direction("Forward"), std::nullopt);
}

// ---------------------------------------------------------------------------
// dag.snap
// ---------------------------------------------------------------------------

TEST(DagSnapshot, ByteLayout) {
  // The header is 24 bytes: 8 of magic, 4 of version, 8 for the number passed in, 4 for the node
  // count, with integers little-endian. The mixed digits of the argument make a wrong byte order
  // visible. The expected string needs its explicit length because it contains zero bytes.
  auto empty = serialize_dag({}, 0x0102030405060708ull);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::string("ORVICDAG\x01\x00\x00\x00\x08\x07\x06\x05\x04\x03\x02\x01"
                                "\x00\x00\x00\x00",
                                24));

  EventId a = EventId::parse("0190a3c2-0000-7000-8000-00000000000a").value();
  std::vector<DagNodeSnapshot> one{{a, 0x1122, 0x0304, {id(1)}, {id(2)}}};
  auto bytes = serialize_dag(one, 5);
  ASSERT_TRUE(bytes);
  // Header, then 34 fixed bytes for the node (id 16, wall time 8, logical 2, two list counts of 4
  // each), then 16 for each of the two listed ids.
  ASSERT_EQ(bytes->size(), 24u + 34u + 32u);
  const std::string node = bytes->substr(24);
  EXPECT_EQ(node.substr(0, 16), std::string(reinterpret_cast<const char*>(a.bytes.data()), 16));
  EXPECT_EQ(static_cast<unsigned char>(node[0]), 0x01);  // text order of the UUID
  EXPECT_EQ(node.substr(16, 8), std::string("\x22\x11\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(node.substr(24, 2), std::string("\x04\x03", 2));
  EXPECT_EQ(node.substr(26, 4), std::string("\x01\x00\x00\x00", 4));
  // The effects begin at 16 + 8 + 2 + 4 = 30, so the last byte of the first id is at 45. The
  // causes count follows at 46, its one id at 50, ending at 65.
  EXPECT_EQ(static_cast<unsigned char>(node[45]), 1);  // effect id(1), last byte
  EXPECT_EQ(node.substr(46, 4), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(static_cast<unsigned char>(node[65]), 2);  // cause id(2), last byte

  std::vector<DagNodeSnapshot> bare{{id(1), 1, 0, {}, {}}};
  // Empty lists still store their counts, so a node never takes less than 34 bytes.
  EXPECT_EQ(serialize_dag(bare, 0)->size(), 24u + 34u);
}

TEST(DagSnapshot, SaveLoadRoundTrip) {
  TempDir dir;
  CausalDag dag;
  dag.register_event(id(2), {id(1)}, ts(10, 1));
  dag.register_event(id(3), {id(2), id(1)}, ts(11));
  dag.register_event(id(4), {}, ts(12));
  const auto nodes = dag.snapshot();
  // The "nested" directory does not exist yet, so saving has to create it.
  const fs::path target = dir.path() / "nested" / "dag.snap";
  ASSERT_TRUE(save_dag(target, nodes, 7));
  ASSERT_TRUE(save_dag(target, nodes, 8));  // a second save replaces the first
  EXPECT_TRUE(fs::exists(target));
  // The temporary file next to the target must be gone after a successful save.
  EXPECT_FALSE(fs::exists(dir.path() / "nested" / "dag.tmp"));
  auto loaded = load_dag(target);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, nodes);

  // Rebuilding from the causes lists gives the same graph.
  CausalDag again;
  // The stored effects are not used here; registering the causes builds them anew, and the
  // comparison below shows that they agree.
  for (const auto& n : *loaded) again.register_event(n.event_id, n.causes, {n.wall_ms, n.logical});
  EXPECT_EQ(again.snapshot(), nodes);
}

TEST(DagSnapshot, DamagedFilesAreRefusedWhole) {
  CausalDag dag;
  dag.register_event(id(2), {id(1)}, ts(10));
  dag.register_event(id(3), {id(2)}, ts(11));
  // The good file has 140 bytes: a 24-byte header, node 2 with one effect and one cause (66), and
  // node 3 with one cause (50). The offsets patched below rely on node 2 coming first.
  const std::string good_s = serialize_dag(dag.snapshot(), 1).value();
  const std::vector<std::uint8_t> good(good_s.begin(), good_s.end());

  // Edits a fresh copy, so that one case cannot affect the next.
  auto with = [&](auto edit) {
    std::vector<std::uint8_t> b = good;
    edit(b);
    return b;
  };
  auto put_u32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  using Kind = DagSnapError::Kind;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Kind kind;
    std::string message;
  };
  std::vector<std::uint8_t> hundred(100, 0);
  std::copy(good.begin(), good.begin() + 20, hundred.begin());
  // A valid header up to the count, which then claims four billion nodes in a 100-byte buffer. The
  // reader must run into the end of the data, not reserve room for the claimed number.
  put_u32(hundred, 20, 4'000'000'000u);
  const std::vector<Case> cases{
      {"empty", {}, Kind::UnexpectedEof, "failed to fill whole buffer"},
      {"seven bytes", {good.begin(), good.begin() + 7}, Kind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"zero magic", std::vector<std::uint8_t>(30, 0), Kind::InvalidData,
       "invalid DAG magic: expected ORVICDAG, got [0, 0, 0, 0, 0, 0, 0, 0]"},
      {"short version", {good.begin(), good.begin() + 10}, Kind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"version 2", with([&](auto& b) { put_u32(b, 8, 2); }), Kind::InvalidData,
       "unsupported DAG version: 2"},
      {"short header", {good.begin(), good.begin() + 23}, Kind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"one byte short", {good.begin(), good.end() - 1}, Kind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"huge node count", hundred, Kind::UnexpectedEof, "failed to fill whole buffer"},
      {"huge effects count", with([&](auto& b) { put_u32(b, 24 + 26, 0xFFFFFFFFu); }),
       Kind::UnexpectedEof, "failed to fill whole buffer"},
      {"huge causes count",
       with([&](auto& b) { put_u32(b, 24 + 30 + 16, 0x7FFFFFFFu); }), Kind::UnexpectedEof,
       "failed to fill whole buffer"},
  };
  // Kind and text are both compared exactly. Data that stops early is UnexpectedEof, while a
  // complete field with a wrong value is InvalidData.
  for (const Case& c : cases) {
    auto r = decode_dag(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }

  // Every cut of the file is refused; flipped bytes never crash the reader.
  for (std::size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(decode_dag(std::span(good.data(), len))) << "length " << len;
  }
  // A fixed seed gives the same 2000 inputs on each run, so a crash can be repeated.
  std::uint32_t seed = 12345;
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::uint8_t> b = good;
    seed = seed * 1664525u + 1013904223u;
    // Flips a single bit: the seed's remainder picks the byte and three higher bits of the seed
    // pick the bit. The result is not checked, because a flip inside an id or a timestamp still
    // decodes.
    b[seed % b.size()] ^= static_cast<std::uint8_t>(1u << ((seed >> 8) % 8));
    (void)decode_dag(b);
  }

  // Bytes after the last node are ignored.
  std::vector<std::uint8_t> longer = good;
  longer.insert(longer.end(), {1, 2, 3});
  auto ok = decode_dag(longer);
  ASSERT_TRUE(ok);
  // The node count decides where reading ends, so the three extra bytes add no node.
  EXPECT_EQ(ok->size(), 2u);

  // Through the file: truncated file refused, missing file is an OS error.
  TempDir dir;
  write_bytes(dir.path() / "dag.snap", {good.begin(), good.end() - 1});
  EXPECT_FALSE(load_dag(dir.path() / "dag.snap"));
  auto missing = load_dag(dir.path() / "nothing.snap");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Io);
  // The OS error number is kept, so a caller can tell an absent file from a damaged one.
  EXPECT_EQ(missing.error().os_errno, ENOENT);
}

TEST(DagSnapshot, SaveFailuresLeaveThePreviousFile) {
  TempDir dir;
  // The root directory as target is refused with a message of its own.
  auto no_parent = save_dag("/", {}, 0);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message, "path has no parent");

  const fs::path target = dir.path() / "dag.snap";
  ASSERT_TRUE(save_dag(target, {}, 0));
  // The first save holds no nodes and the second would hold one, so a target that was overwritten
  // would differ from these bytes.
  const auto before = read_bytes(target);
  // The temporary file cannot be created: a directory stands in its place.
  fs::create_directory(dir.path() / "dag.tmp");
  std::vector<DagNodeSnapshot> nodes{{id(1), 1, 0, {}, {}}};
  // The new contents go to dag.tmp first. When that file cannot be opened, the save fails before
  // the target is touched.
  auto failed = save_dag(target, nodes, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DagSnapError::Kind::Io);
  EXPECT_EQ(read_bytes(target), before);
}

}  // namespace
}  // namespace halvane
