// Retention transitions (the lifecycle record, the kind rules and every
// refusal) and skill retention reconciliation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>

#include "retention/retention.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;

class RetentionTest : public EngineTest {
 protected:
  // Writes a typed record for tenant "acme" in Org scope and returns its id. The kind decides
  // which retention states the record may take, and the relationships tie outcomes to the skill
  // they judge. `subject` shows up again in the tags of lifecycle records.
  EventId typed(MemoryKind kind, const std::vector<std::pair<RelationshipKind, EventId>>& rels = {},
                const std::string& subject = "claim") {
    EpistemicEnvelope env;
    env.kind = kind;
    env.source = "test";
    env.subject = subject;
    env.confidence = 0.5;
    for (const auto& [k, target] : rels) env.relationships.push_back({k, target, {}, {}});
    auto id = engine->write_epistemic(TenantId("acme"), MemoryScope::Org, note("typed"), env,
                                      "test", {}, std::nullopt);
    // A non-fatal check, because the fatal gtest macros cannot be used in a function that returns
    // a value. On failure the caller goes on with a default id.
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }

  // Returns the raw result, so refusals can be examined as well as receipts. Inside the fixture a
  // plain `move` means this method, so moving a value must be spelled `std::move`.
  Result<RetentionTransitionReceipt> move(const EventId& target, RetentionState to,
                                          std::vector<EventId> evidence,
                                          std::optional<std::string> key = std::nullopt,
                                          const std::string& tenant = "acme") {
    return transition_retention(*engine, target, TenantId(tenant), to, evidence, "curator",
                                std::move(key));
  }

  // For transitions that must succeed. A refusal is recorded as a test failure and an empty
  // receipt comes back, so checks that follow may fail as well.
  RetentionTransitionReceipt move_ok(const EventId& target, RetentionState to,
                                     std::vector<EventId> evidence) {
    auto r = move(target, to, std::move(evidence));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : RetentionTransitionReceipt{};
  }

  // The envelope of a stored typed record.
  EpistemicEnvelope envelope_of(const EventId& id) {
    // The id must exist, since the lookup is dereferenced unchecked. The envelope has two layers:
    // the outer one fails if it cannot be decoded, the inner one is empty if the record has none.
    auto env = engine->get(id)->epistemic_envelope();
    EXPECT_TRUE(env.has_value() && env->has_value());
    return env && *env ? **env : EpistemicEnvelope{};
  }

  // Asks the engine for the state derived for tenant "acme". The Active fallback is only a
  // placeholder after an error that has already failed the test.
  RetentionState state_of(const EventId& id) {
    auto s = engine->retention_state(id, "acme");
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? *s : RetentionState::Active;
  }

  // Uses the default policy and no idempotency key. The result has three outcomes: an error,
  // success without a receipt when the state stays as it is, and a receipt when a transition was
  // written.
  Result<std::optional<RetentionTransitionReceipt>> reconcile(const EventId& skill) {
    return reconcile_skill_retention(*engine, skill, TenantId("acme"), SaliencePolicy{}, "curator",
                                     std::nullopt);
  }

  // Writes `n` separate outcome records about the target, where Validates counts as a success and
  // Invalidates as a failure. Ids are appended in the order written, which the tests later compare
  // with the order of the receipt's evidence.
  void outcomes(const EventId& target, RelationshipKind kind, int n,
                std::vector<EventId>* ids = nullptr) {
    for (int i = 0; i < n; ++i) {
      const EventId id = typed(MemoryKind::Outcome, {{kind, target}});
      if (ids) ids->push_back(id);
    }
  }
};

// ---------------------------------------------------------------------------
// The lifecycle record

TEST_F(RetentionTest, SuppressionWritesTheLifecycleRecordAndIsUndoneByReactivation) {
  const EventId target = *engine->write_auto(make_record("acme", note("m"), MemoryScope::Org));
  const EventId why = write_note("acme", "why");
  const RetentionTransitionReceipt r = move_ok(target, RetentionState::Suppressed, {why});
  EXPECT_EQ(r.target_event_id, target);
  EXPECT_EQ(r.previous_state, RetentionState::Active);
  EXPECT_EQ(r.new_state, RetentionState::Suppressed);
  EXPECT_EQ(r.evidence, std::vector<EventId>{why});
  // Compared as text, so the names and the order of the receipt's fields are fixed along with
  // their values.
  EXPECT_EQ(r.to_json(), R"({"transition_event_id":")" + r.transition_event_id.to_string() +
                             R"(","target_event_id":")" + target.to_string() +
                             R"(","previous_state":"active","new_state":"suppressed",)"
                             R"("evidence":[")" + why.to_string() + R"("]})");
  EXPECT_EQ(state_of(target), RetentionState::Suppressed);
  EXPECT_EQ(state_of(why), RetentionState::Active);  // evidence keeps its own state

  const CausalRecord rec = *engine->get(r.transition_event_id);
  EXPECT_EQ(rec.tenant_id.value, "acme");
  EXPECT_EQ(rec.scope, MemoryScope::Org);  // the target's scope
  EXPECT_EQ(rec.mem_type, MemoryType::Artifact);
  EXPECT_EQ(rec.actor, "curator");
  // The target comes first, followed by the evidence. These links let the engine find a memory's
  // transitions among its effects.
  EXPECT_EQ(rec.caused_by, (std::vector<EventId>{target, why}));
  // The target has no subject of its own, so one is made from its id. A typed target passes on its
  // own subject instead, as the next test shows.
  const std::string subject = "event:" + target.to_string();
  EXPECT_EQ(rec.tags, (std::vector<std::string>{"epistemic", "kind:contextmap", "subject:" + subject}));
  EXPECT_EQ(rec.importance, 0.5);

  auto env = rec.epistemic_envelope();
  ASSERT_TRUE(env.has_value() && env->has_value());
  const EpistemicEnvelope& e = **env;
  EXPECT_EQ(e.kind, MemoryKind::ContextMap);
  // Each state has its own status and relationship kind: Suppressed gives Invalidated and
  // Invalidates, Active gives Validated and Validates, and Quarantined gives Contested and
  // Contradicts.
  EXPECT_EQ(e.status, EpistemicStatus::Invalidated);
  EXPECT_EQ(e.source, kRetentionLifecycleSource);
  EXPECT_EQ(e.subject, subject);
  EXPECT_EQ(e.confidence, 1.0);
  EXPECT_EQ(e.validity.valid_from, e.observed_at);
  // No end date: the transition holds until a later one replaces it.
  EXPECT_EQ(e.validity.valid_until, std::nullopt);
  EXPECT_LT(e.observed_at, rec.timestamp);  // the write stamps a later reading
  EXPECT_EQ(to_json_string(e.provenance),
            R"({"biological_equivalence_claimed":false,"retrieval_inhibition":true})");
  // One relationship describes the transition itself and always comes first, then one DerivedFrom
  // follows for each evidence entry. Their metadata tells the two roles apart.
  ASSERT_EQ(e.relationships.size(), 2u);
  EXPECT_EQ(e.relationships[0].kind, RelationshipKind::Invalidates);
  EXPECT_EQ(e.relationships[0].target, target);
  EXPECT_EQ(e.relationships[0].asserted_at, e.observed_at);
  EXPECT_EQ(to_json_string(e.relationships[0].metadata), R"({"retention_transition":true})");
  EXPECT_EQ(e.relationships[1].kind, RelationshipKind::DerivedFrom);
  EXPECT_EQ(e.relationships[1].target, why);
  EXPECT_EQ(e.relationships[1].asserted_at, e.observed_at);
  EXPECT_EQ(to_json_string(e.relationships[1].metadata), R"({"role":"retention_evidence"})");

  JsonValue payload = rec.payload;
  // The envelope is stored inside the payload under this key. It is taken out of a copy, so that
  // only the transition's own fields are left to compare.
  payload.as_object()->erase("_orvi_epistemic");
  EXPECT_EQ(to_json_string(payload),
            R"({"evidence":[")" + why.to_string() +
                R"("],"previous_state":"active","privacy_deletion":false,)"
                R"("retention_state":"suppressed","reversible":true,"target_event_id":")" +
                target.to_string() + R"("})");

  // Back to active without evidence.
  const RetentionTransitionReceipt back = move_ok(target, RetentionState::Active, {});
  EXPECT_EQ(back.previous_state, RetentionState::Suppressed);
  EXPECT_TRUE(back.evidence.empty());
  EXPECT_EQ(state_of(target), RetentionState::Active);
  const CausalRecord back_rec = *engine->get(back.transition_event_id);
  // Returning to Active needs no evidence, so the target is the only cause.
  EXPECT_EQ(back_rec.caused_by, std::vector<EventId>{target});
  EXPECT_EQ(envelope_of(back.transition_event_id).status, EpistemicStatus::Validated);
  EXPECT_EQ(envelope_of(back.transition_event_id).relationships[0].kind, RelationshipKind::Validates);
}

// The same evidence list is treated in two ways. The receipt, the payload and the relationships
// keep it exactly as given, repeats included, while `caused_by` holds each id once, with the
// target first.
TEST_F(RetentionTest, RepeatedEvidenceAndTheTargetAsEvidence) {
  const EventId target = typed(MemoryKind::Observation, {}, "sky");
  const EventId why = write_note("acme", "why");
  const RetentionTransitionReceipt r =
      move_ok(target, RetentionState::Suppressed, {why, target, why});
  EXPECT_EQ(r.evidence, (std::vector<EventId>{why, target, why}));
  const CausalRecord rec = *engine->get(r.transition_event_id);
  EXPECT_EQ(rec.caused_by, (std::vector<EventId>{target, why}));
  EXPECT_EQ(rec.tags.back(), "subject:sky");  // the target's own subject
  const std::vector<MemoryRelationship> rels = envelope_of(r.transition_event_id).relationships;
  // One for the transition plus three for the evidence {why, target, why}. Index 2 is therefore
  // the target in its second role, as evidence for its own transition.
  ASSERT_EQ(rels.size(), 4u);
  EXPECT_EQ(rels[2].target, target);
  EXPECT_EQ(rels[2].kind, RelationshipKind::DerivedFrom);
  EXPECT_EQ(to_json_string(*rec.payload.find("evidence")),
            "[\"" + why.to_string() + "\",\"" + target.to_string() + "\",\"" + why.to_string() +
                "\"]");
}

// Skills can be quarantined or retired but not suppressed, directives can take none of the three
// states, and other memories can only be suppressed.
TEST_F(RetentionTest, KindRulesDecideWhichStatesAMemoryMayTake) {
  const char* kSkill = "skills use quarantine/retirement, not generic suppression";
  const char* kDirective = "directive memories cannot be adaptively suppressed";
  const char* kOnlySkills = "only skills can be quarantined or retired";
  struct Case {
    std::optional<MemoryKind> kind;
    RetentionState to;
    const char* refusal;  // nullptr: allowed
  };
  // The expected text also fixes which rule answers first: a directive asked to be quarantined
  // gets the directive message, though the rule that only skills can be quarantined would refuse
  // it too.
  const Case cases[] = {
      {MemoryKind::Skill, RetentionState::Suppressed, kSkill},
      {MemoryKind::Skill, RetentionState::Quarantined, nullptr},
      {MemoryKind::Skill, RetentionState::Retired, nullptr},
      {MemoryKind::Directive, RetentionState::Suppressed, kDirective},
      {MemoryKind::Directive, RetentionState::Quarantined, kDirective},
      {MemoryKind::Directive, RetentionState::Retired, kDirective},
      {MemoryKind::Observation, RetentionState::Suppressed, nullptr},
      {MemoryKind::Observation, RetentionState::Quarantined, kOnlySkills},
      {MemoryKind::ContextMap, RetentionState::Retired, kOnlySkills},
      {std::nullopt, RetentionState::Suppressed, nullptr},
      {std::nullopt, RetentionState::Quarantined, kOnlySkills},
      {std::nullopt, RetentionState::Retired, kOnlySkills},
  };
  const EventId why = write_note("acme", "why");
  for (const Case& c : cases) {
    // An empty kind stands for an ordinary note. The rules treat it like any memory that is
    // neither a skill nor a directive.
    const EventId target = c.kind ? typed(*c.kind) : write_note("acme", "plain");
    auto r = move(target, c.to, {why});
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
      EXPECT_EQ(state_of(target), c.to);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), std::string("Input validation failed: ") + c.refusal);
      // A refused transition must leave no trace, and a lifecycle record would show up among the
      // target's effects.
      EXPECT_TRUE(engine->effects_of_scoped(target, "acme").empty());
    }
  }
}

// The skill goes from Active to Quarantined, Retired, Active and Retired again, and finally back
// to Quarantined. No step has to pass through Active first, and each receipt must name the state
// the previous step entered.
TEST_F(RetentionTest, SkillMovesAmongActiveQuarantinedAndRetired) {
  const EventId skill = typed(MemoryKind::Skill);
  const EventId why = write_note("acme", "why");
  const RetentionState path[] = {RetentionState::Quarantined, RetentionState::Retired,
                                 RetentionState::Active, RetentionState::Retired};
  RetentionState previous = RetentionState::Active;
  for (RetentionState to : path) {
    const RetentionTransitionReceipt r = move_ok(skill, to, {why});
    EXPECT_EQ(r.previous_state, previous);
    EXPECT_EQ(state_of(skill), to);
    // Suppression is tried from every state on the path, since the refusal depends on the kind of
    // memory and not on its current state. It must not disturb the next step, which `previous`
    // checks.
    EXPECT_EQ(move(skill, RetentionState::Suppressed, {why}).error().message(),
              "Input validation failed: skills use quarantine/retirement, not generic suppression");
    previous = to;
  }
  auto q = move_ok(skill, RetentionState::Quarantined, {why});
  EXPECT_EQ(envelope_of(q.transition_event_id).status,
            EpistemicStatus::Contested);
  EXPECT_EQ(envelope_of(q.transition_event_id).relationships[0].kind,
            RelationshipKind::Contradicts);
}

// Every refusal must come before anything is written. A record that belongs to another tenant, was
// deleted or never existed gives the same "not found" message, so a caller learns nothing about
// other tenants' records.
TEST_F(RetentionTest, RefusalsLeaveTheStoreAsItWas) {
  const EventId target = write_note("acme", "m");
  const EventId why = write_note("acme", "why");
  const EventId foreign = write_note("other", "theirs");
  const EventId gone = write_note("acme", "gone");
  ASSERT_TRUE(engine->soft_delete(gone).has_value());
  // A freshly made id that no record uses.
  const EventId missing = EventId::generate_v7();
  struct Case {
    EventId target;
    RetentionState to;
    std::vector<EventId> evidence;
    std::string message;
  };
  // The order inside the evidence lists matters. {why, foreign} shows that a valid first entry
  // does not hide a bad second one, and {missing, gone} shows that the first bad entry is the one
  // named.
  const std::vector<Case> cases = {
      {target, RetentionState::Active, {}, "Input validation failed: retention transition is already current"},
      {target, RetentionState::Suppressed, {}, "Input validation failed: non-active retention transitions require evidence"},
      {target, RetentionState::Suppressed, {why, foreign}, "Event " + foreign.to_string() + " not found"},
      {target, RetentionState::Suppressed, {missing, gone}, "Event " + missing.to_string() + " not found"},
      {target, RetentionState::Suppressed, {gone}, "Event " + gone.to_string() + " not found"},
      {missing, RetentionState::Suppressed, {why}, "Event " + missing.to_string() + " not found"},
      {foreign, RetentionState::Suppressed, {why}, "Event " + foreign.to_string() + " not found"},
      {gone, RetentionState::Suppressed, {why}, "Event " + gone.to_string() + " not found"},
  };
  const std::uint64_t before = engine->total_records();
  for (const Case& c : cases) {
    auto r = move(c.target, c.to, c.evidence);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Counted over the whole store, so a record written under any tenant would be noticed, not just
  // one attached to the target.
  EXPECT_EQ(engine->total_records(), before);
  EXPECT_EQ(state_of(target), RetentionState::Active);

  // A repeated transition is refused by the state check before its key is
  // looked at; once the state has moved on, the stored key refuses.
  ASSERT_TRUE(move(target, RetentionState::Suppressed, {why}, "k1").has_value());
  EXPECT_EQ(move(target, RetentionState::Suppressed, {why}, "k1").error().message(),
            "Input validation failed: retention transition is already current");
  // The key "k1" is stored with the suppression. Using it for a different transition is a conflict
  // rather than a replay of the old receipt, and the target stays suppressed.
  EXPECT_TRUE(move(target, RetentionState::Active, {}, "k1")
                  .error()
                  .is<OrviError::IdempotencyConflict>());
  EXPECT_EQ(state_of(target), RetentionState::Suppressed);
}

// A lifecycle record is an ordinary memory with a state of its own, which starts as Active.
// Suppressing it hides that record but does not take back what it did to its target.
TEST_F(RetentionTest, LifecycleRecordCanItselfBeSuppressed) {
  const EventId target = write_note("acme", "m");
  const EventId why = write_note("acme", "why");
  const EventId lifecycle = move_ok(target, RetentionState::Suppressed, {why}).transition_event_id;
  const RetentionTransitionReceipt r = move_ok(lifecycle, RetentionState::Suppressed, {why});
  EXPECT_EQ(r.previous_state, RetentionState::Active);
  EXPECT_EQ(state_of(lifecycle), RetentionState::Suppressed);
  EXPECT_EQ(state_of(target), RetentionState::Suppressed);
}

TEST_F(RetentionTest, ConcurrentTransitionsFormOneChainOfStates) {
  // Threads toggle one memory between active and suppressed. Each transition
  // derives, checks and writes under the lifecycle lock, so the written
  // records, in state order, chain: each one leaves the state the previous
  // one entered.
  const EventId target = write_note("acme", "m");
  const EventId why = write_note("acme", "why");
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs. The rest is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Even and odd threads start with opposite states and then alternate, so at any moment
        // some ask for the current state and are refused while others may succeed.
        const RetentionState to =
            (i + t) % 2 == 0 ? RetentionState::Suppressed : RetentionState::Active;
        auto r = move(target, to, {why});
        if (r) {
          ++written;
        } else {
          // The only refusal allowed is that the state is already current. Any other message would
          // mean that a transition failed because of the contention itself.
          EXPECT_EQ(r.error().message(),
                    "Input validation failed: retention transition is already current");
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<CausalRecord> lifecycle;
  for (const EventId& id : engine->effects_of_scoped(target, "acme")) {
    CausalRecord r = *engine->get(id);
    // Keeps only the effects that record a transition, recognised by the `retention_state` field
    // in their payload.
    if (r.payload.find("retention_state") != nullptr) lifecycle.push_back(std::move(r));
  }
  // Each accepted transition left exactly one record, so no receipt was given for a write that got
  // lost.
  ASSERT_EQ(lifecycle.size(), static_cast<std::size_t>(written.load()));
  ASSERT_GT(written.load(), 0);
  // The event id breaks ties between equal timestamps, which gives the records one definite order.
  std::sort(lifecycle.begin(), lifecycle.end(), [](const CausalRecord& a, const CausalRecord& b) {
    return std::tie(a.timestamp, a.event_id) < std::tie(b.timestamp, b.event_id);
  });
  std::string state = "active";
  for (const CausalRecord& r : lifecycle) {
    // Had two threads both derived the same state and both written, two neighbouring records would
    // name the same previous state and this would fail. The check after it rules out a transition
    // that changes nothing.
    EXPECT_EQ(*r.payload.find("previous_state")->as_string(), state);
    state = *r.payload.find("retention_state")->as_string();
    EXPECT_NE(*r.payload.find("previous_state")->as_string(), state);
  }
  // The state the engine derives must be the one entered by the last record in this order.
  EXPECT_EQ(retention_state_name(state_of(target)), state);
}

// ---------------------------------------------------------------------------
// Reconciliation

TEST_F(RetentionTest, ReconciliationFollowsTheSkillsOutcomes) {
  const EventId skill = typed(MemoryKind::Skill);
  // A skill without outcomes gives no ground for a change, which is a success without a receipt
  // and not an error.
  auto none = reconcile(skill);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  // Three failures and one success: quarantine (retirement needs five).
  std::vector<EventId> evidence;
  outcomes(skill, RelationshipKind::Invalidates, 3, &evidence);
  outcomes(skill, RelationshipKind::Validates, 1, &evidence);
  // A record of kind Outcome counts only if it validates or invalidates the skill. This one merely
  // derives from it and is left out of `evidence`, so the comparison below would catch it being
  // counted.
  typed(MemoryKind::Outcome, {{RelationshipKind::DerivedFrom, skill}});  // not an outcome
  auto q = reconcile(skill);
  ASSERT_TRUE(q.has_value() && q->has_value()) << (q ? "no receipt" : q.error().message());
  EXPECT_EQ((*q)->new_state, RetentionState::Quarantined);
  EXPECT_EQ((*q)->previous_state, RetentionState::Active);
  // The receipt lists successes as well as failures, in the order they were written.
  EXPECT_EQ((*q)->evidence, evidence);
  EXPECT_EQ(engine->get((*q)->transition_event_id)->actor, "curator");

  // Two more failures (5 of 6): retired; the lifecycle record is not
  // evidence. A second call changes nothing.
  outcomes(skill, RelationshipKind::Invalidates, 2, &evidence);
  auto r = reconcile(skill);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->new_state, RetentionState::Retired);
  EXPECT_EQ((*r)->previous_state, RetentionState::Quarantined);
  // All six outcomes are listed, including the four already used for the quarantine, so every
  // reconciliation judges the whole history and not just what is new.
  EXPECT_EQ((*r)->evidence, evidence);
  // The same outcomes lead to the same state, Retired, which is already current. Reconciling again
  // therefore writes nothing, and repeated calls do not pile up records.
  auto again = reconcile(skill);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());

  // Enough later successes reactivate it: 21 of 26 is above 0.8.
  outcomes(skill, RelationshipKind::Validates, 20);
  // The one earlier success and twenty new ones make 21 against 5 failures, about 0.808. With
  // nineteen the share would be 20 of 25, exactly 0.8 and so not above it.
  auto a = reconcile(skill);
  ASSERT_TRUE(a.has_value() && a->has_value()) << (a ? "no receipt" : a.error().message());
  EXPECT_EQ((*a)->new_state, RetentionState::Active);
  EXPECT_EQ((*a)->previous_state, RetentionState::Retired);
  EXPECT_EQ(state_of(skill), RetentionState::Active);
}

// Counting and listing are separate. A record with two relationships to the skill counts as two
// outcomes, but its id appears once in the evidence.
TEST_F(RetentionTest, ReconciliationListsAnOutcomeRecordOnceAndRefusesNonSkills) {
  const EventId skill = typed(MemoryKind::Skill);
  std::vector<EventId> evidence;
  outcomes(skill, RelationshipKind::Invalidates, 3, &evidence);
  // This single record adds one success and one failure. With the three failures before it that
  // makes five outcomes from four records, just enough for retirement, which needs five.
  evidence.push_back(typed(MemoryKind::Outcome, {{RelationshipKind::Validates, skill},
                                                 {RelationshipKind::Invalidates, skill}}));
  auto r = reconcile(skill);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->new_state, RetentionState::Retired);  // 4 failures among 5 outcomes
  EXPECT_EQ((*r)->evidence, evidence);

  const EventId observation = typed(MemoryKind::Observation);
  SaliencePolicy no_age;
  // Removes the minimum age, so that a brand-new record cannot be passed over for its age and the
  // refusal must come from its kind.
  no_age.min_age_ms_for_suppression = 0;
  auto refused = reconcile_skill_retention(*engine, observation, TenantId("acme"), no_age, "c",
                                           std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Input validation failed: skill retention reconciliation requires a Skill record");
  // An id without a record is reported as not found, ahead of any question about its kind.
  EXPECT_TRUE(reconcile(EventId::generate_v7()).error().is<OrviError::EventNotFound>());
}

}  // namespace
}  // namespace halvane
