// Skill lifecycle: the transition table, the side effects of deprecate and
// supersede, the refusal messages, the transition record and its tags.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "skills/lifecycle.h"

using namespace halvane;

namespace {

using S = LifecycleState;
using A = TransitionAction;

// The entry has no active event id, version or history, so a test that needs them sets them on the
// result. Its last_modified of 1'000 s lies far from kNow, so a transition that forgot to stamp
// the entry would show.
SkillRegistryEntry entry_in(S state) {
  SkillRegistryEntry e;
  e.skill_id = "s-1";
  e.state = state;
  e.last_modified = DateTime{1'000, 0};
  return e;
}

// Seconds, then nanoseconds. SupersedeSideRecord spells this instant out as
// 2026-01-02T03:04:05.123456789Z, so the two must change together. Nine fraction digits make a
// loss of precision visible in that text.
const DateTime kNow{1'767'323'045, 123'456'789};

}  // namespace

// Walks the full product of states and actions, so a pair that is not listed is checked as
// refused, not just skipped. With 8 states and 7 actions that makes 56 pairs: 9 must succeed and
// 47 must fail.
TEST(SkillLifecycle, TransitionTableIsExactlyTheAllowedPairs) {
  const std::vector<std::pair<std::pair<S, A>, S>> allowed = {
      {{S::Proposed, A::Submit}, S::PendingApproval},
      {{S::Proposed, A::Supersede}, S::Superseded},
      {{S::PendingApproval, A::Approve}, S::Approved},
      {{S::PendingApproval, A::Reject}, S::Rejected},
      {{S::PendingApproval, A::Supersede}, S::Superseded},
      {{S::Approved, A::Activate}, S::Active},
      {{S::Approved, A::Supersede}, S::Superseded},
      {{S::Active, A::Deprecate}, S::Deprecated},
      {{S::Deprecated, A::Retire}, S::Retired},
  };
  // Counts accepted transitions. The final comparison with the table's size catches a row listed
  // twice: ten rows would still give only nine acceptances.
  std::size_t seen = 0;
  // The casts below rely on both enums being numbered from 0 without gaps up to enum_count.
  for (std::size_t s = 0; s < enum_count<S>(); ++s) {
    for (std::size_t a = 0; a < enum_count<A>(); ++a) {
      const S from = static_cast<S>(s);
      const A action = static_cast<A>(a);
      // Stays empty for a pair outside the table, so one comparison with transition_target covers
      // both the allowed and the refused case.
      std::optional<S> expected;
      for (const auto& [pair, to] : allowed) {
        if (pair.first == from && pair.second == action) expected = to;
      }
      EXPECT_EQ(transition_target(from, action), expected)
          << text_name(from) << " " << text_name(action);
      // The braces hold actor, reason, proposal id and successor id, in that order. Just the actor
      // is given, so no transition may insist on the other three.
      auto out = apply_transition(entry_in(from), action, {"alice", {}, {}, {}}, kNow);
      EXPECT_EQ(out.has_value(), expected.has_value());
      if (out) {
        ++seen;
        EXPECT_EQ(out->entry.state, *expected);
        EXPECT_EQ(out->record.from_state, from);
        EXPECT_EQ(out->record.to_state, *expected);
        // Deprecate touches the entry's history instead and must leave this side record empty.
        EXPECT_EQ(out->supersede.has_value(), action == A::Supersede);
      } else {
        EXPECT_EQ(out.error().from_state, from);
      }
    }
  }
  EXPECT_EQ(seen, allowed.size());
}

// Retired, Rejected and Superseded are final and offer nothing. Active and Deprecated entries
// cannot be superseded, so their single step leads towards Retired.
TEST(SkillLifecycle, AvailableActionsInTableOrder) {
  const std::vector<std::pair<S, std::vector<A>>> cases = {
      {S::Proposed, {A::Submit, A::Supersede}},
      {S::PendingApproval, {A::Approve, A::Reject, A::Supersede}},
      {S::Approved, {A::Activate, A::Supersede}},
      {S::Active, {A::Deprecate}},
      {S::Deprecated, {A::Retire}},
      {S::Retired, {}},
      {S::Rejected, {}},
      {S::Superseded, {}},
  };
  for (const auto& [state, actions] : cases) {
    auto got = available_actions(state);
    // Vector equality compares order as well as content, so the right actions in another order
    // fail.
    EXPECT_EQ(std::vector<A>(got.begin(), got.end()), actions) << text_name(state);
  }
}

TEST(SkillLifecycle, DeprecateKeepsTheActiveVersion) {
  SkillRegistryEntry e = entry_in(S::Active);
  e.active_event_id = "e-7";
  // Non-default values, so that a transition which rebuilt the entry instead of copying it would
  // lose them and be noticed.
  e.graduated_at = DateTime{500, 0};
  e.tier = SkillTier::Gold;
  auto out = apply_transition(e, A::Deprecate, {"bob", "stale", {}, {}}, kNow);
  ASSERT_TRUE(out.has_value());
  // Must be an ASSERT, since the next line indexes the first element.
  ASSERT_EQ(out->entry.previous_versions.size(), 1u);
  const PreviousVersion& p = out->entry.previous_versions[0];
  EXPECT_EQ(p.event_id, "e-7");
  EXPECT_EQ(p.version, 0.0);  // no active_version
  // The time passed in also ends up in last_modified and in the record's ts, so all three agree
  // exactly.
  EXPECT_EQ(p.deprecated_at, kNow);
  EXPECT_EQ(p.deprecation_reason, std::optional<std::string>("stale"));
  EXPECT_FALSE(p.superseded_by.has_value());
  // The rest of the entry stays as it was.
  EXPECT_EQ(out->entry.active_event_id, e.active_event_id);
  EXPECT_EQ(out->entry.graduated_at, e.graduated_at);
  EXPECT_EQ(out->entry.tier, SkillTier::Gold);
  EXPECT_EQ(out->entry.last_modified, kNow);
  EXPECT_EQ(out->record.ts, kNow);
  EXPECT_EQ(out->record.reason, std::optional<std::string>("stale"));

  // Without an active event id nothing is appended.
  auto bare = apply_transition(entry_in(S::Active), A::Deprecate, {"bob", {}, {}, {}}, kNow);
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->entry.previous_versions.empty());
  // A missing event id only skips the history; the state change itself still happens.
  EXPECT_EQ(bare->entry.state, S::Deprecated);
}

TEST(SkillLifecycle, SupersedeSideRecord) {
  auto out = apply_transition(entry_in(S::Proposed), A::Supersede, {"carol", {}, {}, {}}, kNow);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->supersede.has_value());
  // A missing active event id becomes an empty string and a missing reason a default text, while a
  // missing successor stays absent.
  EXPECT_EQ(out->supersede->superseded_event_id, "");
  EXPECT_EQ(out->supersede->reason, "no reason provided");
  EXPECT_EQ(out->supersede->superseded_at, kNow);
  EXPECT_FALSE(out->supersede->superseded_by.has_value());
  // The record keeps the reason as given (absent), not the default text.
  EXPECT_EQ(to_json_string(to_json_value(out->record)),
            R"({"action":"supersede","actor":"carol","from_state":"proposed","skill_id":"s-1",)"
            R"("to_state":"superseded","ts":"2026-01-02T03:04:05.123456789Z"})");

  // The opposite case: with an active event id and all four arguments given, no fallback may
  // appear.
  SkillRegistryEntry e = entry_in(S::Approved);
  e.active_event_id = "e-1";
  auto full = apply_transition(e, A::Supersede, {"carol", "merged", "p-1", "e-2"}, kNow);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->supersede->superseded_event_id, "e-1");
  EXPECT_EQ(full->supersede->superseded_by, std::optional<std::string>("e-2"));
  EXPECT_EQ(full->supersede->reason, "merged");
  // The proposal id goes to the transition record, while the successor id is carried by both
  // records.
  EXPECT_EQ(full->record.proposal_eid, std::optional<std::string>("p-1"));
  EXPECT_EQ(full->record.superseded_by_eid, std::optional<std::string>("e-2"));
}

TEST(SkillLifecycle, Messages) {
  SkillRegistryEntry e = entry_in(S::Proposed);
  auto refused = apply_transition(e, A::Activate, {"a", {}, {}, {}}, kNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "cannot activate skill \"s-1\" from state proposed: no transition defined");
  // The id holds a quote, a backslash and a newline. The message escapes each of them, so 8
  // characters print as 11 and the message stays on one line.
  e.skill_id = "we\"ird\\\n";
  refused = apply_transition(e, A::Retire, {"a", {}, {}, {}}, kNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "cannot retire skill \"we\\\"ird\\\\\\n\" from state proposed: no transition defined");

  // The fallback differs from the expected action, so a failed parse cannot pass as a match.
  EXPECT_EQ(parse_transition_action("approve").value_or(A::Submit), A::Approve);
  // Names match exactly: a capital letter, a leading blank and the empty string are each refused.
  for (const char* bad : {"Approve", " approve", ""}) {
    auto r = parse_transition_action(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "unknown TransitionAction \"" + std::string(bad) +
                             "\" \u2014 valid: submit/approve/reject/activate/deprecate/retire/"
                             "supersede");
  }
  EXPECT_EQ(parse_lifecycle_state("pending_approval").value_or(S::Active), S::PendingApproval);
  auto unknown = parse_lifecycle_state("Active");
  ASSERT_FALSE(unknown.has_value());
  // Unlike the action's error, this one does not list the valid names.
  EXPECT_EQ(unknown.error(), "unknown LifecycleState \"Active\"");
}

TEST(SkillTransitionRecord, ReadAndTags) {
  // The action comes as a map with one key and a null value, which must read the same as the plain
  // string "activate". The unknown key is ignored, and the optional fields may be missing.
  auto v = parse_json(R"({"skill_id":"s 1","from_state":"approved","to_state":"active",
                          "action":{"activate":null},"actor":"alice \"a\"","ts":"2026-01-02T03:04:05Z",
                          "extra":1})");
  ASSERT_TRUE(v.has_value());
  auto r = read_transition_record(*v);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Tag order is part of the check. The blank in the skill id and the quotes in the actor go in
  // raw, whereas the refusal message escapes an id.
  EXPECT_EQ(transition_tags(*r),
            (std::vector<std::string>{"lifecycle_transition", "v1.5-REG6", "skill:s 1",
                                      "action:activate", "to_state:active",
                                      "actor:alice \"a\""}));

  struct Case {
    const char* text;
    const char* error;
  };
  // The array form stops after five valid values, one short of the six required fields. The error
  // counts the values present and names all nine fields, the three optional ones included.
  const Case cases[] = {
      {R"({"skill_id":"s","from_state":"approved","to_state":"active","action":"activate",
           "actor":"a"})",
       "missing field `ts`"},
      {R"({"skill_id":"s","from_state":"approved","to_state":"active","action":"promote",
           "actor":"a","ts":"2026-01-02T03:04:05Z"})",
       "unknown variant `promote`, expected one of `submit`, `approve`, `reject`, `activate`, "
       "`deprecate`, `retire`, `supersede`"},
      {R"(["s","approved","active","activate","a"])",
       "invalid length 5, expected struct TransitionRecord with 9 elements"},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced at once, so a new case must be well-formed JSON and fail in
    // the record reader, not in the parser.
    auto bad = read_transition_record(*parse_json(c.text));
    ASSERT_FALSE(bad.has_value()) << c.text;
    EXPECT_EQ(bad.error().message, c.error);
  }
}
