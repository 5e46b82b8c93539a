// The engine core: opening, the write path with its limits and errors,
// commit and visibility, reads and scans, the typed write, counters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <unordered_set>

#include "policy/policy.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;

// Success maps to an empty string, so error() is read only when the Result holds no id.
std::string err_text(const Result<EventId>& r) { return r ? "" : r.error().message(); }

class EngineWriteTest : public EngineTest {};

TEST_F(EngineWriteTest, FreshDirectoryOpensEmpty) {
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "wal"));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "sstables"));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "LOCK"));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "hlc.json"));
  // A fresh engine has counted nothing yet. The name is streamed so that a failure says which
  // counter was off.
  for (const auto& [name, value] : engine->stats().report()) EXPECT_EQ(value, 0u) << name;
  EXPECT_EQ(engine->total_records(), 0u);
  EXPECT_EQ(engine->total_memory_bytes(), 0u);
  EXPECT_FALSE(engine->has_policy());
}

TEST_F(EngineWriteTest, SecondOpenIsRefusedNamingThisProcess) {
  // Both engines live in this one process, so the lock has to keep out a second open here too, not
  // only one from another process. That is why the holder named in the error is getpid().
  auto second = StorageEngine::open(testing::test_config(data_dir()));
  ASSERT_FALSE(second.has_value());
  const auto* held = second.error().get_if<OrviError::LockHeldByProcess>();
  ASSERT_NE(held, nullptr) << second.error().message();
  EXPECT_EQ(held->holder_pid, static_cast<std::uint32_t>(::getpid()));
  // The first engine is untouched and the lock goes with it.
  write_note("acme", "still here");
  // The engine has to be destroyed before the directory is opened again, or the second open would
  // meet the same lock.
  engine.reset();
  EXPECT_NE(testing::open_test_engine(data_dir()), nullptr);
}

TEST_F(EngineWriteTest, LimitsAtTheLimitAndOnePast) {
  // The limit is set before open(), so the engine under test starts with it.
  config.max_payload_bytes = 200;
  open();
  // Parents for the parent-count limit.
  std::vector<EventId> parents;
  // 65 parents are one more than the limit: the passing case takes the first 64, the failing one
  // takes them all. They are really stored, because an unknown parent would be refused with a
  // different error.
  for (int i = 0; i < 65; ++i) parents.push_back(write_note("acme", "p" + std::to_string(i)));

  struct Case {
    std::string name;
    std::function<void(CausalRecord&)> at_limit;
    std::function<void(CausalRecord&)> past_limit;
    std::string message;
  };
  // n must be at least 11, since n - 11 is unsigned and would wrap round. For n = 200 the text is
  // 189 characters long, and for 201 it is 190.
  auto payload_of_len = [](std::size_t n) {
    // {"note":"xxx"} is 11 bytes around the text.
    return note(std::string(n - 11, 'x'));
  };
  // Each case changes one field of an otherwise valid record, so only the limit under test can
  // refuse it. The tag-count case repeats one tag 100 times, which shows that the limit counts
  // entries and not distinct tags. The tag-length message quotes only the first 50 bytes of the
  // tag.
  std::vector<Case> cases = {
      {"payload", [&](CausalRecord& r) { r.payload = payload_of_len(200); },
       [&](CausalRecord& r) { r.payload = payload_of_len(201); },
       "Input validation failed: payload size 201 bytes exceeds limit of 200 bytes"},
      {"tag count", [](CausalRecord& r) { r.tags.assign(100, "t"); },
       [](CausalRecord& r) { r.tags.assign(101, "t"); },
       "Input validation failed: tag count 101 exceeds limit of 100"},
      {"tag length", [](CausalRecord& r) { r.tags = {std::string(256, 'a')}; },
       [](CausalRecord& r) { r.tags = {std::string(257, 'a')}; },
       "Input validation failed: tag length 257 exceeds limit of 256 chars: \"" +
           std::string(50, 'a') + "\""},
      {"embedding", [](CausalRecord& r) { r.embedding = std::vector<float>(4096, 0.5f); },
       [](CausalRecord& r) { r.embedding = std::vector<float>(4097, 0.5f); },
       "Input validation failed: embedding dimension 4097 exceeds limit of 4096"},
      {"parents", [&](CausalRecord& r) { r.caused_by.assign(parents.begin(), parents.begin() + 64); },
       [&](CausalRecord& r) { r.caused_by = parents; },
       "Input validation failed: causal parent count 65 exceeds limit of 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CausalRecord ok = make_record("acme", note("x"));
    c.at_limit(ok);
    auto accepted = engine->write_auto(ok);
    EXPECT_TRUE(accepted.has_value()) << err_text(accepted);

    // Taken after the accepted write, so that only the refused one lies between the two reports.
    const auto before = engine->stats().report();
    CausalRecord bad = make_record("acme", note("x"));
    c.past_limit(bad);
    auto refused = engine->write_auto(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<OrviError::InputValidation>());
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_FALSE(engine->get(bad.event_id).has_value());
    // A broken limit counts in none of the write counters.
    const auto after = engine->stats().report();
    // The entries are compared by position, so this relies on report() listing the write counters
    // first. Changing that order changes what is checked here.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(after[i].second, before[i].second);
  }
}

TEST_F(EngineWriteTest, TagMessageCutsAtAWholeCharacter) {
  // 49 ASCII letters then a two-byte letter across the 50-byte cut.
  std::string tag = std::string(49, 'a') + "\xC3\xA9" + std::string(300, 'b');
  CausalRecord r = make_record("acme", note("x"));
  r.tags = {tag};
  auto refused = engine->write_auto(r);
  ASSERT_FALSE(refused.has_value());
  // The length in the message is in bytes: 49 + 2 + 300 = 351. A plain cut at 50 would keep only
  // the first byte of the two-byte letter and leave invalid UTF-8, so the quote stops at 49.
  EXPECT_EQ(refused.error().message(),
            "Input validation failed: tag length 351 exceeds limit of 256 chars: \"" +
                std::string(49, 'a') + "\"");
}

TEST_F(EngineWriteTest, MissingParentRefusesAndParentsOfAnyStateCount) {
  const EventId other_tenant = write_note("other", "theirs");
  const EventId deleted = write_note("acme", "gone");
  ASSERT_TRUE(engine->soft_delete(deleted).has_value());

  CausalRecord ok = make_record("acme", note("child"));
  // write_auto asks only that a parent exists; neither another tenant's record nor a deleted one
  // is refused. The typed write is stricter and turns down both, as
  // RefusalsComeBeforeAnythingIsWritten shows.
  ok.caused_by = {other_tenant, deleted};
  EXPECT_TRUE(engine->write_auto(ok).has_value());

  const EventId missing = EventId::generate_v7();
  CausalRecord bad = make_record("acme", note("orphan"));
  // The parent that exists comes first, so the check has to go on past it, and the error must name
  // the second one.
  bad.caused_by = {other_tenant, missing};
  auto refused = engine->write_auto(bad);
  ASSERT_FALSE(refused.has_value());
  const auto* nf = refused.error().get_if<OrviError::EventNotFound>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->event_id, missing);
  // A missing parent does not count as a rejected write, unlike a policy violation, which raises
  // this same counter in the next test.
  EXPECT_EQ(engine->stats().writes_rejected_other.get(), 0u);
}

TEST_F(EngineWriteTest, PolicyRejectsWhateverTheLabel) {
  // The label is the rule's on_violation value. Even ALLOW ends in a refusal once the rule is
  // violated, so the label does not decide whether the write goes through.
  for (const std::string label : {"ALLOW", "CHALLENGE", "BLOCK"}) {
    SCOPED_TRACE(label);
    auto policy = Policy::from_toml(
        "[[rules]]\nname = \"no-net\"\non_violation = \"" + label +
        "\"\nmessage = \"network is off\"\ntype = \"block_capability\"\ncapability = \"net\"\n"
        "[meta]\nid = \"p\"\nversion = \"1\"\ndescription = \"d\"\n");
    ASSERT_TRUE(policy.has_value()) << policy.error().message;
    engine->policy_evaluator().set_tenant(TenantId("acme"), std::move(*policy));
    // The counter runs on across the three passes, so each pass compares with its own starting
    // value.
    const auto rejected_before = engine->stats().writes_rejected_other.get();
    CausalRecord r = make_record("acme", note("x"));
    r.capabilities = {"net"};
    auto refused = engine->write_auto(r);
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(refused.error().is<OrviError::PolicyViolation>()) << refused.error().message();
    EXPECT_EQ(engine->stats().writes_rejected_other.get(), rejected_before + 1);
    EXPECT_FALSE(engine->get(r.event_id).has_value());
    // Other tenants fall under no policy; an allowed write stores ALLOW.
    CausalRecord fine = make_record("other", note("x"));
    fine.capabilities = {"net"};
    auto id = engine->write_auto(fine);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(engine->get(*id)->decision, DecisionLabel::Allow);
  }
  // Three policies were set for the same tenant, each taking the place of the one before, so one
  // is counted.
  EXPECT_EQ(engine->tenant_policy_count(), 1u);
}

// A reused key is refused naming the record that holds it, wherever that
// record lives: the active or a frozen memtable, a level-0 or level-1 table
// file, before and after a reopen.
TEST_F(EngineWriteTest, IdempotencyConflictNamesTheOriginalWhereverItLives) {
  struct Place {
    const char* name;
    std::function<void()> move;  // after the keyed write
  };
  // The places run in order on one engine, and each starts from what the earlier ones left behind.
  // The case that reopens from the log does so without a drain, unlike the one before it, which
  // flushes first.
  const std::vector<Place> places = {
      {"active memtable", [] {}},
      {"level-0 table file",
       [this] {
         ASSERT_TRUE(engine->drain().has_value());
         ASSERT_FALSE(engine->manifest().l0().empty());
       }},
      {"level-1 table file",
       [this] {
         // The first drain takes the keyed record out of memory together with a filler. The
         // repeats add more table files until a merge leaves one at level 1.
         for (int i = 0; i < 4; ++i) {
           ASSERT_TRUE(engine->write_auto(make_record("acme", note("filler"))));
           ASSERT_TRUE(engine->drain().has_value());
         }
         ASSERT_EQ(engine->manifest().l1().size(), 1u);
       }},
      {"table file after a reopen",
       [this] {
         // Without this drain the record would still be only in the log, which is what the next
         // place tests.
         ASSERT_TRUE(engine->drain().has_value());
         reopen();
       }},
      {"log after a reopen", [this] { reopen(); }},
      // Last: its open transaction keeps every later flush waiting.
      {"frozen memtable",
       [this] {
         // An uncommitted write keeps the rotated memtable from flushing.
         const TxnId open_txn = engine->begin_txn();
         ASSERT_TRUE(engine->write(open_txn, make_record("acme", note("pending"))));
         engine->rotate_memtable(true);
         ASSERT_FALSE(engine->frozen_snapshot().empty());
       }},
  };
  for (std::size_t i = 0; i < places.size(); ++i) {
    SCOPED_TRACE(places[i].name);
    // Each place needs a key of its own, because records from earlier places stay in the engine
    // and would make the first write conflict.
    const std::string key = "key-" + std::to_string(i);
    CausalRecord first = make_record("acme", note("one"));
    first.idempotency_key = key;
    ASSERT_TRUE(engine->write_auto(first).has_value());
    places[i].move();
    // A failed ASSERT inside the lambda returns from the lambda only, so the test has to look for
    // it and stop here.
    if (HasFatalFailure()) return;

    const std::uint64_t rejected = engine->stats().writes_rejected_idempotency.get();
    // The second write comes from another tenant and still conflicts: a key is unique across the
    // whole engine, not per tenant.
    CausalRecord again = make_record("other-tenant", note("two"));
    again.idempotency_key = key;
    auto conflict = engine->write_auto(again);
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error().message(),
              "Idempotency conflict: event with key '" + key +
                  "' already exists (eid: Some(EventId(" + first.event_id.to_string() + ")))");
    EXPECT_EQ(engine->stats().writes_rejected_idempotency.get(), rejected + 1);
    EXPECT_FALSE(engine->get(again.event_id).has_value());
  }
}

TEST_F(EngineWriteTest, ConcurrentWritesWithOneNewKeyStoreOnlyOne) {
  constexpr int kThreads = 8;
  // A single round may miss the moment when two threads both find the key unused, so the race is
  // run 20 times, each with a new key.
  for (int round = 0; round < 20; ++round) {
    const std::string key = "race-" + std::to_string(round);
    std::atomic<int> ok{0}, conflicts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The threads hold key and both counters by reference. They are joined before the round
      // ends, so none of them outlives these locals.
      threads.emplace_back([&] {
        CausalRecord r = make_record("acme", note("x"));
        r.idempotency_key = key;
        auto id = engine->write_auto(r);
        if (id) {
          ++ok;
        } else if (id.error().is<OrviError::IdempotencyConflict>()) {
          ++conflicts;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 1);
    // With one success among 8 threads, 7 must report a conflict. A write failing with any other
    // error raises neither counter, so this sum would fall short.
    EXPECT_EQ(conflicts.load(), kThreads - 1);
  }
}

TEST_F(EngineWriteTest, UncommittedRecordIsReadByGetButNotByScan) {
  const TxnId txn = engine->begin_txn();
  CausalRecord r = make_record("acme", note("pending"));
  auto id = engine->write(txn, r);
  ASSERT_TRUE(id.has_value());
  // Reading by id does not filter on commit. The caller gets the pending record and can tell it by
  // its marker commit time.
  auto got = engine->get(*id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->commit_ts, UNCOMMITTED_COMMIT_TS);
  EXPECT_TRUE(engine->scan("acme", std::nullopt, std::nullopt, 10).empty());
  // The present time is later than the write, yet the record stays hidden: visibility goes by
  // commit time, not by write time.
  EXPECT_FALSE(engine->get_visible_scoped_at(*id, "acme", engine->clock()->now()).has_value());

  ASSERT_TRUE(engine->commit_txn(txn).has_value());
  got = engine->get(*id);
  const HybridTimestamp c = got->commit_ts;
  ASSERT_NE(c, UNCOMMITTED_COMMIT_TS);
  // The commit time is strictly later than the write time, so a reader placed at the moment of
  // writing cannot see the record yet.
  EXPECT_GT(c, got->write_ts);
  EXPECT_EQ(got->timestamp, got->write_ts);
  // Visible exactly from its commit time on.
  const HybridTimestamp before{c.logical ? c.wall_ms : c.wall_ms - 1,
                               static_cast<std::uint16_t>(c.logical ? c.logical - 1 : 0xFFFF)};
  // This is the last instant before the commit. A commit at (1000, 3) gives (1000, 2); one at
  // (1000, 0) has no smaller logical part, so it steps back to (999, 0xFFFF).
  EXPECT_FALSE(engine->get_visible_scoped_at(*id, "acme", before).has_value());
  EXPECT_TRUE(engine->get_visible_scoped_at(*id, "acme", c).has_value());
  // The right time with the wrong tenant still finds nothing.
  EXPECT_FALSE(engine->get_visible_scoped_at(*id, "other", c).has_value());
  EXPECT_EQ(engine->scan("acme", std::nullopt, std::nullopt, 10).size(), 1u);
  // A second commit of the same transaction is refused.
  auto again = engine->commit_txn(txn);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "Internal error: Transaction " + txn.debug_string() + " not found");
}

TEST_F(EngineWriteTest, WriteIntoUnknownTransactionStoresNothing) {
  // The record has its id before it is written, so the lookup at the end can check that the
  // refused write left nothing under it.
  CausalRecord r = make_record("acme", note("x"));
  auto refused = engine->write(TxnId{999}, r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Internal error: Transaction TxnId(999) not found");
  EXPECT_FALSE(engine->get(r.event_id).has_value());
}

TEST_F(EngineWriteTest, StoredRecordCarriesStampsDecisionAndChain) {
  const EventId a = write_note("acme", "first");
  const EventId b = write_note("acme", "second");
  auto ra = engine->get(a), rb = engine->get(b);
  ASSERT_TRUE(ra && rb);
  // The first record of a tenant has nothing before it, so its link is empty. Each later one
  // carries the hash of the record before it, as the next line checks.
  EXPECT_FALSE(ra->prev_chain_hash.has_value());
  EXPECT_EQ(rb->prev_chain_hash, ra->chain_hash);
  // The hash is recomputed from the record as read back, so a field that changed between hashing
  // and storing would show here if the hash covers it.
  EXPECT_EQ(*rb->chain_hash, compute_record_hash(*rb));
  EXPECT_LT(ra->write_ts, rb->write_ts);
  EXPECT_EQ(engine->stats().writes_accepted.get(), 2u);
  EXPECT_EQ(engine->stats().wal_appends.get(), 2u);
  EXPECT_EQ(engine->stats().txns_committed.get(), 2u);
  EXPECT_EQ(engine->wal_partition_count(), 1u);
  EXPECT_TRUE(engine->recall_consistency_check(TenantId("acme")).intact);
}

TEST_F(EngineWriteTest, UnstorableValuesAreRefusedBeforeAnythingIsStored) {
  std::vector<std::pair<std::string, std::function<void(CausalRecord&)>>> cases = {
      {"nan importance", [](CausalRecord& r) { r.importance = std::nan(""); }},
      {"infinite embedding", [](CausalRecord& r) {
         r.embedding = std::vector<float>{1.0f, std::numeric_limits<float>::infinity()};
       }},
      {"nan risk", [](CausalRecord& r) { r.risk_score = std::nan(""); }},
      {"infinite hint", [](CausalRecord& r) { r.importance_hint = HUGE_VAL; }},
      {"deep payload", [](CausalRecord& r) {
         JsonValue v = JsonValue::array();
         // Each pass wraps the value in one more array. Starting from one empty array, 200 passes
         // give 201 levels. The moves keep the growing tree from being copied every time.
         for (int i = 0; i < 200; ++i) {
           JsonArray a;
           a.push_back(std::move(v));
           v = JsonValue(std::move(a));
         }
         r.payload = std::move(v);
       }},
      {"broken envelope", [](CausalRecord& r) {
         // This payload key is where an envelope is kept. A plain string under it cannot be read
         // as one, so the write is refused instead of storing it as ordinary data.
         JsonObject o;
         o.insert_or_assign("_orvi_epistemic", JsonValue("not an envelope"));
         r.payload = JsonValue(std::move(o));
       }},
  };
  for (auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    CausalRecord r = make_record("acme", note("x"));
    change(r);
    auto refused = engine->write_auto(r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<OrviError::InputValidation>()) << refused.error().message();
  }
  // These totals cover all the cases together: no log entry, no record in memory, and no
  // transaction left open by write_auto after a refusal.
  EXPECT_EQ(engine->stats().wal_appends.get(), 0u);
  EXPECT_EQ(engine->total_memory_records(), 0u);
  EXPECT_EQ(engine->txn_manager().open_count(), 0u);
}

TEST_F(EngineWriteTest, EnvelopeThatFailsValidationIsRefused) {
  EpistemicEnvelope env;
  env.source = "src";
  env.subject = "subj";
  env.confidence = 0.5;
  JsonValue payload = JsonValue::object();
  ASSERT_TRUE(env.store_in_payload(payload).has_value());
  CausalRecord good = make_record("acme", payload);
  // This accepted write is the control: the same envelope with only its confidence changed is
  // refused below.
  EXPECT_TRUE(engine->write_auto(good).has_value());

  env.confidence = 1.5;
  JsonValue bad_payload = JsonValue::object();
  // The envelope is put in by hand instead of through store_in_payload, so the refusal tested here
  // is the one made by write_auto.
  bad_payload.as_object()->insert_or_assign("_orvi_epistemic", env.to_json_value());
  auto refused = engine->write_auto(make_record("acme", bad_payload));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<OrviError::InputValidation>());
}

TEST_F(EngineWriteTest, MemoryInUseIsTheStoredRecordsEstimate) {
  // The write hands the memtable the payload length it already rendered; the
  // figure must be the one MemTable::record_size_estimate gives the record.
  JsonValue payload = note("caf\u00e9 \"quoted\" \n");
  // The quotes and the newline in the note need escapes in JSON, so the rendered length differs
  // from that of the raw text. A count taken from the raw text would give a different figure.
  payload.as_object()->insert_or_assign("n", JsonValue(1.5));
  CausalRecord with_vector = make_record("acme", payload);
  with_vector.embedding = std::vector<float>(7, 0.25f);
  const EventId a = *engine->write_auto(with_vector);
  const EventId b = write_note("acme", "plain");
  // The expected figure is worked out from the records as stored, with their stamps and hashes,
  // and not from the ones handed in.
  const std::uint64_t expected = MemTable::record_size_estimate(*engine->get(a)) +
                                 MemTable::record_size_estimate(*engine->get(b));
  EXPECT_EQ(engine->total_memory_bytes(), expected);
}

TEST_F(EngineWriteTest, BudgetRefusalLeavesNothingBehind) {
  config.total_memory_budget_bytes = 4000;
  config.memory_pressure_ratio = 10.0;  // no forced rotation: only the refusal
  open();
  const EventId a = write_note("acme", "small");
  // The text alone is larger than the 4000-byte budget, so this write cannot fit however little
  // memory is in use.
  CausalRecord big = make_record("acme", note(std::string(5000, 'x')));
  auto refused = engine->write_auto(big);
  ASSERT_FALSE(refused.has_value());
  const auto* mb = refused.error().get_if<OrviError::MemoryBudgetExceeded>();
  ASSERT_NE(mb, nullptr);
  EXPECT_EQ(mb->retry_after_ms, 250u);
  // The figure reported equals the memory still in use afterwards, so the refused record was not
  // left in the count.
  EXPECT_EQ(mb->used_bytes, engine->total_memory_bytes());
  EXPECT_EQ(engine->stats().writes_rejected_budget.get(), 1u);
  EXPECT_EQ(engine->txn_manager().open_count(), 0u);
  // The chain goes on from the last stored record.
  const EventId b = write_note("acme", "after");
  EXPECT_EQ(engine->get(b)->prev_chain_hash, engine->get(a)->chain_hash);
  // Reopening reads the state back from disk. A copy of the refused record left in the log would
  // come back to life here.
  reopen();
  EXPECT_FALSE(engine->get(big.event_id).has_value());
  EXPECT_TRUE(engine->get(b).has_value());
  EXPECT_TRUE(engine->recall_consistency_check(TenantId("acme")).intact);
}

TEST_F(EngineWriteTest, FailedCommitLeavesNothingBehind) {
  // T1 begins; T2 writes and commits X, which then reaches a table file; T1
  // writes another copy of X and loses at commit.
  const TxnId t1 = engine->begin_txn();
  const TxnId t2 = engine->begin_txn();
  CausalRecord x = make_record("acme", note("original"));
  ASSERT_TRUE(engine->write(t2, x).has_value());
  ASSERT_TRUE(engine->commit_txn(t2).has_value());
  // The flush moves X out of memory. A second copy of an id held in memory is a conflict for
  // write_auto, as the next test shows; here the write must succeed so that the refusal comes at
  // commit.
  ASSERT_TRUE(engine->drain().has_value());
  // This is the end of the tenant's chain before the rival. The next good write must link to it as
  // if the rival had never been.
  const auto tip_before = engine->get(x.event_id)->chain_hash;

  // The copy keeps X's event id, which is what makes the two collide. The new payload and the
  // extra tag make any trace of it easy to find later.
  CausalRecord rival = x;
  rival.payload = note("rival");
  rival.tags = {"rival-tag"};
  ASSERT_TRUE(engine->write(t1, rival).has_value());
  auto lost = engine->commit_txn(t1);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().is<OrviError::WriteConflict>());
  EXPECT_EQ(engine->txn_manager().open_count(), 0u);
  EXPECT_EQ(engine->stats().txns_aborted.get(), 1u);
  EXPECT_EQ(engine->get(x.event_id)->payload, note("original"));
  EXPECT_FALSE(engine->tag_index().lookup("acme", "rival-tag").has_value());
  // The memtable is not pinned: the next drain flushes everything.
  const EventId after = write_note("acme", "after");
  EXPECT_EQ(engine->get(after)->prev_chain_hash, tip_before);
  ASSERT_TRUE(engine->drain().has_value());
  // A transaction left open would hold its frozen memtable back from flushing, so an empty list
  // shows that the failed commit let go of it.
  EXPECT_TRUE(engine->frozen_snapshot().empty());
  reopen();
  EXPECT_EQ(engine->get(x.event_id)->payload, note("original"));
  EXPECT_TRUE(engine->recall_consistency_check(TenantId("acme")).intact);
}

TEST_F(EngineWriteTest, RewritingAnIdHeldInMemoryIsAConflict) {
  CausalRecord r = make_record("acme", note("one"));
  ASSERT_TRUE(engine->write_auto(r).has_value());
  // The hash is copied before the second attempt, so that the later check compares with the
  // original and not with whatever that attempt may have left.
  const std::optional<ChainHash> first_hash = engine->get(r.event_id)->chain_hash;
  r.payload = note("two");
  auto again = engine->write_auto(r);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<OrviError::WriteConflict>());
  EXPECT_TRUE(engine->get(r.event_id)->commit_ts != UNCOMMITTED_COMMIT_TS);
  EXPECT_EQ(engine->get(r.event_id)->payload, note("one"));
  // A write conflict is not counted among the other rejections.
  EXPECT_EQ(engine->stats().writes_rejected_other.get(), 0u);
  // The refused copy took no place in the chain nor in the log.
  const EventId next = write_note("acme", "next");
  EXPECT_EQ(engine->get(next)->prev_chain_hash, first_hash);
  reopen();
  EXPECT_EQ(engine->get(r.event_id)->payload, note("one"));
  EXPECT_TRUE(engine->recall_consistency_check(TenantId("acme")).intact);
}

TEST_F(EngineWriteTest, EightThreadsLoseNothingAndKeepEveryChain) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10000;
  std::vector<std::vector<EventId>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread appends only to
    // ids[t], and the outer vector already has its full size, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Two tenants shared by four threads each.
        auto id = engine->write_auto(make_record(t % 2 ? "odd" : "even", note("n")));
        // A failed write is left out here and then makes the total fall short of 8 * 10000 =
        // 80000.
        if (id) ids[t].push_back(*id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::size_t total = 0;
  for (const auto& v : ids) total += v.size();
  ASSERT_EQ(total, static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& v : ids)
    for (const EventId& id : v) ASSERT_TRUE(engine->get(id).has_value());
  for (const char* tenant : {"odd", "even"}) {
    auto report = engine->recall_consistency_check(TenantId(tenant));
    EXPECT_TRUE(report.intact) << tenant << " " << report.reason.value_or("");
    // Four threads write to each tenant, so each chain must hold 4 * 10000 = 40000 records. A
    // forked or lost link among them would make the report not intact.
    EXPECT_EQ(report.total, static_cast<std::uint64_t>(kThreads / 2 * kPerThread));
  }
  EXPECT_EQ(engine->stats().writes_accepted.get(), total);
}

// ---------------------------------------------------------------------------
// Reads

class EngineReadTest : public EngineTest {};

TEST_F(EngineReadTest, ScanWithLimitReturnsTheNewestAcrossScopesAndTables) {
  std::vector<EventId> ids;
  for (int i = 0; i < 30; ++i) {
    auto id = engine->write_auto(make_record("acme", note(std::to_string(i)),
                                             i % 2 ? MemoryScope::Workspace : MemoryScope::User));
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
    // The drains leave records 0 to 9 in one table file and 10 to 19 in another, while 20 to 29
    // stay in memory. The scan has to merge all three and both scopes.
    if (i == 9 || i == 19) {
      ASSERT_TRUE(engine->drain().has_value());  // two table files
    }
  }
  auto newest = engine->scan("acme", std::nullopt, std::nullopt, 5);
  ASSERT_EQ(newest.size(), 5u);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(newest[k].event_id, ids[29 - k]);
  // Only older records in the tables: the newest there come first.
  ASSERT_TRUE(engine->drain().has_value());
  // Even numbers went to the User scope, so its newest three are 28, 26 and 24. Only scope and age
  // decide, not which file holds a record.
  auto from_tables = engine->scan("acme", MemoryScope::User, std::nullopt, 3);
  ASSERT_EQ(from_tables.size(), 3u);
  EXPECT_EQ(from_tables[0].event_id, ids[28]);
  EXPECT_EQ(from_tables[2].event_id, ids[24]);
  EXPECT_EQ(engine->scan("acme", std::nullopt, std::nullopt, 100).size(), 30u);
  // A limit of zero means no records; it does not mean unlimited.
  EXPECT_TRUE(engine->scan("acme", std::nullopt, std::nullopt, 0).empty());
  EXPECT_TRUE(engine->scan("nobody", std::nullopt, std::nullopt, 10).empty());
}

TEST_F(EngineReadTest, DeletedTableRecordIsHiddenBeforeAndAfterItsTombstoneIsFlushed) {
  const EventId a = write_note("acme", "a");
  const EventId b = write_note("acme", "b");
  ASSERT_TRUE(engine->drain().has_value());
  const HybridTimestamp written = engine->get(a)->write_ts;
  auto t = engine->soft_delete(a);
  ASSERT_TRUE(t.has_value());
  // In the first pass the record is in a table file and its deletion mark in memory. The drain at
  // the end of that pass flushes the mark, so the second pass needs both from table files.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto got = engine->get(a);
    // get still returns a deleted record, with deleted_at set. The scoped and visible reads and
    // the scan are the ones that hide it.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->deleted_at, *t);
    EXPECT_EQ(got->write_ts, written);  // the mark keeps the record's own write time
    EXPECT_FALSE(engine->get_scoped(a, "acme").has_value());
    EXPECT_FALSE(engine->get_visible_scoped_at(a, "acme", engine->clock()->now()).has_value());
    auto all = engine->scan("acme", std::nullopt, std::nullopt, 10);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].event_id, b);
    ASSERT_TRUE(engine->drain().has_value());
  }
  // This reads the table files directly, so it proves that the mark itself reached disk.
  EXPECT_EQ(engine->sstable_get(a)->deleted_at, *t);
  // Deleting an unknown id is an error, so a mistyped id does not pass as a successful delete.
  auto missing = engine->soft_delete(EventId::generate_v7());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("not found in memory or SSTables for soft delete"),
            std::string::npos);
}

TEST_F(EngineReadTest, TagScanResolvesVisibleCopiesNewestFirst) {
  CausalRecord a = make_record("acme", note("a"));
  a.tags = {"x", "y"};
  CausalRecord b = make_record("acme", note("b"));
  b.tags = {"y"};
  CausalRecord other = make_record("other", note("o"));
  other.tags = {"x"};
  for (auto* r : {&a, &b, &other}) ASSERT_TRUE(engine->write_auto(*r).has_value());
  // Record a matches both tags, and "x" is asked for twice, yet a comes back once. The other
  // tenant's record with "x" stays out.
  auto hits = engine->scan_tags_any("acme", {"x", "y", "x"}, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].event_id, b.event_id);
  EXPECT_EQ(hits[1].event_id, a.event_id);
  // An empty tag list matches nothing, not everything.
  EXPECT_TRUE(engine->scan_tags_any("acme", {}, 10).empty());
  ASSERT_TRUE(engine->soft_delete(a.event_id).has_value());
  EXPECT_EQ(engine->scan_tags_any("acme", {"x"}, 10).size(), 0u);
}

TEST_F(EngineReadTest, CountersAndPolicyDryRun) {
  write_note("acme", "a");
  write_note("acme", "b");
  EXPECT_EQ(engine->total_memory_records(), 2u);
  ASSERT_TRUE(engine->drain().has_value());
  EXPECT_EQ(engine->total_memory_records(), 0u);
  EXPECT_EQ(engine->sstable_count(), 1u);
  EXPECT_EQ(engine->sstable_record_count(), 2u);
  // The flush moved the two records, so the total counts them once and not both in memory and in
  // the table.
  EXPECT_EQ(engine->total_records(), 2u);

  // With no policy set, the check allows the record and lists no policy as applied.
  auto allow = engine->check_policy(make_record("acme", note("x")), PolicyContext{});
  ASSERT_TRUE(allow.has_value());
  EXPECT_EQ(allow->decision, DecisionLabel::Allow);
  EXPECT_TRUE(allow->policies_applied.empty());
  auto policy = Policy::from_toml(
      "[[rules]]\nname = \"sb\"\non_violation = \"SANDBOX\"\nmessage = \"no\"\n"
      "type = \"block_capability\"\ncapability = \"c\"\n"
      "[meta]\nid = \"g\"\nversion = \"1\"\ndescription = \"d\"\n");
  ASSERT_TRUE(policy.has_value());
  engine->policy_evaluator().set_global(std::move(*policy));
  EXPECT_TRUE(engine->has_policy());
  CausalRecord r = make_record("acme", note("x"));
  r.capabilities = {"c"};
  auto sandbox = engine->check_policy(r, PolicyContext{});
  ASSERT_TRUE(sandbox.has_value());
  // The dry run reports a violation as an ordinary result with its label and rule. write_auto
  // turns a violation into an error instead.
  EXPECT_EQ(sandbox->decision, DecisionLabel::Sandbox);
  EXPECT_EQ(sandbox->violated_rule, "sb");
  EXPECT_EQ(engine->total_records(), 2u);
}

// ---------------------------------------------------------------------------
// Typed epistemic write

class EpistemicWriteTest : public EngineTest {
 protected:
  // The envelope is valid as built, so each test can spoil one field and know what caused the
  // refusal.
  EpistemicEnvelope envelope(MemoryKind kind, std::string subject) {
    EpistemicEnvelope e;
    e.kind = kind;
    e.source = "test:v1";
    e.subject = std::move(subject);
    e.confidence = 0.8;
    return e;
  }
};

TEST_F(EpistemicWriteTest, BuildsTagsTypeAndParents) {
  const EventId parent = write_note("acme", "p");
  const EventId target = write_note("acme", "t");
  EpistemicEnvelope env = envelope(MemoryKind::ContextMap, "topic");
  // The target is named only in this relationship, while the parent below is also passed as an
  // argument.
  env.relationships.push_back(MemoryRelationship{RelationshipKind::Supersedes, target, {}, {}});
  env.relationships.push_back(MemoryRelationship{RelationshipKind::DerivedFrom, parent, {}, {}});
  JsonValue payload = note("body");
  // A value already under the envelope key must not survive: the write puts the real envelope in
  // its place.
  payload.as_object()->insert_or_assign("_orvi_epistemic", JsonValue("replaced"));
  auto id = engine->write_epistemic(TenantId("acme"), MemoryScope::User, payload, env, "agent",
                                    {parent}, std::nullopt);
  ASSERT_TRUE(id.has_value()) << err_text(id);
  auto r = engine->get(*id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->tags, (std::vector<std::string>{"epistemic", "kind:contextmap", "subject:topic"}));
  EXPECT_EQ(r->mem_type, MemoryType::Artifact);
  // Passed parents come first, then related records not yet listed. The parent appears in both
  // places but is stored once, and the target becomes a parent through its relationship alone.
  EXPECT_EQ(r->caused_by, (std::vector<EventId>{parent, target}));
  EXPECT_EQ(r->actor, "agent");
  auto stored = r->epistemic_envelope();
  // There are two layers to check: the outer one says the envelope could be read, the inner one
  // that there was an envelope at all.
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->subject, "topic");
  EXPECT_NE(r->commit_ts, UNCOMMITTED_COMMIT_TS);
  // The link also has to reach the causal graph, so that the new record can be found from its
  // target.
  EXPECT_EQ(engine->dag().effects_of(target), (std::vector<EventId>{*id}));
}

TEST_F(EpistemicWriteTest, RefusalsComeBeforeAnythingIsWritten) {
  const EventId foreign = write_note("other", "o");
  const EventId deleted = write_note("acme", "d");
  ASSERT_TRUE(engine->soft_delete(deleted).has_value());
  // The setup writes have already added to the log, so this is the mark the refusals must not
  // move.
  const auto appends = engine->stats().wal_appends.get();

  EpistemicEnvelope bad = envelope(MemoryKind::Plan, "s");
  // This call has two faults, a bad confidence and an unknown parent. The validation error that
  // comes back shows that the envelope is checked before the parents.
  bad.confidence = 1.5;
  auto r1 = engine->write_epistemic(TenantId("acme"), MemoryScope::User, note("x"), bad, "a",
                                    {EventId::generate_v7()}, std::nullopt);
  ASSERT_FALSE(r1.has_value());
  EXPECT_TRUE(r1.error().is<OrviError::InputValidation>());

  for (const EventId& p : {foreign, deleted}) {
    auto r = engine->write_epistemic(TenantId("acme"), MemoryScope::User, note("x"),
                                     envelope(MemoryKind::Plan, "s"), "a", {p}, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<OrviError::EventNotFound>());
  }
  auto r3 = engine->write_epistemic(TenantId("acme"), MemoryScope::User, JsonValue("text"),
                                    envelope(MemoryKind::Plan, "s"), "a", {}, std::nullopt);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().message(),
            "Input validation failed: epistemic payload must be a JSON object");
  // A 249-byte subject makes a 257-byte tag.
  auto r4 = engine->write_epistemic(TenantId("acme"), MemoryScope::User, note("x"),
                                    envelope(MemoryKind::Plan, std::string(249, 's')), "a", {},
                                    std::nullopt);
  ASSERT_FALSE(r4.has_value());
  EXPECT_NE(r4.error().message().find("tag length 257"), std::string::npos);
  EXPECT_EQ(engine->stats().wal_appends.get(), appends);
  // The "subject:" prefix takes 8 bytes, so 248 more make a tag of 256, exactly at the limit, and
  // the write is accepted.
  auto r5 = engine->write_epistemic(TenantId("acme"), MemoryScope::User, note("x"),
                                    envelope(MemoryKind::Plan, std::string(248, 's')), "a", {},
                                    std::nullopt);
  EXPECT_TRUE(r5.has_value());
}

// ---------------------------------------------------------------------------
// Embedding on write

TEST_F(EngineWriteTest, PayloadTextIsEmbeddedFromTheFirstUsableField) {
  auto rec = [](std::initializer_list<std::pair<const char*, JsonValue>> kv) {
    JsonObject o;
    for (const auto& [k, v] : kv) o.insert_or_assign(k, v);
    return make_record("acme", JsonValue(std::move(o)));
  };
  // The summary holds only spaces and must be passed over, or the usable text in content would
  // never be embedded.
  CausalRecord blank = rec({{"summary", JsonValue("   ")}, {"content", JsonValue("abc")}});
  engine->maybe_embed(blank);
  ASSERT_TRUE(blank.embedding.has_value());
  EXPECT_EQ(blank.embedding->size(), 384u);
  CausalRecord not_object = make_record("acme", JsonValue("text"));
  engine->maybe_embed(not_object);
  EXPECT_FALSE(not_object.embedding.has_value());
  CausalRecord own = rec({{"text", JsonValue("t")}});
  // A record that brings its own vector keeps it: the size stays 1 and does not become 384.
  own.embedding = std::vector<float>{1.0f};
  engine->maybe_embed(own);
  EXPECT_EQ(own.embedding->size(), 1u);

  // A written record with text carries its vector into the vector index.
  auto id = engine->write_auto(rec({{"text", JsonValue("hello")}}));
  ASSERT_TRUE(id.has_value());
  // The query needs the same width as the stored vectors. The test asks only whether the record is
  // in the index, not how well it matches.
  std::vector<float> q(384, 0.0f);
  auto hits = engine->vector_index()->search_in_range("acme", q, 10, std::nullopt, 0.0f);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].event_id, *id);
}

TEST(EngineConfigTest, EmbeddingOffStoresNoVectors) {
  // Declared before the engine, so it is destroyed after it, and the directory outlives the engine
  // that uses it.
  testing::TempDir dir;
  OrviConfig cfg = testing::test_config(dir.path() / "d");
  cfg.auto_embed = false;
  auto engine = testing::open_test_engine(dir.path() / "d", {}, cfg);
  ASSERT_NE(engine, nullptr);
  // With embedding off there is nothing to cache, so the cache is given no room.
  EXPECT_EQ(engine->embedding_cache()->capacity(), 0u);
  JsonObject o;
  o.insert_or_assign("text", JsonValue("hello"));
  auto id = engine->write_auto(make_record("acme", JsonValue(std::move(o))));
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(engine->get(*id)->embedding.has_value());
}

}  // namespace
}  // namespace halvane
