// Prospective intentions: the JSON forms and validation of an intention,
// registration and the stored record, the read back, the state derivation,
// evaluation and listing, and the transitions with their rules.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "intentions/prospective.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;

// Serves as a not_before that has not arrived or an expires_at that has not passed. Tests that use
// it compare against the engine's own clock, so they hold only while that clock reads below this
// value.
constexpr std::uint64_t kFar = 4'000'000'000'000ull;  // year 2096, in ms

// The description and the object action pass validation as they stand, so the cue alone decides
// whether the result is accepted. Tests of the other checks start from this and spoil one field.
ProspectiveIntention intention_with(ProspectiveCue cue, std::string description = "water plants") {
  ProspectiveIntention p;
  p.description = std::move(description);
  p.action = JsonValue(JsonObject{{"tool", "notify"}});
  p.cue = std::move(cue);
  return p;
}

// Both times stay unset. With two empty lists the result equals a default cue, which validation
// refuses.
ProspectiveCue tags_cue(std::vector<std::string> all, std::vector<std::string> any = {}) {
  ProspectiveCue c;
  c.all_context_tags = std::move(all);
  c.any_context_tags = std::move(any);
  return c;
}

// Both tag lists stay empty. Giving expires_at without not_before builds a cue that parses but
// that validation refuses, because an expiry alone triggers nothing.
ProspectiveCue time_cue(std::optional<HybridTimestamp> not_before,
                        std::optional<HybridTimestamp> expires_at = std::nullopt) {
  ProspectiveCue c;
  c.not_before = not_before;
  c.expires_at = expires_at;
  return c;
}

// Folds a result into one string so a single EXPECT_EQ covers both outcomes: an unexpected success
// shows up as "ok" against the wanted message, and error() is not touched on a success. It needs
// an error type with a message() method; the JSON reader's errors have a message field instead,
// and validate() yields a bare string, so those tests compare directly.
std::string err(const auto& result) { return result ? std::string("ok") : result.error().message(); }

// ---------------------------------------------------------------------------
// JSON forms and validation

TEST(ProspectiveJson, ReadsBothFormsAndRefusesMalformedInput) {
  // The object form takes a timestamp either as an object or as a [wall_ms, logical] pair, skips
  // unknown keys at both levels, and leaves any_context_tags empty when the key is absent. Blanks
  // around the description and the tag are kept, since the reader does not trim.
  const auto full = ProspectiveIntention::from_json_text(
      R"( {"description":" d ","action":{"a":1},"extra":5,
           "cue":{"not_before":{"wall_ms":10,"logical":2},"expires_at":[20,0],
                  "all_context_tags":["x"," Y "],"unknown":null}} )");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->description, " d ");
  EXPECT_EQ(full->action, JsonValue(JsonObject{{"a", 1}}));
  EXPECT_EQ(full->cue.not_before, (HybridTimestamp{10, 2}));
  EXPECT_EQ(full->cue.expires_at, (HybridTimestamp{20, 0}));
  EXPECT_EQ(full->cue.all_context_tags, (std::vector<std::string>{"x", " Y "}));
  EXPECT_TRUE(full->cue.any_context_tags.empty());

  // The array form is positional: description, action, cue, and inside the cue not_before,
  // expires_at, all tags, any tags. A null action parses here, because the demand for an object
  // belongs to validate() and not to the reader.
  const auto arrays = ProspectiveIntention::from_json_text(R"(["d", null, [null, null, [], ["t"]]])");
  ASSERT_TRUE(arrays) << arrays.error().to_string();
  EXPECT_TRUE(arrays->action.is_null());
  EXPECT_EQ(arrays->cue.any_context_tags, (std::vector<std::string>{"t"}));
  // A cue array may stop early, with the rest taking defaults, while the outer array must have all
  // three elements, as the length case in the table below shows.
  const auto empty_cue = ProspectiveIntention::from_json_text(R"(["d", {}, []])");
  ASSERT_TRUE(empty_cue);
  EXPECT_EQ(empty_cue->cue, ProspectiveCue{});

  struct Case {
    const char* text;
    const char* message_prefix;
  };
  // Some rules the table fixes: when several fields are absent the first in declaration order is
  // reported, so an input with just a cue names description and not action. A repeated key is
  // refused even if both values are null. A null cue or null tag list is an error, although
  // leaving out the tag lists is fine. Surplus array elements are refused at both levels.
  const Case cases[] = {
      {R"({"description":"d","action":{}})", "missing field `cue`"},
      {R"({"cue":[]})", "missing field `description`"},
      {R"({"description":"d","cue":[]})", "missing field `action`"},
      {R"({"description":"d","description":"e","action":{},"cue":[]})",
       "duplicate field `description`"},
      {R"({"description":"d","action":{},"cue":{"not_before":null,"not_before":null}})",
       "duplicate field `not_before`"},
      {R"(["d", {}])", "invalid length 2, expected struct ProspectiveIntention with 3 elements"},
      {R"(["d", {}, [], 1])", "trailing characters"},
      {R"(["d", {}, [null, null, [], [], 5]])", "trailing characters"},
      {R"(["d", {}, null])", "invalid type: null, expected struct ProspectiveCue"},
      {R"("d")", "invalid type: string \"d\", expected struct ProspectiveIntention"},
      {R"(["d", {}, {"not_before": 5}])", "invalid type"},
      {R"(["d", {}, {"not_before": {"wall_ms": 5}}])", "missing field `logical`"},
      {R"(["d", {}, {"all_context_tags": null}])", "invalid type: null, expected a sequence"},
      {R"(["d", {}, {"any_context_tags": ["a", 1]}])", "invalid type: integer `1`"},
      {R"(["d", {}, []] x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto r = ProspectiveIntention::from_json_text(c.text);
    ASSERT_FALSE(r) << c.text;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    // Whatever the text reader puts after the prefix is left open; the value reader's messages are
    // compared whole in the next test.
    EXPECT_EQ(r.error().message.rfind(c.message_prefix, 0), 0u)
        << c.text << " -> " << r.error().message;
  }
}

TEST(ProspectiveJson, ValueFormRoundTripsAndKeepsTheReaderRules) {
  ProspectiveIntention p = intention_with(time_cue(HybridTimestamp{5, 1}));
  // The repeated tag must come back twice: lists are kept as given, with no merging of duplicates.
  p.cue.any_context_tags = {"b", "b"};
  const JsonValue v = p.to_json_value();
  // Pins the serialized form: keys in alphabetical order, unset times written as null and empty
  // lists as [], so each cue key is present whatever the cue holds.
  EXPECT_EQ(to_json_string(v),
            R"({"action":{"tool":"notify"},"cue":{"all_context_tags":[],"any_context_tags":["b","b"],)"
            R"("expires_at":null,"not_before":{"logical":1,"wall_ms":5}},"description":"water plants"})");
  auto back = ProspectiveIntention::from_json_value(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);

  // The same input as in the text reader's table, now from a parsed value. The two readers must
  // agree on what they refuse, and here the message is compared in full.
  auto short_array = ProspectiveIntention::from_json_value(*parse_json(R"(["d", {}])"));
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message,
            "invalid length 2, expected struct ProspectiveIntention with 3 elements");
  auto no_cue = ProspectiveIntention::from_json_value(*parse_json(R"({"action":1,"description":"d"})"));
  ASSERT_FALSE(no_cue);
  EXPECT_EQ(no_cue.error().message, "missing field `cue`");
  // Leaving out a tag list is allowed but null is not, matching the text reader. Just the refusal
  // is checked, not its wording.
  auto null_tags = ProspectiveIntention::from_json_value(
      *parse_json(R"({"action":1,"description":"d","cue":{"all_context_tags":null}})"));
  ASSERT_FALSE(null_tags);
}

TEST(ProspectiveValidate, FirstFailingCheckWins) {
  // Equals the not_before that `with` sets. Setting expires_at to it gives a window of one
  // instant, which is accepted. {100,4} is one logical tick earlier and refused, and {99,9} is
  // refused because wall time is compared first: 99 < 100 decides, whatever the logical parts 9
  // and 5 say.
  const HybridTimestamp t{100, 5};
  // Builds a valid intention anew for each case and lets the edit spoil it, so no case sees
  // another's change. The generic parameter lets every row pass its own lambda.
  auto with = [](auto edit) {
    ProspectiveIntention p = intention_with(time_cue(HybridTimestamp{100, 5}));
    edit(p);
    return p;
  };
  struct Case {
    const char* what;
    ProspectiveIntention p;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {"only not_before", with([](auto&) {}), nullptr},
      {"only any tags", intention_with(tags_cue({}, {"k"})), nullptr},
      {"only all tags", intention_with(tags_cue({"k"})), nullptr},
      {"untrimmed description", with([](auto& p) { p.description = "  x\t"; }), nullptr},
      {"empty action object", with([](auto& p) { p.action = JsonValue::object(); }), nullptr},
      {"equal times", with([&](auto& p) { p.cue.expires_at = t; }), nullptr},
      {"blank description before action",
       with([](auto& p) {
         // U+3000 is the ideographic space, so the blank check must know white space beyond ASCII.
         // The null action would fail as well; getting the description message proves which check
         // runs first.
         p.description = " \u3000\n";
         p.action = JsonValue(nullptr);
       }),
       "prospective description must not be empty"},
      {"null action", with([](auto& p) { p.action = JsonValue(nullptr); }),
       "prospective action must be a JSON object"},
      {"array action", with([](auto& p) { p.action = JsonValue::array(); }),
       "prospective action must be a JSON object"},
      {"string action", with([](auto& p) { p.action = JsonValue("x"); }),
       "prospective action must be a JSON object"},
      {"number action", with([](auto& p) { p.action = JsonValue(1); }),
       "prospective action must be a JSON object"},
      {"one tick early", with([](auto& p) { p.cue.expires_at = HybridTimestamp{100, 4}; }),
       "prospective expires_at must not precede not_before"},
      {"smaller wall, larger logical",
       with([](auto& p) { p.cue.expires_at = HybridTimestamp{99, 9}; }),
       "prospective expires_at must not precede not_before"},
      {"expiry before cue check, even with no cue at all",
       with([](auto& p) {
         // Two faults at once: the expiry {1,0} precedes the not_before {100,5} that `with` has
         // set, and the tag is empty. The time message must win, which puts the order of the times
         // ahead of the tag check.
         p.cue.expires_at = HybridTimestamp{1, 0};
         p.cue.all_context_tags = {""};
       }),
       "prospective expires_at must not precede not_before"},
      {"only expires_at", intention_with(time_cue(std::nullopt, t)),
       "prospective memory requires a temporal or contextual cue"},
      {"empty cue", intention_with(ProspectiveCue{}),
       "prospective memory requires a temporal or contextual cue"},
      {"blank all tag", intention_with(tags_cue({"ok", ""})),
       "prospective context tags must not be empty"},
      {"white-space any tag", intention_with(tags_cue({}, {" \t"})),
       "prospective context tags must not be empty"},
  };
  for (const Case& c : cases) {
    // The error is a plain string without the "Input validation failed: " prefix. Registration
    // adds that prefix when it passes the same error on, as the refusal tests below show.
    auto r = c.p.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.message) << c.what;
    }
  }
}

// Two spellings exist side by side. The lower-case name is the one stored in transition payloads
// and JSON, so parsing accepts nothing else; the capitalized debug name appears in the text of
// refused transitions.
TEST(ProspectiveState, NamesAreExactLowerCase) {
  EXPECT_EQ(parse_prospective_state("cancelled"), ProspectiveState::Cancelled);
  EXPECT_EQ(parse_prospective_state("Cancelled"), std::nullopt);
  EXPECT_EQ(prospective_state_name(ProspectiveState::Expired), "expired");
  EXPECT_EQ(prospective_state_debug_name(ProspectiveState::Pending), "Pending");
}

// ---------------------------------------------------------------------------
// Engine fixture

class ProspectiveTest : public EngineTest {
 protected:
  // The scope and actor are fixed because later tests check them on the stored record, and the
  // scope again on the transition record that takes it over. Returning the raw Result lets the
  // same helper serve accepted and refused registrations.
  Result<EventId> try_register(ProspectiveIntention p, std::vector<EventId> evidence = {},
                               std::optional<std::string> key = std::nullopt,
                               const std::string& tenant = "acme") {
    ProspectiveRegistration req;
    req.tenant_id = TenantId(tenant);
    req.scope = MemoryScope::Workspace;
    req.intention = std::move(p);
    req.evidence = std::move(evidence);
    req.actor = "agent-7";
    req.idempotency_key = std::move(key);
    return register_prospective(*engine, std::move(req));
  }
  // For registrations that must succeed. A gtest ASSERT cannot be used in a function that returns
  // a value, so a failure is recorded with EXPECT and a default id is handed back, letting the
  // test run on to its own checks.
  EventId registered(ProspectiveIntention p, std::vector<EventId> evidence = {},
                     const std::string& tenant = "acme") {
    auto id = try_register(std::move(p), std::move(evidence), std::nullopt, tenant);
    EXPECT_TRUE(id) << err(id);
    return id ? *id : EventId{};
  }
  // Writes an ordinary record whose tags are what a contextual cue is matched against. Passing its
  // id as the context event makes those tags count.
  EventId tagged(std::vector<std::string> tags, const std::string& tenant = "acme") {
    CausalRecord r = make_record(tenant, note("ctx"));
    r.tags = std::move(tags);
    auto id = engine->write_auto(std::move(r));
    EXPECT_TRUE(id) << err(id);
    return *id;
  }

  // Works on tenant acme throughout. Evidence and context are separate inputs: both end up in the
  // receipt's evidence list, but a context alone does not meet the demand for outcome evidence on
  // completion.
  Result<ProspectiveTransitionReceipt> step(const EventId& intention, ProspectiveState to,
                                            std::vector<EventId> evidence = {},
                                            std::optional<EventId> context = std::nullopt,
                                            std::optional<std::string> key = std::nullopt) {
    ProspectiveTransitionRequest req;
    req.intention_id = intention;
    req.tenant_id = TenantId("acme");
    req.new_state = to;
    req.evidence = std::move(evidence);
    req.actor = "agent-7";
    req.context_event_id = context;
    req.idempotency_key = std::move(key);
    return transition_prospective(*engine, std::move(req));
  }
  // A move that must be refused with `message`, writing nothing.
  void refused(const EventId& intention, ProspectiveState to, const std::string& message,
               std::vector<EventId> evidence = {}, std::optional<EventId> context = std::nullopt) {
    // The count covers the whole engine, so the comparison below needs this test to have no other
    // writer running between the two reads.
    const std::uint64_t before = engine->total_records();
    auto r = step(intention, to, std::move(evidence), context);
    EXPECT_EQ(err(r), message);
    EXPECT_EQ(engine->total_records(), before) << "a refused transition wrote a record";
  }
  // On an error the failure is already recorded, and Pending is just a value to return. Where
  // Pending is expected, look for that earlier failure too.
  ProspectiveState state_of(const EventId& id) {
    auto s = prospective_state(*engine, id, "acme");
    EXPECT_TRUE(s) << err(s);
    return s ? *s : ProspectiveState::Pending;
  }

  // Imports a record of `tenant` with the given payload, stamps and parents
  // (how a test places records with chosen timestamps or envelopes the write
  // path would refuse).
  EventId import(JsonValue payload, HybridTimestamp ts, std::vector<EventId> parents = {},
                 const std::string& tenant = "acme") {
    // make_record has already assigned the event id, so records made one after another get growing
    // ids whatever timestamps they are given below.
    CausalRecord r = make_record(tenant, std::move(payload));
    // All three stamps get one value, which leaves no doubt about which of them an ordering is
    // based on.
    r.timestamp = ts;
    r.write_ts = ts;
    r.commit_ts = ts;
    r.caused_by = std::move(parents);
    // Must be read before the record is moved into the import list, since r may not be relied on
    // afterwards.
    const EventId id = r.event_id;
    auto rep = engine->import_records({std::move(r)});
    EXPECT_TRUE(rep) << err(rep);
    return id;
  }
  // A payload carrying a prospective-source envelope of `kind`.
  static JsonValue prospective_payload(MemoryKind kind, JsonObject extra) {
    // The source and the kind are what the prospective readers go by: Task marks an intention,
    // ContextMap a transition. The caller's extra fields decide whether the rest of the payload is
    // well formed.
    EpistemicEnvelope e;
    e.kind = kind;
    e.status = EpistemicStatus::Asserted;
    e.source = std::string(kProspectiveSource);
    e.subject = "hand made";
    e.confidence = 1.0;
    // Added last and with replacement, so an envelope under this key in `extra` would be
    // overwritten.
    extra.insert_or_assign(std::string(kEpistemicPayloadKey), e.to_json_value());
    return JsonValue(std::move(extra));
  }
};

// ---------------------------------------------------------------------------
// Registration and the stored record

TEST_F(ProspectiveTest, RegistrationWritesTheIntentionRecord) {
  const EventId basis = write_note("acme", "basis");
  ProspectiveIntention p = intention_with(time_cue(HybridTimestamp{1000, 3}), " water plants ");
  // Repeated and capitalized on purpose: the stored cue checked below must hold both copies with
  // their case unchanged.
  p.cue.any_context_tags = {"Garden", "Garden"};
  // Lower bound for the stamps. Each reading of the hybrid clock is greater than the one before,
  // so before < observed_at < record timestamp can be tested with strict comparisons, even within
  // one millisecond.
  const HybridTimestamp before = engine->clock()->now();
  const EventId id = registered(p, {basis, basis});

  auto rec = engine->get(id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->mem_type, MemoryType::LongTerm);
  EXPECT_EQ(rec->scope, MemoryScope::Workspace);
  EXPECT_EQ(rec->actor, "agent-7");
  // Evidence goes into the parents in the order given and with its repeats; here the basis appears
  // twice.
  EXPECT_EQ(rec->caused_by, (std::vector<EventId>{basis, basis}));
  // The subject tag is "subject:" followed by the untrimmed description, which is why a blank
  // stands on either side of the words.
  EXPECT_EQ(rec->tags, (std::vector<std::string>{"epistemic", "kind:task", "subject: water plants "}));
  EXPECT_EQ(rec->importance, 0.5);
  EXPECT_FALSE(rec->expires_at);
  EXPECT_FALSE(rec->idempotency_key);

  // Two layers have to be checked: the outer result says whether the envelope could be read, the
  // inner optional whether the record has one.
  auto env = rec->epistemic_envelope();
  ASSERT_TRUE(env && *env);
  const EpistemicEnvelope& e = **env;
  EXPECT_EQ(e.kind, MemoryKind::Task);
  EXPECT_EQ(e.status, EpistemicStatus::Provisional);
  EXPECT_EQ(e.source, "orvi:prospective-memory:v1");
  EXPECT_EQ(e.subject, " water plants ");
  EXPECT_GT(e.observed_at, before);
  EXPECT_GT(rec->timestamp, e.observed_at);
  EXPECT_EQ(e.confidence, 1.0);
  // Validity begins at the moment of registration and stays open. The cue's not_before, {1000,3}
  // here, has no influence on it: when to act and since when the record holds are separate
  // matters.
  EXPECT_EQ(e.validity, (ValidityWindow{e.observed_at, std::nullopt}));
  EXPECT_EQ(to_json_string(e.provenance),
            R"({"biological_equivalence_claimed":false,"prospective_memory":true,"side_effect_free":true})");
  // One relationship for each evidence entry, not for each distinct event, so the repeated basis
  // yields two equal ones.
  ASSERT_EQ(e.relationships.size(), 2u);
  for (const MemoryRelationship& rel : e.relationships) {
    EXPECT_EQ(rel, (MemoryRelationship{RelationshipKind::DerivedFrom, basis, e.observed_at,
                                       JsonValue(JsonObject{{"role", "intention_basis"}})}));
  }

  // Works on a copy with the envelope taken out. The envelope holds stamps that differ from run to
  // run, while the rest can be compared as one exact string.
  JsonValue payload = rec->payload;
  payload.as_object()->erase(kEpistemicPayloadKey);
  const std::string cue =
      R"({"all_context_tags":[],"any_context_tags":["Garden","Garden"],"expires_at":null,)"
      R"("not_before":{"logical":3,"wall_ms":1000}})";
  // The intention is stored twice: whole under _orvi_prospective, which is what the read back
  // parses, and again as top-level fields. The underscore sorts before the letters, so that key
  // comes first. side_effect_executed is false because registering carries out no action.
  EXPECT_EQ(to_json_string(payload),
            R"({"_orvi_prospective":{"action":{"tool":"notify"},"cue":)" + cue +
                R"(,"description":" water plants "},"action":{"tool":"notify"},"cue":)" + cue +
                R"(,"description":" water plants ","side_effect_executed":false})");

  // Equality with the intention passed in shows that storing it trims, sorts or merges nothing.
  auto back = prospective_intention(*engine, id, "acme");
  ASSERT_TRUE(back) << err(back);
  EXPECT_EQ(*back, p);
  EXPECT_EQ(state_of(id), ProspectiveState::Pending);
}

TEST_F(ProspectiveTest, RegistrationRefusalsWriteNothing) {
  const EventId good = write_note("acme", "good");
  const EventId foreign = write_note("zeta", "foreign");
  const EventId deleted = write_note("acme", "deleted");
  ASSERT_TRUE(engine->soft_delete(deleted));
  // Has the form of a valid id but belongs to no record, which keeps "unknown" apart from
  // "malformed".
  const EventId missing = EventId::generate_v7();
  const ProspectiveIntention ok = intention_with(tags_cue({"a"}));

  struct Case {
    const char* what;
    ProspectiveIntention p;
    std::vector<EventId> evidence;
    std::string message;
  };
  // The order of checks is part of the contract. An invalid intention is reported before its
  // evidence is looked up, and evidence is checked in list order, so {good, missing, foreign}
  // names the missing one. An event of another tenant gives the same message as an absent one. The
  // last row passes prospective validation and fails on writing: "subject:" is 8 characters, and 8
  // + 300 = 308 exceeds 256.
  const Case cases[] = {
      {"validation before evidence", intention_with(ProspectiveCue{}), {missing},
       "Input validation failed: prospective memory requires a temporal or contextual cue"},
      {"missing", ok, {good, missing, foreign}, "Event " + missing.to_string() + " not found"},
      {"foreign like missing", ok, {foreign}, "Event " + foreign.to_string() + " not found"},
      {"deleted", ok, {good, deleted}, "Event " + deleted.to_string() + " not found"},
      {"tag limit of the write path", intention_with(tags_cue({"a"}), std::string(300, 'd')), {},
       "Input validation failed: tag length 308 exceeds limit of 256..."},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = engine->total_records();
    auto r = try_register(c.p, c.evidence);
    const std::string got = err(r);
    // A trailing "..." in the table is a marker, not part of the message: the three characters are
    // cut off and the remainder is compared as a prefix.
    if (c.message.ends_with("...")) {
      EXPECT_EQ(got.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.what;
    }
    EXPECT_EQ(engine->total_records(), before) << c.what;
  }

  // The first use of the key succeeds. The second is a conflict even though the intention is
  // identical, so a caller who repeats a request gets an error and not the first id.
  ASSERT_TRUE(try_register(ok, {}, "k1"));
  const std::uint64_t before = engine->total_records();
  auto again = try_register(ok, {}, "k1");
  ASSERT_FALSE(again);
  // Checked by error type and not by text, because callers need to tell a conflict from a
  // validation failure.
  EXPECT_TRUE(again.error().is<OrviError::IdempotencyConflict>());
  EXPECT_EQ(engine->total_records(), before);
}

TEST_F(ProspectiveTest, ReadBackRefusesWhatIsNotALiveIntention) {
  const EventId intention = registered(intention_with(tags_cue({"a"})));
  const EventId plain = write_note("acme", "plain");
  // A proper intention, but of another tenant. It must look absent and not be described as
  // something else.
  const EventId foreign = registered(intention_with(tags_cue({"a"})), {}, "zeta");
  const EventId deleted = registered(intention_with(tags_cue({"a"})));
  ASSERT_TRUE(engine->soft_delete(deleted));
  // Kind and source match those of a real intention, but the record is written through the general
  // call with a payload lacking _orvi_prospective. This reaches the check for the payload, which
  // comes after the check of the envelope.
  EpistemicEnvelope task;
  task.kind = MemoryKind::Task;
  task.status = EpistemicStatus::Provisional;
  task.source = std::string(kProspectiveSource);
  task.subject = "s";
  task.confidence = 1.0;
  const EventId no_key = *engine->write_epistemic(TenantId("acme"), MemoryScope::User,
                                                  JsonValue(JsonObject{{"x", 1}}), task, "t", {},
                                                  std::nullopt);
  auto cancelled = step(intention, ProspectiveState::Cancelled);
  ASSERT_TRUE(cancelled) << err(cancelled);
  // A transition record shares its source with intentions and differs in kind, ContextMap against
  // Task. Recognizing intentions by source alone would let this one through.
  const EventId claim = cancelled->transition_event_id;
  const EventId garbled = import(
      prospective_payload(MemoryKind::Task, {{"_orvi_prospective", JsonValue("nonsense")}}),
      engine->clock()->now());

  struct Case {
    EventId id;
    std::string message;
  };
  const Case cases[] = {
      {plain, "Input validation failed: event is not a prospective intention"},
      {claim, "Input validation failed: event is not a prospective intention"},
      {no_key, "Input validation failed: prospective intention payload is missing"},
      {foreign, "Event " + foreign.to_string() + " not found"},
      {deleted, "Event " + deleted.to_string() + " not found"},
      {garbled,
       "Serialization error: invalid type: string \"nonsense\", expected struct ProspectiveIntention"},
  };
  // All three calls must fail with the same text, so that a caller sees one account of what is
  // wrong with an id, whichever call is made first.
  for (const Case& c : cases) {
    EXPECT_EQ(err(prospective_intention(*engine, c.id, "acme")), c.message);
    // The state derivation and evaluation report the same.
    EXPECT_EQ(err(prospective_state(*engine, c.id, "acme")), c.message);
    EXPECT_EQ(err(evaluate_prospective(*engine, c.id, "acme", std::nullopt)), c.message);
  }

  // A stored intention is returned as stored, even one that would not pass
  // validation now.
  JsonObject bad;
  // Array form with a blank description, a numeric action and an empty cue: it parses, yet breaks
  // several validation rules.
  bad.insert_or_assign("_orvi_prospective", *parse_json(R"(["  ", 5, []])"));
  const EventId invalid = import(prospective_payload(MemoryKind::Task, bad), engine->clock()->now());
  auto read = prospective_intention(*engine, invalid, "acme");
  // Reading does not validate. If it did, tightening a rule later would make records that are
  // already stored unreadable.
  ASSERT_TRUE(read) << err(read);
  EXPECT_EQ(read->description, "  ");
  EXPECT_FALSE(read->validate());
}

// ---------------------------------------------------------------------------
// State derivation

TEST_F(ProspectiveTest, NewestTransitionRecordDecidesTheState) {
  const EventId id = registered(intention_with(tags_cue({"a"})));
  // Base for the stamps below. Everything is placed relative to it in wall milliseconds, so the
  // order is fixed by the test and not by how fast it runs.
  const HybridTimestamp t = engine->clock()->now();
  // Naming the intention as parent is what links the record to it. These payloads have no
  // intention_event_id field and still count, as the checks show.
  auto transition = [&](const char* state, HybridTimestamp at) {
    return import(prospective_payload(MemoryKind::ContextMap, {{"prospective_state", state}}), at, {id});
  };
  const EventId claimed = transition("claimed", HybridTimestamp{t.wall_ms + 10, 0});
  EXPECT_EQ(state_of(id), ProspectiveState::Claimed);
  // Older, upper-case, wrong type or another source: ignored.
  transition("cancelled", HybridTimestamp{t.wall_ms + 5, 0});
  // Newer than the claim at +10, so it would win if it were read as a state. Parsing takes exact
  // lower case only, and an unknown name is skipped and not reported as an error.
  transition("COMPLETED", HybridTimestamp{t.wall_ms + 20, 0});
  import(prospective_payload(MemoryKind::ContextMap, {{"prospective_state", 3}}),
         HybridTimestamp{t.wall_ms + 20, 0}, {id});
  // Has the state field but gets no prospective envelope. Even with the newest stamp so far, +30,
  // it must not count: a field in some other record's payload cannot move an intention.
  JsonObject other_source{{"prospective_state", "expired"}};
  import(JsonValue(other_source), HybridTimestamp{t.wall_ms + 30, 0}, {id});
  EXPECT_EQ(state_of(id), ProspectiveState::Claimed);

  // Equal timestamps: the greater event id wins (v7 ids grow).
  const HybridTimestamp same{t.wall_ms + 40, 0};
  // Written first and therefore given the smaller id; at the same timestamp the record that
  // follows outranks it.
  transition("completed", same);
  transition("pending", same);
  // Going from completed back to pending is no permitted move, yet the derivation reports it. It
  // takes the newest record as it is; the transition rules are applied when a move is requested,
  // not when the state is read.
  EXPECT_EQ(state_of(id), ProspectiveState::Pending);

  // A deleted record leaves the derivation: the state falls back.
  const EventId newest = transition("expired", HybridTimestamp{t.wall_ms + 50, 0});
  EXPECT_EQ(state_of(id), ProspectiveState::Expired);
  // Removes the record at +50, which leaves the pair at +40 as the newest, and of those the
  // pending one wins again.
  ASSERT_TRUE(engine->soft_delete(newest));
  EXPECT_EQ(state_of(id), ProspectiveState::Pending);
  (void)claimed;

  // An effect whose envelope does not validate fails the derivation.
  JsonObject broken;
  EpistemicEnvelope e;
  e.kind = MemoryKind::ContextMap;
  // A blank source fails envelope validation. That differs from an envelope which is valid but
  // comes from another source.
  e.source = " ";
  e.subject = "s";
  broken.insert_or_assign(std::string(kEpistemicPayloadKey), e.to_json_value());
  // Planted in the log: a write and an import both refuse it.
  CausalRecord r = make_record("acme", JsonValue(broken));
  // The newest stamp of all, so it stands where the deciding record would be found.
  r.timestamp = r.write_ts = r.commit_ts = HybridTimestamp{t.wall_ms + 60, 0};
  r.caused_by = {id};
  EXPECT_FALSE(engine->import_records({r}).has_value());
  plant({r});
  // An unknown state name is skipped, but an invalid envelope stops the derivation with an error.
  // Skipping it would silently report an older state.
  EXPECT_EQ(err(prospective_state(*engine, id, "acme")),
            "Input validation failed: epistemic source must not be empty");
}

// A transition of one intention that names another as evidence or context
// must not move the other one.
TEST_F(ProspectiveTest, TransitionCountsOnlyForTheIntentionItNames) {
  const EventId a = registered(intention_with(tags_cue({}, {"go"})));
  const EventId b = registered(intention_with(tags_cue({"x"})));
  // The transition's parents are evidence, context and intention together, so b gets this record
  // as an effect as well. A derivation looking at parents alone would take b for claimed.
  ASSERT_TRUE(step(a, ProspectiveState::Claimed, {b}, tagged({"go"})));
  // Runs without a context event although a's cue asks for the tag "go": completing a claimed
  // intention does not need the cue to be satisfied again.
  ASSERT_TRUE(step(a, ProspectiveState::Completed, {b}));
  EXPECT_EQ(state_of(a), ProspectiveState::Completed);
  EXPECT_EQ(state_of(b), ProspectiveState::Pending);
  // b used as the context event of a transition of another intention.
  const EventId c = registered(intention_with(tags_cue({}, {"epistemic"})));
  // b qualifies as context because registration puts the tag "epistemic" on the intention record,
  // which is exactly what c's cue asks for.
  ASSERT_TRUE(step(c, ProspectiveState::Claimed, {}, b));
  EXPECT_EQ(state_of(b), ProspectiveState::Pending);
  EXPECT_EQ(state_of(c), ProspectiveState::Claimed);
}

// ---------------------------------------------------------------------------
// Evaluation

TEST_F(ProspectiveTest, EvaluationAtBoundariesAndContexts) {
  // Both bounds have a logical part above zero, so one tick earlier or later can be expressed
  // without changing the wall time.
  const HybridTimestamp nb{5000, 7};
  const HybridTimestamp ex{6000, 2};
  const EventId timed = registered(intention_with(time_cue(nb, ex)));
  const EventId all2 = registered(intention_with(tags_cue({"alpha", "beta"})));
  const EventId any2 = registered(intention_with(tags_cue({}, {"alpha", "gamma"})));
  // Carries both kinds of list. ctx_both has alpha, so the any part is met; the all part wants
  // "Beta " with its capital and trailing blank, and "beta" does not match it.
  const EventId both = registered(intention_with(tags_cue({"Beta "}, {"alpha"})));
  const EventId ctx_both = tagged({"zz", "beta", "alpha"});
  const EventId ctx_alpha = tagged({"alpha"});
  const EventId ctx_gamma = tagged({"gamma", "gamma"});
  // Near misses throughout: differing case or a trailing blank. Matching is exact, so none of
  // these satisfies a cue for alpha or gamma.
  const EventId ctx_case = tagged({"Alpha", "Beta", "beta ", "alpha "});
  const std::optional<EventId> none;
  // Lies inside the window of the timed intention. For the cues made of tags alone the time makes
  // no difference.
  const HybridTimestamp mid{5500, 0};

  struct Case {
    const char* what;
    EventId id;
    HybridTimestamp at;
    std::optional<EventId> ctx;
    std::vector<std::string> reasons;
  };
  // Both ends of the window belong to it: {5000,7} and {6000,2} are eligible, {5000,6} is too
  // early and {6000,3} too late. An all list needs every tag present, an any list needs one, and
  // extra tags on the context do no harm. A tag cue without a context event counts as unsatisfied,
  // not as an error.
  const std::vector<Case> cases = {
      {"at not_before", timed, nb, none, {}},
      {"one tick before", timed, HybridTimestamp{5000, 6}, none, {"not_before_not_reached"}},
      {"at expires_at", timed, ex, none, {}},
      {"one tick after", timed, HybridTimestamp{6000, 3}, none, {"cue_window_expired"}},
      {"time cue ignores the context", timed, mid, ctx_case, {}},
      {"all: both among others", all2, mid, ctx_both, {}},
      {"all: only one", all2, mid, ctx_alpha, {"context_cue_not_satisfied"}},
      {"all: no context", all2, mid, none, {"context_cue_not_satisfied"}},
      {"any: just the second", any2, mid, ctx_gamma, {}},
      {"any: case and blanks do not match", any2, mid, ctx_case, {"context_cue_not_satisfied"}},
      {"all with trailing blank not matched", both, mid, ctx_both, {"context_cue_not_satisfied"}},
      {"time 0 is a time", timed, HybridTimestamp{0, 0}, none, {"not_before_not_reached"}},
  };
  for (const Case& c : cases) {
    // Takes the time as an argument, so the boundary cases do not depend on the clock.
    auto e = evaluate_prospective_at(*engine, c.id, "acme", c.at, c.ctx);
    ASSERT_TRUE(e) << c.what << ": " << err(e);
    EXPECT_EQ(e->reasons, c.reasons) << c.what;
    // Eligibility and the list of reasons must agree: eligible exactly when no reason is given.
    EXPECT_EQ(e->eligible, c.reasons.empty()) << c.what;
    // The context event is reported back even where the cue has no tags and did not use it.
    EXPECT_EQ(e->context_event_id, c.ctx) << c.what;
    EXPECT_EQ(e->state, ProspectiveState::Pending);
  }

  // Far past the end of the window. temporal_cue_satisfied stays true because it speaks for
  // not_before alone; the passed end shows in `expired` and in the reason. The contextual part is
  // true because this cue has no tags to meet.
  auto e = evaluate_prospective_at(*engine, timed, "acme", HybridTimestamp{9999, 0}, ctx_alpha);
  ASSERT_TRUE(e);
  // Field order here is fixed by the format and not alphabetical as in stored payloads, so the
  // comparison also pins the order.
  EXPECT_EQ(e->to_json(),
            R"({"intention_event_id":")" + timed.to_string() +
                R"(","tenant_id":"acme","state":"pending","eligible":false,)"
                R"("temporal_cue_satisfied":true,"contextual_cue_satisfied":true,"expired":true,)"
                R"("context_event_id":")" + ctx_alpha.to_string() +
                R"(","reasons":["cue_window_expired"],"side_effect_executed":false,)"
                R"("biological_equivalence_claimed":false})");
}

TEST_F(ProspectiveTest, EvaluationErrorsInOrder) {
  const EventId id = registered(intention_with(tags_cue({"a"})));
  const EventId foreign_ctx = write_note("zeta", "ctx");
  const EventId deleted_ctx = write_note("acme", "ctx");
  ASSERT_TRUE(engine->soft_delete(deleted_ctx));
  const EventId missing = EventId::generate_v7();
  const HybridTimestamp at{1, 0};
  // Another tenant's event, a deleted one and one that does not exist have to give the same
  // answer, each naming the context event and not the intention.
  for (const EventId& ctx : {foreign_ctx, deleted_ctx, missing}) {
    EXPECT_EQ(err(evaluate_prospective_at(*engine, id, "acme", at, ctx)),
              "Event " + ctx.to_string() + " not found");
  }
  // The intention is checked first.
  EXPECT_EQ(err(evaluate_prospective_at(*engine, missing, "acme", at, foreign_ctx)),
            "Event " + missing.to_string() + " not found");
  // The intention exists, but not for the tenant asking, so it is reported under its own id as not
  // found.
  EXPECT_EQ(err(evaluate_prospective_at(*engine, id, "zeta", at, std::nullopt)),
            "Event " + id.to_string() + " not found");
}

// ---------------------------------------------------------------------------
// Listing

TEST_F(ProspectiveTest, ListingKeepsEligibleIntentionsInRegistrationOrder) {
  // Read before any intention is registered. They are listed at this time all the same, because
  // evaluation compares it with the cue and not with the time of registration.
  const HybridTimestamp now = engine->clock()->now();
  const std::optional<EventId> none;
  // Every entry is also checked to be eligible and without reasons, so each use of this helper
  // covers that as well as the ids and their order.
  auto listed = [&](std::optional<EventId> ctx, std::uint64_t limit, const std::string& tenant = "acme") {
    auto r = list_eligible_prospective(*engine, tenant, now, ctx, limit);
    EXPECT_TRUE(r) << err(r);
    std::vector<EventId> ids;
    for (const auto& e : *r) {
      EXPECT_TRUE(e.eligible && e.reasons.empty());
      ids.push_back(e.intention_event_id);
    }
    return ids;
  };
  // No intentions: an empty list even for a context event that does not exist.
  EXPECT_TRUE(listed(EventId::generate_v7(), 100).empty());

  // The four acme intentions are one that is due, one far in the future, one that needs a context
  // and another that is due. The gaps between the due ones show that ineligible entries are
  // dropped without disturbing the order.
  const EventId first = registered(intention_with(time_cue(HybridTimestamp{1, 0})));
  const EventId future = registered(intention_with(time_cue(HybridTimestamp{kFar, 0})));
  const EventId needs_ctx = registered(intention_with(tags_cue({"go"})));
  const EventId second = registered(intention_with(time_cue(HybridTimestamp{2, 0})));
  // Due as well, but of another tenant; it must stay out of all the lists below.
  registered(intention_with(time_cue(HybridTimestamp{1, 0})), {}, "zeta");
  const EventId ctx = tagged({"go"});
  write_note("acme", "noise");
  EXPECT_EQ(listed(none, 100), (std::vector<EventId>{first, second}));
  EXPECT_EQ(listed(ctx, 100), (std::vector<EventId>{first, needs_ctx, second}));
  // Three intentions are eligible with this context, and a limit of 1 keeps the earliest
  // registered, not an arbitrary one.
  EXPECT_EQ(listed(ctx, 1), (std::vector<EventId>{first}));
  EXPECT_TRUE(listed(ctx, 0).empty());
  (void)future;

  // A claimed intention is no longer listed; its transition record is never
  // evaluated as an intention.
  ASSERT_TRUE(step(first, ProspectiveState::Claimed));
  EXPECT_EQ(listed(none, 100), (std::vector<EventId>{second}));

  // With an intention present, a missing context event fails the listing.
  const EventId missing = EventId::generate_v7();
  // Contrast with the start of the test, where an unknown context event gave an empty list: the
  // context matters only once there is an intention to evaluate. The error covers the whole
  // listing, including intentions whose cue looks at time alone.
  EXPECT_EQ(err(list_eligible_prospective(*engine, "acme", now, missing, 10)),
            "Event " + missing.to_string() + " not found");
}

TEST_F(ProspectiveTest, ListingBreaksTimestampTiesByIdAndFailsOnABrokenIntention) {
  const ProspectiveIntention p = intention_with(time_cue(HybridTimestamp{1, 0}));
  const HybridTimestamp same = engine->clock()->now();
  // Builds a complete intention by hand, since registration offers no way to choose the record's
  // timestamp.
  auto intention_payload = [&] {
    JsonObject o{{"_orvi_prospective", p.to_json_value()}};
    return prospective_payload(MemoryKind::Task, o);
  };
  // Imported in reverse id order, both with one record timestamp.
  CausalRecord r1 = make_record("acme", intention_payload());
  CausalRecord r2 = make_record("acme", intention_payload());
  for (CausalRecord* r : {&r1, &r2}) r->timestamp = r->write_ts = r->commit_ts = same;
  // The tie-break below rests on this order, so it is asserted and not assumed.
  ASSERT_LT(r1.event_id, r2.event_id);
  // Imported as r2, r1, so a listing that merely kept the order of arrival would come out the
  // wrong way round.
  ASSERT_TRUE(engine->import_records({r2, r1}));
  auto list = list_eligible_prospective(*engine, "acme", engine->clock()->now(), std::nullopt, 10);
  ASSERT_TRUE(list) << err(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].intention_event_id, r1.event_id);
  EXPECT_EQ((*list)[1].intention_event_id, r2.event_id);
  EXPECT_EQ(evaluations_to_json({}), "[]");
  // The list form is the single objects joined with commas and nothing else, with no blanks and no
  // wrapper around the array.
  EXPECT_EQ(evaluations_to_json(*list), "[" + (*list)[0].to_json() + "," + (*list)[1].to_json() + "]");

  import(prospective_payload(MemoryKind::Task, {}), engine->clock()->now());
  // The two sound intentions do not save the listing. A record marked as an intention but lacking
  // its payload is reported, not left out, which differs from the deletion case in the next test.
  EXPECT_EQ(err(list_eligible_prospective(*engine, "acme", engine->clock()->now(), std::nullopt, 10)),
            "Input validation failed: prospective intention payload is missing");
}

TEST_F(ProspectiveTest, ListingLeavesOutIntentionsDeletedAfterItsScan) {
  // Deletes the listed ids right after the listing's scan, before it reads
  // the intentions it found.
  auto doomed = std::make_shared<std::vector<EventId>>();
  // Both the hook and the test hold the shared list. It is empty while the records are being set
  // up, so scans made during that time delete nothing.
  options.after_scan_hook = [this, doomed](const std::vector<CausalRecord>&) {
    for (const EventId& id : *doomed) EXPECT_TRUE(engine->soft_delete(id));
    // Emptied after use so that later scans do not try to delete the same ids again.
    doomed->clear();
  };
  // Comes after the hook is placed in the options and before the first record is written, so that
  // everything below runs on an engine that has the hook.
  open();
  const EventId kept = registered(intention_with(time_cue(HybridTimestamp{1, 0})));
  const EventId gone = registered(intention_with(time_cue(HybridTimestamp{1, 0})));
  const EventId claimed_then_gone = registered(intention_with(time_cue(HybridTimestamp{1, 0})));
  // Leaves a transition record that outlives the deletion of its intention, so the case of an
  // intention with effects is covered beside the plain one.
  ASSERT_TRUE(step(claimed_then_gone, ProspectiveState::Claimed));
  const EventId ctx = tagged({"go"});
  auto listed = [&](std::optional<EventId> context) {
    return list_eligible_prospective(*engine, "acme", engine->clock()->now(), context, 10);
  };

  *doomed = {gone, claimed_then_gone};
  auto list = listed(ctx);
  ASSERT_TRUE(list) << err(list);
  ASSERT_EQ(list->size(), 1u);
  // The claimed one would be left out for its state alone; what counts for it is that the listing
  // does not fail on the way.
  EXPECT_EQ((*list)[0].intention_event_id, kept);
  // Evaluating a deleted intention by its id still reports it missing.
  EXPECT_EQ(err(evaluate_prospective(*engine, gone, "acme", std::nullopt)),
            "Event " + gone.to_string() + " not found");

  // The caller's context event deleted after the scan is no intention: the
  // listing fails as for a context event that does not exist.
  *doomed = {ctx};
  // Same message form as for a deleted intention, but a different rule: the listing may pass over
  // an intention it found itself, not an event the caller named.
  EXPECT_EQ(err(listed(ctx)), "Event " + ctx.to_string() + " not found");
}

// ---------------------------------------------------------------------------
// Transitions

TEST_F(ProspectiveTest, TransitionRulesFromEveryState) {
  using S = ProspectiveState;
  // Handed to every refused move, so a completion cannot be turned down for lack of evidence and
  // the rule about states is what gets tested.
  const EventId outcome = write_note("acme", "outcome");
  const HybridTimestamp past{1, 0};
  // An eligible intention whose window closed long ago cannot be claimed but
  // can expire; one without a window can be claimed.
  auto fresh = [&] { return registered(intention_with(time_cue(past))); };
  // Reaches each state through permitted moves, not through planted records: Completed goes by way
  // of Claimed, and Expired needs a window that has closed, hence {1,0} as both start and end.
  auto in_state = [&](S s) {
    const EventId id = s == S::Expired ? registered(intention_with(time_cue(past, past))) : fresh();
    if (s == S::Claimed || s == S::Completed) { EXPECT_TRUE(step(id, S::Claimed)); }
    if (s == S::Completed) { EXPECT_TRUE(step(id, S::Completed, {outcome})); }
    if (s == S::Cancelled) { EXPECT_TRUE(step(id, S::Cancelled)); }
    if (s == S::Expired) { EXPECT_TRUE(step(id, S::Expired)); }
    EXPECT_EQ(state_of(id), s);
    return id;
  };
  const S requests[] = {S::Claimed, S::Completed, S::Cancelled, S::Expired};
  // Five states times four requests give 20 pairs, of which 5 are permitted: three from Pending
  // and two from Claimed. The other 15 must be refused. No move leads out of Completed, Cancelled
  // or Expired, and a claimed intention cannot expire.
  for (S from : {S::Pending, S::Claimed, S::Completed, S::Cancelled, S::Expired}) {
    for (S to : requests) {
      const bool allowed = (from == S::Pending && to != S::Completed) ||
                           (from == S::Claimed && (to == S::Completed || to == S::Cancelled));
      // A new intention for each pair, so the outcome of one cannot change the starting state of
      // the next.
      const EventId id = in_state(from);
      if (allowed) continue;  // the allowed moves are exercised by in_state
      refused(id, to,
              "Input validation failed: invalid prospective transition: " +
                  std::string(prospective_state_debug_name(from)) + " -> " +
                  std::string(prospective_state_debug_name(to)),
              {outcome});
    }
  }
}

TEST_F(ProspectiveTest, TransitionConditionsAndTheirOrder) {
  using S = ProspectiveState;
  const EventId outcome = write_note("acme", "outcome");
  const EventId foreign = write_note("zeta", "foreign");
  const EventId missing = EventId::generate_v7();
  // Four windows measured against the present: not yet open, already closed, open without an end,
  // and open with a distant end.
  const EventId future = registered(intention_with(time_cue(HybridTimestamp{kFar, 0})));
  const EventId closed = registered(intention_with(time_cue(HybridTimestamp{1, 0}, HybridTimestamp{2, 0})));
  const EventId open_ended = registered(intention_with(time_cue(HybridTimestamp{1, 0})));
  const EventId in_window = registered(intention_with(time_cue(HybridTimestamp{1, 0}, HybridTimestamp{kFar, 0})));
  const std::string not_eligible = "Input validation failed: prospective intention is not currently eligible";
  const std::string not_expired = "Input validation failed: prospective intention has not expired";

  // Claiming asks for eligibility at the current time, so it fails before the window opens as well
  // as after it has closed.
  refused(future, S::Claimed, not_eligible);
  refused(closed, S::Claimed, not_eligible);
  // Without an expires_at an intention has nothing to expire by, however old it is.
  refused(open_ended, S::Expired, not_expired);
  refused(in_window, S::Expired, not_expired);
  refused(missing, S::Cancelled, "Event " + missing.to_string() + " not found");
  refused(outcome, S::Cancelled, "Input validation failed: event is not a prospective intention");
  // A context event that is not a live record of the tenant fails every move.
  refused(open_ended, S::Cancelled, "Event " + foreign.to_string() + " not found", {}, foreign);
  // The rules come before the evaluation; the evaluation before the evidence.
  refused(open_ended, S::Completed,
          "Input validation failed: invalid prospective transition: Pending -> Completed", {}, missing);
  // The first entry is sound and the second is not, so the whole list is checked and not just its
  // head.
  refused(open_ended, S::Cancelled, "Event " + missing.to_string() + " not found", {outcome, missing});
  refused(open_ended, S::Cancelled, "Event " + foreign.to_string() + " not found", {foreign});

  // Goes through because every refused attempt above left the intention pending.
  ASSERT_TRUE(step(open_ended, S::Claimed));
  const EventId ctx = tagged({"any"});
  // A context event is given here and would be listed as evidence in a receipt, yet it does not
  // count as outcome evidence; that has to be passed explicitly.
  refused(open_ended, S::Completed, "Input validation failed: completion requires outcome evidence",
          {}, ctx);
  refused(open_ended, S::Claimed,
          "Input validation failed: invalid prospective transition: Claimed -> Claimed");
  EXPECT_EQ(state_of(open_ended), S::Claimed);

  auto claimed_eval = evaluate_prospective(*engine, open_ended, "acme", std::nullopt);
  ASSERT_TRUE(claimed_eval);
  // With a due time cue, the state is the one thing standing against it, so exactly this reason
  // appears.
  EXPECT_EQ(claimed_eval->reasons, (std::vector<std::string>{"intention_not_pending"}));

  // Cancelling needs neither evidence nor eligibility.
  ASSERT_TRUE(step(future, S::Cancelled));
  refused(future, S::Cancelled,
          "Input validation failed: invalid prospective transition: Cancelled -> Cancelled");
}

TEST_F(ProspectiveTest, TransitionRecordAndReceipt) {
  const EventId intention = registered(intention_with(tags_cue({}, {"go"})));
  const EventId e1 = write_note("acme", "e1");
  const EventId ctx = tagged({"go"});
  // The same event is given twice as evidence, and the context is not among it, so the next checks
  // show how the combined list is formed.
  auto claim = step(intention, ProspectiveState::Claimed, {e1, e1}, ctx, "claim-key");
  ASSERT_TRUE(claim) << err(claim);
  EXPECT_EQ(claim->intention_event_id, intention);
  // The context event is appended after the caller's evidence. Repeats within the evidence itself
  // stay.
  EXPECT_EQ(claim->evidence, (std::vector<EventId>{e1, e1, ctx}));
  EXPECT_EQ(claim->to_json(), R"({"transition_event_id":")" + claim->transition_event_id.to_string() +
                                  R"(","intention_event_id":")" + intention.to_string() +
                                  R"(","previous_state":"pending","new_state":"claimed","evidence":[")" +
                                  e1.to_string() + R"(",")" + e1.to_string() + R"(",")" +
                                  ctx.to_string() + R"("]})");

  auto rec = engine->get(claim->transition_event_id);
  ASSERT_TRUE(rec);
  // Intentions are stored as LongTerm, their transitions as Artifact.
  EXPECT_EQ(rec->mem_type, MemoryType::Artifact);
  EXPECT_EQ(rec->scope, MemoryScope::Workspace);  // the intention's scope
  EXPECT_EQ(rec->actor, "agent-7");
  EXPECT_EQ(rec->idempotency_key, "claim-key");
  // The combined evidence first and the intention last. This parent link is how the state
  // derivation finds the record again.
  EXPECT_EQ(rec->caused_by, (std::vector<EventId>{e1, e1, ctx, intention}));
  EXPECT_EQ(rec->tags, (std::vector<std::string>{"epistemic", "kind:contextmap",
                                                 "subject:prospective:" + intention.to_string()}));
  auto env = rec->epistemic_envelope();
  ASSERT_TRUE(env && *env);
  const EpistemicEnvelope& e = **env;
  EXPECT_EQ(e.kind, MemoryKind::ContextMap);
  // The status follows the requested state: Asserted for a claim, and further down Validated for
  // completion and Invalidated for expiry.
  EXPECT_EQ(e.status, EpistemicStatus::Asserted);
  EXPECT_EQ(e.source, kProspectiveSource);
  EXPECT_EQ(e.confidence, 1.0);
  EXPECT_EQ(e.validity, (ValidityWindow{e.observed_at, std::nullopt}));
  EXPECT_EQ(to_json_string(e.provenance), R"({"biological_equivalence_claimed":false,"side_effect_free":true})");
  // One relationship to the intention plus three for the combined evidence {e1, e1, ctx}.
  ASSERT_EQ(e.relationships.size(), 4u);
  // The first relationship is the one to the intention, and its kind changes with the requested
  // state: TriggerWhen here, Validates and Invalidates in the cases below.
  EXPECT_EQ(e.relationships[0], (MemoryRelationship{RelationshipKind::TriggerWhen, intention, e.observed_at,
                                                    JsonValue(JsonObject{{"prospective_transition", true}})}));
  const std::vector<EventId> targets = {e1, e1, ctx};
  // Shifted by one because index 0 holds the intention.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(e.relationships[i + 1],
              (MemoryRelationship{RelationshipKind::DerivedFrom, targets[i], e.observed_at,
                                  JsonValue(JsonObject{{"role", "prospective_evidence"}})}));
  }
  JsonValue payload = rec->payload;
  payload.as_object()->erase(kEpistemicPayloadKey);
  // prospective_state is the field the derivation reads, and intention_event_id says which
  // intention the move belongs to, as distinct from others that merely appear in the evidence.
  EXPECT_EQ(to_json_string(payload),
            R"({"context_event_id":")" + ctx.to_string() + R"(","evidence":[")" + e1.to_string() +
                R"(",")" + e1.to_string() + R"(",")" + ctx.to_string() + R"("],"intention_event_id":")" +
                intention.to_string() +
                R"(","previous_state":"pending","prospective_state":"claimed","side_effect_executed":false})");

  // A context event already among the evidence is listed once.
  const std::uint64_t before = engine->total_records();
  // Claimed to Completed with evidence is a permitted move, so the key is the sole obstacle. It
  // was used for the claim, and a different transition under it is a conflict too.
  auto reused = step(intention, ProspectiveState::Completed, {ctx}, ctx, "claim-key");
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().is<OrviError::IdempotencyConflict>());
  EXPECT_EQ(engine->total_records(), before);
  // The same move without a key succeeds, which confirms that the conflict above left the state as
  // it was.
  auto done = step(intention, ProspectiveState::Completed, {ctx}, ctx);
  ASSERT_TRUE(done) << err(done);
  EXPECT_EQ(done->evidence, (std::vector<EventId>{ctx}));
  auto done_rec = engine->get(done->transition_event_id);
  auto done_env = done_rec->epistemic_envelope();
  EXPECT_EQ((*done_env)->status, EpistemicStatus::Validated);
  EXPECT_EQ((*done_env)->relationships[0].kind, RelationshipKind::Validates);
  EXPECT_EQ(state_of(intention), ProspectiveState::Completed);

  // Cancel and expire: invalidated / invalidates.
  const EventId gone = registered(intention_with(time_cue(HybridTimestamp{1, 0}, HybridTimestamp{2, 0})));
  auto expired = step(gone, ProspectiveState::Expired);
  ASSERT_TRUE(expired) << err(expired);
  auto exp_env = engine->get(expired->transition_event_id)->epistemic_envelope();
  EXPECT_EQ((*exp_env)->status, EpistemicStatus::Invalidated);
  EXPECT_EQ((*exp_env)->relationships[0].kind, RelationshipKind::Invalidates);
  // The key is present with a null value when no context was given, so a reader of the payload
  // finds it in either case.
  EXPECT_EQ(engine->get(expired->transition_event_id)->payload.find("context_event_id")->is_null(), true);
}

TEST_F(ProspectiveTest, ConcurrentClaimsOfOneIntentionLetExactlyOneThrough) {
  // Due since long ago and without an end, so every thread finds it eligible and the outcome
  // depends on the state alone.
  const EventId id = registered(intention_with(time_cue(HybridTimestamp{1, 0})));
  std::atomic<int> accepted{0}, refused_moves{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Captures by reference. That holds because all threads are joined before any of the captured
    // variables goes out of scope.
    threads.emplace_back([&] {
      auto r = step(id, ProspectiveState::Claimed);
      if (r) {
        // Counts just the expected refusal. Any other error raises neither counter, so the totals
        // 1 and 7 would not add up to the eight threads and the test would fail.
        ++accepted;
      } else if (r.error().message() ==
                 "Input validation failed: invalid prospective transition: Claimed -> Claimed") {
        ++refused_moves;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(refused_moves.load(), 7);
  // Checks the stored side as well: reading the state and writing the transition must act as one
  // step. Otherwise two threads could both read pending and both write a claim, leaving two
  // effects.
  EXPECT_EQ(engine->effects_of_scoped(id, "acme").size(), 1u);
}

TEST_F(ProspectiveTest, StateSurvivesReopen) {
  const EventId id = registered(intention_with(time_cue(HybridTimestamp{1, 0})));
  ASSERT_TRUE(step(id, ProspectiveState::Claimed));
  // After this the state has to come from the stored records, since it is derived from them and
  // not kept with the intention.
  reopen();
  EXPECT_EQ(state_of(id), ProspectiveState::Claimed);
  auto back = prospective_intention(*engine, id, "acme");
  ASSERT_TRUE(back);
  // The cue is checked as well as the state, so both the intention record and its transition must
  // have come through.
  EXPECT_EQ(back->cue.not_before, (HybridTimestamp{1, 0}));
}

}  // namespace
}  // namespace halvane
