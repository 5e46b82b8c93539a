// MemTable: ordering, visibility, idempotency, freezing and the flush seal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/record.h"
#include "engine/memtable.h"

namespace halvane {
namespace {

// Follows an in-memory record table through its life: inserts and point updates, scans as of a
// given time, freezing, the copy taken for a flush, and the release of its entries. Freezing ends
// inserts but still lets marks through; a successful flush copy then seals the table, and marks
// are refused until it is unsealed. Most tests build records with fixed times, with or without a
// commit time, to control key order and visibility. The last ones race threads against inserts,
// freezing and the flush copy, where work must be either kept or visibly refused.
constexpr std::uint64_t kCap = 1 << 20;

// Overwrites the generated time with a fixed one, so a test decides the key order itself. The
// commit time is left alone, which means the record starts out uncommitted and scans skip it until
// a commit time is set.
CausalRecord rec(const std::string& tenant, MemoryScope scope, std::uint64_t wall,
                 std::uint16_t logical = 0) {
  CausalRecord r = CausalRecord::make_new(TenantId(tenant), scope, MemoryType::Session,
                                          JsonValue(JsonObject{{"text", "hello"}}));
  r.timestamp = {wall, logical};
  r.write_ts = r.timestamp;
  return r;
}

// Takes the record by value and returns the changed copy, so the caller's own record stays
// uncommitted.
CausalRecord committed(CausalRecord r, HybridTimestamp at) {
  r.commit_ts = at;
  return r;
}

// Keeps the order of the records, so comparisons check scan order as well as content.
std::vector<EventId> ids(const std::vector<CausalRecord>& rs) {
  std::vector<EventId> out;
  for (const auto& r : rs) out.push_back(r.event_id);
  return out;
}

// Serves as commit, deletion and read time. It lies after the {1, 0} commit time used for many
// records, so a scan as of this time sees them.
const HybridTimestamp kNow{1'000'000, 0};

TEST(MemTable, InsertGetAndIdempotencyKeys) {
  MemTable mt(kCap);
  CausalRecord a = rec("acme", MemoryScope::User, 100);
  a.idempotency_key = "k1";
  ASSERT_TRUE(mt.insert(a));
  EXPECT_EQ(mt.lookup_idempotency_key("k1"), a.event_id);
  auto got = mt.get(a.event_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a);
  EXPECT_EQ(got->commit_ts, UNCOMMITTED_COMMIT_TS);  // get shows uncommitted records

  CausalRecord b = rec("acme", MemoryScope::User, 101);
  b.idempotency_key = "k1";
  // A key that is already taken refuses the whole record: its id cannot be found afterwards and
  // the entry count stays at 1. The error names the record that holds the key.
  auto conflict = mt.insert(b);
  ASSERT_FALSE(conflict);
  const auto* ic = conflict.error().get_if<OrviError::IdempotencyConflict>();
  ASSERT_NE(ic, nullptr);
  EXPECT_EQ(ic->key, "k1");
  EXPECT_EQ(ic->existing_eid, a.event_id);
  EXPECT_FALSE(mt.get(b.event_id));
  EXPECT_EQ(mt.entry_count(), 1u);

  // The same record goes in once its key differs, which shows that the refused attempt left
  // nothing behind.
  b.idempotency_key = "k2";
  ASSERT_TRUE(mt.insert(b));
  EXPECT_EQ(mt.lookup_idempotency_key("k2"), b.event_id);
  EXPECT_FALSE(mt.lookup_idempotency_key("k3"));
}

TEST(MemTable, SizeEstimateCountsPayloadAndEmbedding) {
  MemTable mt(kCap);
  CausalRecord r = CausalRecord::make_new(TenantId("t"), MemoryScope::User, MemoryType::Session,
                                          JsonValue(JsonObject{{"a", 1}}));  // {"a":1}
  // The estimate is the length of the payload's JSON text, 7 bytes for {"a":1}, plus a fixed 256.
  // An embedding adds 4 bytes per float, so 384 floats add 1536.
  EXPECT_EQ(MemTable::record_size_estimate(r), 7u + 256u);
  r.embedding = std::vector<float>(384, 0.5f);
  EXPECT_EQ(MemTable::record_size_estimate(r), 7u + 256u + 384u * 4u);
  ASSERT_TRUE(mt.insert(r));
  EXPECT_EQ(mt.size_bytes(), 7u + 256u + 1536u);

  // Re-inserting under the same key adds again; marks add nothing.
  ASSERT_TRUE(mt.insert(r));
  // The size is a running total of what was inserted, not a sum over the entries present: one
  // entry now accounts for 2 * 1799 = 3598 bytes.
  EXPECT_EQ(mt.size_bytes(), 2u * (7u + 256u + 1536u));
  EXPECT_EQ(mt.entry_count(), 1u);
  mt.mark_deleted(r.event_id, kNow);
  EXPECT_EQ(mt.size_bytes(), 2u * (7u + 256u + 1536u));
  // A longer embedding grows the estimate by the difference.
  EXPECT_EQ(mt.set_embedding(r.event_id, std::vector<float>(400, 1.0f)), MarkResult::Applied);
  EXPECT_EQ(mt.size_bytes(), 2u * (7u + 256u + 1536u) + 16u * 4u);

  // The capacity equals the estimate of the single record inserted below, 7 + 256, to test the
  // exact limit.
  MemTable small(263);
  EXPECT_FALSE(small.is_full());
  CausalRecord s = CausalRecord::make_new(TenantId("t"), MemoryScope::User, MemoryType::Session,
                                          JsonValue(JsonObject{{"a", 1}}));
  ASSERT_TRUE(small.insert(s));
  EXPECT_TRUE(small.is_full());  // 263 >= 263
}

TEST(MemTable, FrozenRefusesInsertsButAcceptsMarks) {
  MemTable mt(kCap);
  CausalRecord a = rec("acme", MemoryScope::User, 100);
  a.idempotency_key = "known";
  ASSERT_TRUE(mt.insert(a));
  // Remembered so the end of the test can show that three refused inserts added nothing to the
  // size.
  const auto size = mt.size_bytes();
  mt.freeze();
  EXPECT_TRUE(mt.is_frozen());

  auto frozen = mt.insert(rec("acme", MemoryScope::User, 200));
  ASSERT_FALSE(frozen);
  EXPECT_TRUE(is_memtable_frozen_error(frozen.error()));
  EXPECT_EQ(frozen.error().message(), "Internal error: MemTable is frozen");

  // The key is looked up before the frozen state is reported: a repeated write learns which record
  // already exists instead of only hearing that the table is closed.
  CausalRecord dup = rec("acme", MemoryScope::User, 300);
  dup.idempotency_key = "known";
  auto known = mt.insert(dup);
  ASSERT_FALSE(known);
  EXPECT_TRUE(known.error().is<OrviError::IdempotencyConflict>());

  CausalRecord fresh = rec("acme", MemoryScope::User, 400);
  // A refused insert must not leave its new key registered, or a later lookup would return the id
  // of a record that was not stored.
  fresh.idempotency_key = "fresh";
  EXPECT_FALSE(mt.insert(fresh));
  EXPECT_FALSE(mt.lookup_idempotency_key("fresh"));
  EXPECT_EQ(mt.entry_count(), 1u);
  EXPECT_EQ(mt.size_bytes(), size);

  // Commit times must still be accepted after freezing, because a table can be rotated while a
  // transaction is open, and a flush copy waits for its records to be committed.
  EXPECT_EQ(mt.set_commit_ts(a.event_id, kNow), MarkResult::Applied);
  EXPECT_EQ(mt.mark_superseded(a.event_id, fresh.event_id), MarkResult::Applied);
  EXPECT_EQ(mt.get(a.event_id)->superseded_by, fresh.event_id);
}

TEST(MemTable, PointUpdates) {
  MemTable mt(kCap);
  CausalRecord a = rec("acme", MemoryScope::User, 100);
  ASSERT_TRUE(mt.insert(a));
  const EventId unknown = EventId::generate_v7();
  EXPECT_EQ(mt.set_commit_ts(unknown, kNow), MarkResult::NotFound);
  EXPECT_EQ(mt.mark_deleted(unknown, kNow), MarkResult::NotFound);
  EXPECT_EQ(mt.mark_superseded(unknown, a.event_id), MarkResult::NotFound);
  EXPECT_EQ(mt.set_embedding(unknown, {1.0f}), MarkResult::NotFound);
  EXPECT_EQ(mt.update_importance(unknown, 0.9, 3), MarkResult::NotFound);
  // The embedding offered for the unknown id must not be added to the size either.
  EXPECT_EQ(mt.size_bytes(), MemTable::record_size_estimate(a));

  EXPECT_EQ(mt.set_commit_ts(a.event_id, {5, 1}), MarkResult::Applied);
  EXPECT_EQ(mt.mark_deleted(a.event_id, {6, 2}), MarkResult::Applied);
  EXPECT_EQ(mt.set_embedding(a.event_id, {1.0f, 2.0f}), MarkResult::Applied);
  EXPECT_EQ(mt.update_importance(a.event_id, 0.9, 3), MarkResult::Applied);
  // One read after four updates shows that they touch separate fields and none undoes another.
  auto got = *mt.get(a.event_id);
  EXPECT_EQ(got.commit_ts, (HybridTimestamp{5, 1}));
  EXPECT_EQ(got.deleted_at, (HybridTimestamp{6, 2}));
  EXPECT_EQ(got.embedding, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(got.importance, 0.9);
  EXPECT_EQ(got.access_count, 3u);
}

TEST(MemTable, ADeletionTimeNeverMovesLater) {
  MemTable mt(kCap);
  CausalRecord a = rec("acme", MemoryScope::User, 100);
  ASSERT_TRUE(mt.insert(a));
  // Here only_live selects the conditional call, and after is the deletion time that must be
  // stored once the step is done.
  struct Step {
    bool only_live;
    HybridTimestamp at;
    MarkResult result;
    HybridTimestamp after;
  };
  // The steps run in order on one record, so each starts from the time the previous one left. The
  // result tells whether the call counts as applied, not whether the time moved: the last step
  // reports Unchanged because the record was already deleted, yet its earlier time replaces {6,
  // 1}.
  const Step steps[] = {
      {true, {6, 2}, MarkResult::Applied, {6, 2}},    // the first deletion
      {false, {7, 0}, MarkResult::Applied, {6, 2}},   // again, later: kept
      {true, {8, 0}, MarkResult::Unchanged, {6, 2}},  // conditional, later: kept
      // An earlier deletion logged beside it (two calls racing) stands, as
      // the log's replay would have it.
      {false, {6, 1}, MarkResult::Applied, {6, 1}},
      {true, {5, 0}, MarkResult::Unchanged, {5, 0}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.to_packed());
    // The unconditional call hands back the deletion time that stands, which can be earlier than
    // the one passed in: the second step passes {7, 0} and gets {6, 2}.
    HybridTimestamp kept{};
    const MarkResult r = s.only_live ? mt.mark_deleted_if_live(a.event_id, s.at)
                                     : mt.mark_deleted(a.event_id, s.at, &kept);
    EXPECT_EQ(r, s.result);
    if (!s.only_live) {
      EXPECT_EQ(kept, s.after);
    }
    EXPECT_EQ(mt.get(a.event_id)->deleted_at, s.after);
  }
}

TEST(MemTable, SameIdUnderTwoTimestampsKeepsBothEntries) {
  MemTable mt(kCap);
  CausalRecord a = committed(rec("acme", MemoryScope::User, 100), {1, 0});
  // The event time is part of the key, so the same id at 100 and at 200 makes two entries. Lookup
  // by id answers with the one at 200, while a scan returns both.
  CausalRecord later = a;
  later.timestamp = {200, 0};
  ASSERT_TRUE(mt.insert(a));
  ASSERT_TRUE(mt.insert(later));
  EXPECT_EQ(mt.entry_count(), 2u);
  EXPECT_EQ(mt.get(a.event_id)->timestamp, (HybridTimestamp{200, 0}));
  EXPECT_EQ(mt.scan("acme", std::nullopt, std::nullopt, kNow, 10).size(), 2u);
}

TEST(MemTable, ScanVisibilityAndOrder) {
  MemTable mt(kCap);
  const HybridTimestamp as_of{1000, 5};
  // Inserted out of order; key order is scope, then event time.
  CausalRecord ws_old = committed(rec("acme", MemoryScope::Workspace, 10), {1, 0});
  CausalRecord user_new = committed(rec("acme", MemoryScope::User, 900), {1, 0});
  CausalRecord user_old = committed(rec("acme", MemoryScope::User, 20), {1, 0});
  // Together with the next record this tests the edge of visibility: a commit at exactly the read
  // time is seen, one a single step later is not.
  CausalRecord at_as_of = committed(rec("acme", MemoryScope::User, 30), as_of);
  CausalRecord after_as_of = committed(rec("acme", MemoryScope::User, 40), as_of.next());
  CausalRecord uncommitted = rec("acme", MemoryScope::User, 50);
  // Deletion has the same edge: deleted at exactly the read time hides the record, while a
  // deletion one step later leaves it visible.
  CausalRecord deleted_at = committed(rec("acme", MemoryScope::User, 60), {1, 0});
  deleted_at.deleted_at = as_of;
  CausalRecord deleted_later = committed(rec("acme", MemoryScope::User, 70), {1, 0});
  deleted_later.deleted_at = as_of.next();
  // These tenant names extend or shorten "acme", so a scan that compared only a prefix would let
  // their records in.
  CausalRecord other_tenant = committed(rec("acme2", MemoryScope::User, 80), {1, 0});
  CausalRecord prefix_tenant = committed(rec("acm", MemoryScope::User, 80), {1, 0});
  for (const auto& r : {ws_old, user_new, user_old, at_as_of, after_as_of, uncommitted,
                        deleted_at, deleted_later, other_tenant, prefix_tenant}) {
    ASSERT_TRUE(mt.insert(r));
  }

  // User records come first by time, 20, 30, 70 and 900. The workspace record comes last although
  // its time of 10 is the oldest, because scope ranks before time in the key.
  EXPECT_EQ(ids(mt.scan("acme", std::nullopt, std::nullopt, as_of, 100)),
            (std::vector<EventId>{user_old.event_id, at_as_of.event_id, deleted_later.event_id,
                                  user_new.event_id, ws_old.event_id}));
  // The limit keeps the first matches in key order: user records first.
  EXPECT_EQ(ids(mt.scan("acme", std::nullopt, std::nullopt, as_of, 2)),
            (std::vector<EventId>{user_old.event_id, at_as_of.event_id}));
  EXPECT_TRUE(mt.scan("acme", std::nullopt, std::nullopt, as_of, 0).empty());
  EXPECT_EQ(ids(mt.scan("acme", MemoryScope::Workspace, std::nullopt, as_of, 100)),
            std::vector<EventId>{ws_old.event_id});
  EXPECT_TRUE(mt.scan("acme", MemoryScope::Org, std::nullopt, as_of, 100).empty());
  EXPECT_TRUE(mt.scan("nobody", std::nullopt, std::nullopt, as_of, 100).empty());
  // A window equal to a record's event time at both ends returns it.
  ScanWindow exact{{30, 0}, {30, 0}};
  // Both ends of the window are inclusive, and the result must be the same with and without a
  // scope given.
  EXPECT_EQ(ids(mt.scan("acme", std::nullopt, exact, as_of, 100)),
            std::vector<EventId>{at_as_of.event_id});
  EXPECT_EQ(ids(mt.scan("acme", MemoryScope::User, exact, as_of, 100)),
            std::vector<EventId>{at_as_of.event_id});
  // An uncommitted record inside the window is still never returned.
  ScanWindow around_uncommitted{{45, 0}, {55, 0}};
  EXPECT_TRUE(mt.scan("acme", std::nullopt, around_uncommitted, as_of, 100).empty());
  // Window across scopes: workspace record at 10 and user records at 20, 30.
  ScanWindow early{{0, 0}, {35, 0}};
  // The window has to be applied within each scope. Stopping at the first key past 35, a user
  // record, would miss the workspace record at 10 that comes later in key order.
  EXPECT_EQ(ids(mt.scan("acme", std::nullopt, early, as_of, 100)),
            (std::vector<EventId>{user_old.event_id, at_as_of.event_id, ws_old.event_id}));

  MemTable empty(kCap);
  EXPECT_TRUE(empty.scan("acme", std::nullopt, std::nullopt, as_of, 10).empty());
}

TEST(MemTable, ScanNewestTakesLatestAcrossScopes) {
  MemTable mt(kCap);
  const HybridTimestamp as_of{1000, 0};
  // The two newest entries, at 800 and 900, are invisible at the read time. They must not use up
  // places in the limit of 3, which goes to 700, 500 and 300.
  std::vector<CausalRecord> rs{
      committed(rec("t", MemoryScope::User, 10), {1, 0}),
      committed(rec("t", MemoryScope::User, 500), {1, 0}),
      committed(rec("t", MemoryScope::Org, 300), {1, 0}),
      committed(rec("t", MemoryScope::Workspace, 700), {1, 0}),
      committed(rec("t", MemoryScope::Workspace, 800), {2000, 0}),  // not yet visible
      rec("t", MemoryScope::User, 900),                               // uncommitted
  };
  for (const auto& r : rs) ASSERT_TRUE(mt.insert(r));
  EXPECT_EQ(ids(mt.scan_newest("t", std::nullopt, std::nullopt, as_of, 3)),
            (std::vector<EventId>{rs[3].event_id, rs[1].event_id, rs[2].event_id}));
  EXPECT_EQ(ids(mt.scan_newest("t", MemoryScope::User, std::nullopt, as_of, 5)),
            (std::vector<EventId>{rs[1].event_id, rs[0].event_id}));
  ScanWindow w{{10, 0}, {499, 0}};
  // The window leaves out 500 by one step and keeps 10, which sits on its lower end. The limit of
  // 5 is more than what matches, so two records come back.
  EXPECT_EQ(ids(mt.scan_newest("t", std::nullopt, w, as_of, 5)),
            (std::vector<EventId>{rs[2].event_id, rs[0].event_id}));
  EXPECT_TRUE(mt.scan_newest("t", std::nullopt, std::nullopt, as_of, 0).empty());
}

TEST(MemTable, FlushCopySealsAgainstLateMarks) {
  MemTable mt(kCap);
  CausalRecord a = rec("acme", MemoryScope::User, 100);
  CausalRecord b = rec("acme", MemoryScope::Org, 50);
  ASSERT_TRUE(mt.insert(a));
  ASSERT_TRUE(mt.insert(b));
  mt.freeze();
  ASSERT_EQ(mt.set_commit_ts(b.event_id, kNow), MarkResult::Applied);

  // One uncommitted record: no copy, no seal.
  FlushCopy blocked = mt.take_flush_copy();
  // The first record still has no commit time. The refusal leaves the table unsealed, so that
  // commit can still be applied and the copy tried again.
  EXPECT_FALSE(blocked.all_committed);
  EXPECT_TRUE(blocked.records.empty());
  EXPECT_FALSE(mt.is_sealed());

  ASSERT_EQ(mt.set_commit_ts(a.event_id, kNow), MarkResult::Applied);
  FlushCopy copy = mt.take_flush_copy();
  ASSERT_TRUE(copy.all_committed);
  // The copy is in key order, so the user record comes before the org record even though its event
  // time is later.
  EXPECT_EQ(ids(copy.records), (std::vector<EventId>{a.event_id, b.event_id}));
  EXPECT_TRUE(mt.is_sealed());

  // A mark after the copy is refused rather than silently lost.
  EXPECT_EQ(mt.mark_deleted(a.event_id, kNow), MarkResult::Sealed);
  EXPECT_EQ(mt.mark_superseded(a.event_id, b.event_id), MarkResult::Sealed);
  // An unknown id is NotFound even in a sealed table, so a caller can tell a missing record from a
  // mark that came too late.
  EXPECT_EQ(mt.mark_deleted(EventId::generate_v7(), kNow), MarkResult::NotFound);
  EXPECT_FALSE(mt.get(a.event_id)->deleted_at);
  EXPECT_TRUE(mt.get(a.event_id));  // reads still see the record

  // A failed flush unseals; marks apply again and the next copy holds them.
  mt.unseal();
  EXPECT_EQ(mt.mark_deleted(a.event_id, kNow), MarkResult::Applied);
  FlushCopy retry = mt.take_flush_copy();
  ASSERT_TRUE(retry.all_committed);
  // Index 0 is the user record, first in key order. It carries the deletion that was refused
  // before the unseal and applied after it.
  EXPECT_EQ(retry.records[0].deleted_at, kNow);

  MemTable empty(kCap);
  empty.freeze();
  FlushCopy none = empty.take_flush_copy();
  // With no records there is nothing uncommitted, so an empty table gives a successful copy with
  // no content.
  EXPECT_TRUE(none.all_committed);
  EXPECT_TRUE(none.records.empty());
}

TEST(MemTable, RemoveUncommittedUndoesAFailedWrite) {
  MemTable mt(kCap);
  CausalRecord a = rec("acme", MemoryScope::User, 100);
  a.idempotency_key = "key";
  CausalRecord kept = committed(rec("acme", MemoryScope::User, 101), {1, 0});
  ASSERT_TRUE(mt.insert(a));
  ASSERT_TRUE(mt.insert(kept));
  mt.freeze();  // rotated while the transaction was open

  // False means nothing was removed, either because the record is committed or because the id is
  // unknown.
  EXPECT_FALSE(mt.remove_uncommitted(kept.event_id));  // committed records stay
  EXPECT_FALSE(mt.remove_uncommitted(EventId::generate_v7()));
  EXPECT_TRUE(mt.remove_uncommitted(a.event_id));
  EXPECT_FALSE(mt.get(a.event_id));
  // The key has to go with its record, otherwise a retry of the failed write would run into a
  // conflict with a record that no longer exists.
  EXPECT_FALSE(mt.lookup_idempotency_key("key"));
  EXPECT_EQ(mt.entry_count(), 1u);
  // Nothing uncommitted is left, so the memtable can be flushed.
  FlushCopy copy = mt.take_flush_copy();
  EXPECT_TRUE(copy.all_committed);
  EXPECT_EQ(ids(copy.records), std::vector<EventId>{kept.event_id});

  // The key can be used again by a later write.
  MemTable active(kCap);
  CausalRecord c = rec("acme", MemoryScope::User, 200);
  c.idempotency_key = "key";
  ASSERT_TRUE(active.insert(c));
  // Uses a second table that is not frozen, since a frozen one would refuse the insert that proves
  // the key is free again.
  ASSERT_TRUE(active.remove_uncommitted(c.event_id));
  CausalRecord d = rec("acme", MemoryScope::User, 201);
  d.idempotency_key = "key";
  EXPECT_TRUE(active.insert(d));
}

TEST(MemTable, ContainsFindsEveryStoredIdWhateverItsBytes) {
  // contains() skips the table for ids newer than any stored in their shard:
  // ids that differ in their first, eighth or last byte, stored newest
  // first, must all be found, and the ones next to them must not.
  auto id_of = [](std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
    // Bytes not listed keep the value of a default id, so a case differs from its neighbours only
    // where it says so.
    EventId id;
    for (auto [at, b] : bytes) id.bytes[static_cast<std::size_t>(at)] = b;
    return id;
  };
  struct Case {
    const char* name;
    EventId id;
    bool stored;
  };
  // Values such as 0x80 have the top bit set: a comparison on signed bytes would rank them below
  // 0x7F and could skip ids that are stored. The absent ids sit close to stored ones, for example
  // 0x81 beside 0x80 in byte 7.
  const std::vector<Case> cases = {
      {"all ones", id_of({{0, 0xFF}, {7, 0xFF}, {15, 0xFF}}), true},
      {"high first byte", id_of({{0, 0x80}}), true},
      {"high eighth byte", id_of({{7, 0x80}}), true},
      {"only the last byte", id_of({{15, 0x01}}), true},
      {"nil", EventId::nil(), true},
      {"newer in its last byte", id_of({{0, 0xFF}, {7, 0xFF}, {15, 0xFF}, {14, 0x01}}), false},
      {"older first byte", id_of({{0, 0x7F}, {15, 0x02}}), false},
      {"newer eighth byte", id_of({{7, 0x81}}), false},
      {"newer than all", id_of({{0, 0xFF}, {1, 0xFF}, {7, 0xFF}}), false},
      {"a fresh id", EventId::generate_v7(), false},
  };
  // With and without the id index sized ahead (a memtable that follows
  // one of that many records), which must find the same ids.
  for (auto [frozen, expected_records] : {std::pair<bool, std::size_t>{false, 0}, {true, 0},
                                          {false, 1000}, {true, 64 * 40}}) {
    SCOPED_TRACE(::testing::Message() << "expected records " << expected_records);
    // The expected count is only a sizing hint; lookups must answer the same with 0, 1000 or 2560.
    MemTable mt(kCap, expected_records);
    std::uint64_t wall = 100;
    for (const Case& c : cases) {
      if (!c.stored) continue;
      CausalRecord r = rec("acme", MemoryScope::User, wall++);
      r.event_id = c.id;
      ASSERT_TRUE(mt.insert(r)) << c.name;
    }
    // Many more ids, so that most shards hold some.
    std::vector<EventId> more;
    for (int i = 0; i < 500; ++i) {
      CausalRecord r = rec("acme", MemoryScope::User, wall++);
      more.push_back(r.event_id);
      ASSERT_TRUE(mt.insert(r));
    }
    // Freezing has to wait until the inserts are done, since a frozen table refuses them. Lookups
    // must give the same answers in both states.
    if (frozen) mt.freeze();
    for (const Case& c : cases) {
      EXPECT_EQ(mt.contains(c.id), c.stored) << c.name << (frozen ? " (frozen)" : "");
    }
    for (const EventId& id : more) EXPECT_TRUE(mt.contains(id)) << id.to_string();
    // A removed id is gone, whatever the shard's newest id was.
    ASSERT_TRUE(mt.remove_uncommitted(more.back()));
    // Skipping by newest id cannot be relied on here, because the removed id may still lie within
    // its shard's range. The lookup itself has to report it missing.
    EXPECT_FALSE(mt.contains(more.back()));
    EXPECT_TRUE(mt.contains(more.front()));
  }
}

TEST(MemTable, ReleaseRecordsFreesAtMostTheSliceAndReportsTheEnd) {
  // 3 tenants x 40 records, every other one with an idempotency key: 180
  // entries to free, records first.
  constexpr std::size_t kRecords = 120, kKeys = 60;
  // The slices cover one entry at a time, sizes that do not or do not evenly divide 180, the exact
  // total, and more than the total.
  for (std::size_t slice : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{180},
                            std::size_t{1000}}) {
    MemTable mt(kCap);
    std::vector<EventId> stored;
    for (std::size_t i = 0; i < kRecords; ++i) {
      CausalRecord r = committed(rec("t" + std::to_string(i % 3), MemoryScope::User, 100 + i),
                                 {1, 0});
      // Even positions get a key, which makes 60 keys beside the 120 records.
      if (i % 2 == 0) r.idempotency_key = "key " + std::to_string(i);
      stored.push_back(r.event_id);
      ASSERT_TRUE(mt.insert(r));
    }
    mt.freeze();
    std::size_t freed = 0, calls = 0;
    bool done = false;
    // The cap on calls ends the test if the end is not reported; the smallest slice needs 180.
    while (!done && calls < 1000) {
      done = mt.release_records(slice);
      ++calls;
      freed = std::min(kRecords + kKeys, freed + slice);
      // Only records lower the entry count, and they are freed before the keys. With a slice of 7,
      // the 18th call reaches 126 freed entries: 120 records and 6 keys, so the count is already 0
      // while keys remain.
      EXPECT_EQ(mt.entry_count(), kRecords - std::min(kRecords, freed)) << "slice " << slice;
      EXPECT_FALSE(mt.contains(stored.front()));
    }
    EXPECT_TRUE(done);
    // This is the total divided by the slice, rounded up: 180 by 7 gives 26 calls and 180 by 180
    // gives 1. The call that frees the last entry must itself report the end, without an extra
    // empty call.
    EXPECT_EQ(calls, (kRecords + kKeys + slice - 1) / slice) << "slice " << slice;
    EXPECT_FALSE(mt.lookup_idempotency_key("key 0"));
    EXPECT_TRUE(mt.release_records(slice));  // nothing left
  }
}

TEST(MemTable, ConcurrentInsertsOfOneNewKeyStoreExactlyOne) {
  // Repeats with a fresh table, because a single round may not make the threads overlap.
  for (int round = 0; round < 50; ++round) {
    MemTable mt(kCap);
    std::atomic<int> ok{0}, conflicts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // The loop variable is captured by value, since it changes while the threads run.
      threads.emplace_back([&, t] {
        CausalRecord r = rec("acme", MemoryScope::User, 100 + t);
        r.idempotency_key = "same";
        auto res = mt.insert(r);
        if (res) {
          ++ok;
        } else if (res.error().is<OrviError::IdempotencyConflict>()) {
          ++conflicts;
        }
      });
    }
    for (auto& th : threads) th.join();
    // Checking the key and claiming it must be one step. If two threads could both find it free,
    // two inserts would succeed. One success and three conflicts account for all four threads, so
    // no other error can hide.
    ASSERT_EQ(ok.load(), 1) << "round " << round;
    ASSERT_EQ(conflicts.load(), 3);
    ASSERT_EQ(mt.entry_count(), 1u);
  }
}

TEST(MemTable, NoInsertLandsAfterFreeze) {
  MemTable mt(kCap);
  std::atomic<int> stored{0};
  std::atomic<bool> go{true};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; go.load(); ++i) {
        // Threads reuse the same event times, but each record has a new id, so no insert replaces
        // another and the entry count can be compared with the successes.
        auto res = mt.insert(rec("acme", MemoryScope::User, 1 + static_cast<std::uint64_t>(i)));
        if (res) {
          ++stored;
        } else {
          ASSERT_TRUE(is_memtable_frozen_error(res.error()));
          return;
        }
      }
    });
  }
  while (stored.load() < 200) std::this_thread::yield();
  // Freezes only after 200 inserts have succeeded, so the writers are known to be running when the
  // state changes.
  mt.freeze();
  go = false;
  // The joins must come before the comparison: a writer may have stored its record but not yet
  // raised the counter.
  for (auto& th : writers) th.join();
  EXPECT_EQ(mt.entry_count(), static_cast<std::size_t>(stored.load()));
}

// Marks racing with a flush copy: every mark that reports Applied is in the
// copy, every other one reports Sealed; none vanishes.
TEST(MemTable, MarksRacingAFlushAreNeverLost) {
  for (int round = 0; round < 20; ++round) {
    MemTable mt(kCap);
    std::vector<EventId> all;
    for (int i = 0; i < 400; ++i) {
      // The records are committed from the start, so the copy can succeed on its first try while
      // marks are still arriving.
      CausalRecord r = committed(rec("acme", MemoryScope::User, 1 + i), {1, 0});
      all.push_back(r.event_id);
      ASSERT_TRUE(mt.insert(r));
    }
    mt.freeze();
    // Written only by the marker thread and read only after the join, so it needs no lock.
    std::map<EventId, MarkResult> results;
    std::thread marker([&] {
      for (const EventId& id : all) results[id] = mt.mark_deleted(id, kNow);
    });
    FlushCopy copy = mt.take_flush_copy();
    marker.join();
    ASSERT_TRUE(copy.all_committed);
    for (const CausalRecord& r : copy.records) {
      const MarkResult m = results.at(r.event_id);
      ASSERT_NE(m, MarkResult::NotFound);
      // Checks both directions: a mark reported as Applied must be in the copy, and a refused one
      // must not appear there. How many fall on either side depends on timing and may differ
      // between rounds.
      EXPECT_EQ(r.deleted_at.has_value(), m == MarkResult::Applied);
    }
  }
}

}  // namespace
}  // namespace halvane
