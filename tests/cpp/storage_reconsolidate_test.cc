// Controlled reconsolidation: the order of its checks, nothing written on a
// refusal, and the correction as the claim's new current head.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skills/reconsolidate.h"
#include "support/engine_fixture.h"
#include "support/typed_records.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::note;

EpistemicEnvelope envelope(MemoryKind kind, const std::string& subject) {
  return testing::test_envelope(kind, EpistemicStatus::Asserted, "test", subject, 0.8);
}

// Keeps requests valid by default, so a test breaks just the part it is about and the resulting
// error can be traced to that part.
class ReconsolidateTest : public EngineTest {
 protected:
  // The subject serves as both the note text and the envelope subject. That is what lets a claim
  // written as typed("sky colour") match the default subject in request().
  EventId typed(const std::string& subject, MemoryKind kind = MemoryKind::Observation,
                const std::string& tenant = "acme") {
    auto id = engine->write_epistemic(TenantId(tenant), MemoryScope::Workspace, note(subject),
                                      envelope(kind, subject), "tester", {}, std::nullopt);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return *id;
  }

  // The tenant is fixed to "acme", so a record typed under another tenant is foreign to the
  // request. No idempotency key is set here; a test that needs one adds it afterwards.
  ReconsolidationRequest request(const EventId& claim, std::vector<EventId> evidence,
                                 const std::string& subject = "sky colour") {
    ReconsolidationRequest r;
    r.event_id = claim;
    r.tenant_id = TenantId("acme");
    r.payload = note("corrected");
    r.envelope = envelope(MemoryKind::Correction, subject);
    r.evidence = std::move(evidence);
    r.actor = "reviewer";
    return r;
  }

  // Use this only for requests that must be refused: a successful one writes a record and fails
  // the count check. Success returns "ok", so an unexpected acceptance also shows up as a message
  // mismatch in the caller.
  std::string error_of(ReconsolidationRequest r) {
    const std::uint64_t before = engine->total_records();
    auto res = reconsolidate(*engine, std::move(r));
    EXPECT_EQ(engine->total_records(), before) << "a refused reconsolidation wrote something";
    return res ? std::string("ok") : res.error().message();
  }
};

TEST_F(ReconsolidateTest, ChecksInOrderAndWritesNothingOnRefusal) {
  const EventId claim = typed("sky colour");
  const EventId evidence = typed("photo of the sky");
  const EventId foreign = typed("sky colour", MemoryKind::Observation, "other");
  // A well-formed id that is never written, so lookups fail because the record is absent and not
  // because the id is malformed.
  const EventId missing = EventId::generate_v7();

  struct Case {
    const char* what;
    ReconsolidationRequest req;
    std::string message;
  };
  // This request is wrong in three ways: kind, empty evidence and unknown claim. Only the kind
  // error may come back, which pins that check as the first.
  auto wrong_kind = request(missing, {});
  wrong_kind.envelope.kind = MemoryKind::Observation;
  auto blank_source = request(claim, {evidence});
  blank_source.envelope.source = " ";
  auto not_object = request(claim, {evidence});
  not_object.payload = JsonValue(JsonArray{});
  std::vector<Case> cases;
  cases.push_back({"kind first, before the empty evidence and the missing claim",
                   std::move(wrong_kind),
                   "Input validation failed: controlled reconsolidation requires kind=correction"});
  cases.push_back({"evidence before the claim is resolved", request(missing, {}),
                   "Input validation failed: controlled reconsolidation requires new evidence"});
  // With evidence now supplied, the same unknown claim gets past the evidence check and fails on
  // lookup.
  cases.push_back({"missing claim", request(missing, {evidence}),
                   "Event " + missing.to_string() + " not found"});
  // The record exists under "other", yet the message is the same as for an unknown id, so the
  // reply does not reveal that another tenant holds it.
  cases.push_back({"foreign claim", request(foreign, {evidence}),
                   "Event " + foreign.to_string() + " not found"});
  // Differs from the claim's subject only in the capital S, so the match is case-sensitive.
  cases.push_back({"subject differs", request(claim, {evidence}, "Sky colour"),
                   "Input validation failed: reconsolidation subject must match the current claim"});
  // The first evidence id resolves and the second does not, which shows that checking goes on past
  // the first entry.
  cases.push_back({"missing evidence", request(claim, {evidence, missing}),
                   "Event " + missing.to_string() + " not found"});
  cases.push_back({"foreign evidence", request(claim, {foreign}),
                   "Event " + foreign.to_string() + " not found"});
  // Nothing has corrected the claim yet, so it is its own current head and cannot also count as
  // new evidence.
  cases.push_back({"the head as evidence", request(claim, {evidence, claim}),
                   "Input validation failed: new evidence must be distinct from the current claim"});
  // The source is a single space, not an empty string, so whitespace alone has to be rejected as
  // empty.
  cases.push_back({"envelope validated after completion", std::move(blank_source),
                   "Input validation failed: epistemic source must not be empty"});
  cases.push_back({"payload not an object", std::move(not_object),
                   "Input validation failed: epistemic payload must be a JSON object"});
  // All cases share one engine. Since each refusal leaves the record count unchanged, earlier
  // cases do not alter the claim or evidence that later ones rely on.
  for (Case& c : cases) EXPECT_EQ(error_of(std::move(c.req)), c.message) << c.what;
}

TEST_F(ReconsolidateTest, CorrectionBecomesTheCurrentHead) {
  const EventId claim = typed("sky colour");
  const EventId e1 = typed("photo of the sky");
  const EventId e2 = typed("weather report");

  // e1 is listed twice on purpose, to separate the places that keep duplicates from the one that
  // drops them.
  auto res = reconsolidate(*engine, request(claim, {e1, e2, e1}));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->requested, claim);
  EXPECT_EQ(res->previous_head, claim);
  EXPECT_EQ(res->evidence, (std::vector<EventId>{e1, e2, e1}));
  EXPECT_EQ(res->tenant_id, TenantId("acme"));

  auto correction = engine->get(res->replacement);
  ASSERT_TRUE(correction);
  // Causes start with the corrected head and hold each evidence id once: {e1, e2, e1} becomes
  // {claim, e1, e2}.
  EXPECT_EQ(correction->caused_by, (std::vector<EventId>{claim, e1, e2}));
  EXPECT_EQ(correction->scope, MemoryScope::Workspace);
  EXPECT_EQ(correction->actor, "reviewer");
  auto env = correction->epistemic_envelope();
  ASSERT_TRUE(env && *env);
  const auto& rels = (*env)->relationships;
  // One Corrects link plus one DerivedFrom link per evidence entry, repeats included: 1 + 3 = 4.
  ASSERT_EQ(rels.size(), 4u);
  EXPECT_EQ(rels[0].kind, RelationshipKind::Corrects);
  EXPECT_EQ(rels[0].target, claim);
  EXPECT_EQ(to_json_string(rels[0].metadata), R"({"controlled":true})");
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(rels[i].kind, RelationshipKind::DerivedFrom);
    EXPECT_TRUE(rels[i].metadata.is_null());
    // All four links must carry the same assertion time.
    EXPECT_EQ(rels[i].asserted_at, rels[0].asserted_at);
  }
  EXPECT_EQ(rels[1].target, e1);
  EXPECT_EQ(rels[3].target, e1);

  auto head = engine->resolve_current_head(claim, TenantId("acme"));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->current_head, res->replacement);
  EXPECT_EQ(head->chain, (std::vector<EventId>{claim, res->replacement}));

  // A second correction through the old claim corrects the new head; the old
  // claim itself is now fine as evidence, the head is not.
  auto again = reconsolidate(*engine, request(claim, {claim}));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The request still names the original claim, but the correction attaches to the head found by
  // following the chain from it.
  EXPECT_EQ(again->previous_head, res->replacement);
  EXPECT_EQ(error_of(request(claim, {again->replacement})),
            "Input validation failed: new evidence must be distinct from the current claim");
}

TEST_F(ReconsolidateTest, HeadWithoutEnvelopeAcceptsAnySubject) {
  const EventId plain = write_note("acme", "untyped claim");
  const EventId evidence = typed("anything");
  // The head has no envelope subject to compare with, so a subject unrelated to the note is
  // accepted.
  auto res = reconsolidate(*engine, request(plain, {evidence}, "whatever subject"));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(engine->resolve_current_head(plain, TenantId("acme"))->current_head, res->replacement);
}

TEST_F(ReconsolidateTest, IdempotencyKeyRefusesASecondCorrection) {
  const EventId claim = typed("sky colour");
  const EventId evidence = typed("photo");
  auto r1 = request(claim, {evidence});
  r1.idempotency_key = "fix-1";
  ASSERT_TRUE(reconsolidate(*engine, std::move(r1)).has_value());
  // Rebuilt because r1 was moved from. The head is now the first correction, whose subject still
  // matches and which differs from the evidence, so the reused key is the only obstacle left.
  auto r2 = request(claim, {evidence});
  r2.idempotency_key = "fix-1";
  auto second = reconsolidate(*engine, std::move(r2));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<OrviError::IdempotencyConflict>());
}

}  // namespace
}  // namespace halvane
