/*
 * Scores how well a bundle of retrieved records supports a query, and can store such a result as a
 * receipt. assess_metamemory reads each selected record again from the engine, checks the policy
 * and passes both to score_metamemory, which computes without touching storage. record_metamemory
 * is a separate step: it takes a finished assessment and a list of evidence ids, checks that the
 * ids exist for the tenant and writes one record without recomputing a score. The JSON readers
 * pick members by their position in the field tables, so tables and readers have to change
 * together.
 */
#include "metamemory/metamemory.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <unordered_set>

#include "engine/engine.h"
#include "typed_records/typed_records.h"

namespace halvane {

namespace {

// The order is a contract with from_json_text, which receives a position and not a name: the first
// two fields are integers, the other four are floats.
constexpr std::array<std::string_view, 6> kPolicyFields{
    "min_evidence_items",     "min_independent_actors", "min_query_coverage",
    "min_authority",          "min_support_confidence", "max_conflict_pressure"};
// The element count is also spelled out in the message text, so a field added to the table needs
// that text changed too.
constexpr JsonStructSpec kPolicySpec{"struct MetamemoryPolicy",
                                     "struct MetamemoryPolicy with 6 elements", kPolicyFields,
                                     kPolicyFields.size()};

// from_json_text relies on these positions: counts at 3 to 6, scores at 7 to 13, flags at 14 and
// 15, reasons at 16 and the closing flags from 17. Inserting a name shifts the ranges after it.
constexpr std::array<std::string_view, 20> kAssessmentFields{
    "tenant_id",
    "query",
    "goal_event_id",
    "evidence_items",
    "independent_actors",
    "query_terms",
    "covered_query_terms",
    "query_coverage",
    "authority_score",
    "evidence_sufficiency",
    "source_diversity",
    "mean_relevance",
    "conflict_pressure",
    "support_confidence",
    "unknown",
    "should_abstain",
    "reasons",
    "support_confidence_is_not_correctness_probability",
    "side_effect_executed",
    "biological_equivalence_claimed"};
constexpr JsonStructSpec kAssessmentSpec{"struct MetamemoryAssessment",
                                         "struct MetamemoryAssessment with 20 elements",
                                         kAssessmentFields, kAssessmentFields.size()};
// Bit i stands for the field at position i, so position 2 gives binary 100. The bit has to move if
// a field is inserted before it.
constexpr std::uint64_t kAssessmentOptional = 0b100;  // goal_event_id

// A 32-bit score copied into a stored payload: widened, null when not finite.
JsonValue widened(float v) {
  // JSON has no form for NaN or infinity, so such a score becomes null.
  if (!std::isfinite(v)) return JsonValue();
  return JsonValue(static_cast<double>(v));
}

// Caps the upper side only. A NaN fails the comparison and is returned unchanged.
float min1(float v) { return v > 1.0f ? 1.0f : v; }

}  // namespace

// ---------------------------------------------------------------------------
// Policy

JsonResult<MetamemoryPolicy> MetamemoryPolicy::from_json_text(std::string_view text) {
  MetamemoryPolicy p;
  HV_TRY(read_policy_json(text, kPolicySpec, [&](std::size_t i, JsonReader& r) -> JsonResult<void> {
    // Positions 0 and 1 are read as integers. The rest index the float array after subtracting 2,
    // so position 3 selects unit[1], min_authority.
    if (i < 2) {
      std::uint64_t* minimum = i == 0 ? &p.min_evidence_items : &p.min_independent_actors;
      HV_TRY_ASSIGN(*minimum, r.read_u64());
      return {};
    }
    float* unit[] = {&p.min_query_coverage, &p.min_authority, &p.min_support_confidence,
                     &p.max_conflict_pressure};
    HV_TRY_ASSIGN(*unit[i - 2], r.read_f32());
    return {};
  }));
  // Ranges are not checked here: a minimum of 0 parses and is refused only by validate.
  return p;
}

Result<void> MetamemoryPolicy::validate() const {
  // score_metamemory divides by both minima, so zero has to be refused before scoring.
  if (min_evidence_items == 0 || min_independent_actors == 0) {
    return unexpected(OrviError::input_validation(
        "metamemory evidence and actor minima must be greater than zero"));
  }
  // Each value is paired with its field name so that the message can name the first one out of
  // range, in this order.
  const std::array<std::pair<std::string_view, float>, 4> unit{{
      {"min_query_coverage", min_query_coverage},
      {"min_authority", min_authority},
      {"min_support_confidence", min_support_confidence},
      {"max_conflict_pressure", max_conflict_pressure},
  }};
  for (const auto& [name, v] : unit) {
    // The finiteness test is needed besides the range: NaN is neither below 0 nor above 1 and
    // would pass the two comparisons. Both ends, 0 and 1, are accepted.
    if (!std::isfinite(v) || v < 0.0f || v > 1.0f) {
      return unexpected(
          OrviError::input_validation(std::string(name) + " must be finite and in [0, 1]"));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Assessment JSON

std::string MetamemoryAssessment::to_json() const {
  // The keys match kAssessmentFields in name and order. Renaming one here means renaming it there
  // as well, or from_json_text no longer recognises this output.
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("tenant_id").string(tenant_id.value);
  w.key("query").string(query);
  w.key("goal_event_id");
  if (goal_event_id)
    goal_event_id->serialize(w);
  else
    w.null();
  w.key("evidence_items").u64(evidence_items);
  w.key("independent_actors").u64(independent_actors);
  w.key("query_terms").u64(query_terms);
  w.key("covered_query_terms").u64(covered_query_terms);
  w.key("query_coverage").f32(query_coverage);
  w.key("authority_score").f32(authority_score);
  w.key("evidence_sufficiency").f32(evidence_sufficiency);
  w.key("source_diversity").f32(source_diversity);
  w.key("mean_relevance").f32(mean_relevance);
  w.key("conflict_pressure").f32(conflict_pressure);
  w.key("support_confidence").f32(support_confidence);
  w.key("unknown").boolean(unknown);
  w.key("should_abstain").boolean(should_abstain);
  w.key("reasons").begin_array();
  for (const std::string& reason : reasons) w.string(reason);
  w.end_array();
  w.key("support_confidence_is_not_correctness_probability")
      .boolean(support_confidence_is_not_correctness_probability);
  w.key("side_effect_executed").boolean(side_effect_executed);
  w.key("biological_equivalence_claimed").boolean(biological_equivalence_claimed);
  w.end_object();
  return out;
}

JsonResult<MetamemoryAssessment> MetamemoryAssessment::from_json_text(std::string_view text) {
  MetamemoryAssessment a;
  HV_TRY(read_struct_json(
      text, kAssessmentSpec, kAssessmentOptional,
      [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
        // These arrays list members in table order, so subtracting the start of a range gives the
        // member: position 9 becomes scores[2], evidence_sufficiency. They are rebuilt on each
        // call and point into the local assessment.
        std::uint64_t* counts[] = {&a.evidence_items, &a.independent_actors, &a.query_terms,
                                   &a.covered_query_terms};
        float* scores[] = {&a.query_coverage,    &a.authority_score, &a.evidence_sufficiency,
                           &a.source_diversity,  &a.mean_relevance,  &a.conflict_pressure,
                           &a.support_confidence};
        bool* flags[] = {&a.unknown, &a.should_abstain};
        // These three are read from the text like other flags, so a parsed assessment can hold
        // values that differ from the defaults.
        bool* fixed[] = {&a.support_confidence_is_not_correctness_probability,
                         &a.side_effect_executed, &a.biological_equivalence_claimed};
        if (i == 0) {
          HV_TRY_ASSIGN(a.tenant_id, TenantId::deserialize(rr));
          return {};
        }
        if (i == 1) return rr.read_string(a.query);
        if (i == 2) {
          HV_TRY_ASSIGN(a.goal_event_id, read_optional_event_id(rr));
          return {};
        }
        if (i < 7) {
          HV_TRY_ASSIGN(*counts[i - 3], rr.read_u64());
          return {};
        }
        if (i < 14) {
          HV_TRY_ASSIGN(*scores[i - 7], rr.read_f32());
          return {};
        }
        if (i < 16) {
          HV_TRY_ASSIGN(*flags[i - 14], rr.read_bool());
          return {};
        }
        if (i == 16) return rr.read_string_list(a.reasons);
        HV_TRY_ASSIGN(*fixed[i - 17], rr.read_bool());
        return {};
      }));
  return a;
}

// ---------------------------------------------------------------------------
// Scoring

std::vector<std::string> metamemory_query_terms(std::string_view query) {
  // The set removes repeated words, so a word used twice in the query counts once in the coverage,
  // and it gives the terms a sorted order.
  std::set<std::string> terms;
  for (std::string& w : unicode_words(query, 1)) {
    // The length is in bytes: "of" is dropped and "cat" is kept, while a shorter word made of
    // multibyte characters can also pass.
    if (w.size() > 2) terms.insert(std::move(w));
  }
  return std::vector<std::string>(terms.begin(), terms.end());
}

float metamemory_authority_weight(std::optional<EpistemicStatus> status) {
  // A record without an envelope has no status and weighs the same as a provisional one.
  if (!status) return 0.5f;
  // The weights lie between 0 and 1. An invalidated record adds nothing to the sum but still
  // counts as an item, so it pulls the mean authority down.
  switch (*status) {
    case EpistemicStatus::Observed: return 0.7f;
    case EpistemicStatus::Asserted: return 0.85f;
    case EpistemicStatus::Provisional: return 0.5f;
    case EpistemicStatus::Validated: return 1.0f;
    case EpistemicStatus::Invalidated: return 0.0f;
    case EpistemicStatus::Contested: return 0.25f;
  }
  // Reached only when the status holds a value outside the listed enumerators.
  return 0.5f;
}

MetamemoryAssessment score_metamemory(const ExecutiveContextBundle& bundle,
                                      const std::vector<MetamemoryEvidence>& items,
                                      const MetamemoryPolicy& policy) {
  MetamemoryAssessment a;
  a.tenant_id = bundle.tenant_id;
  a.query = bundle.query;
  a.goal_event_id = bundle.goal_event_id;

  const std::vector<std::string> terms = metamemory_query_terms(bundle.query);
  // Both sets count distinct values across all items: ten records by one actor are one independent
  // actor, and a term found in several records is covered once.
  std::unordered_set<std::string> actors;
  std::unordered_set<std::string> covered;
  float authority_sum = 0.0f;
  float relevance_sum = 0.0f;
  for (const MetamemoryEvidence& item : items) {
    actors.insert(item.record.actor);
    // Subject, tags and payload are joined with spaces so that a term cannot match across the seam
    // between two of them.
    std::string text = item.subject.value_or(std::string());
    text += ' ';
    for (std::size_t i = 0; i < item.record.tags.size(); ++i) {
      if (i > 0) text += ' ';
      text += item.record.tags[i];
    }
    text += ' ';
    // The payload is searched as JSON text, so a term can match a member name as well as a value.
    text += to_json_string(item.record.payload);
    const std::string evidence = unicode_lowercase(text);
    for (const std::string& term : terms) {
      // This is a substring search, not a word match: the term "car" is also covered by "scarce".
      if (evidence.find(term) != std::string::npos) covered.insert(term);
    }
    // A missing confidence counts as one half. A record without an envelope therefore contributes
    // 0.5 times 0.5, or 0.25, to the authority sum.
    const float confidence =
        item.confidence ? static_cast<float>(*item.confidence) : 0.5f;
    authority_sum += metamemory_authority_weight(item.status) * confidence;
    // Clamped per item, so one score out of range cannot be averaged against the others.
    relevance_sum += std::clamp(item.relevance_score, 0.0f, 1.0f);
  }

  std::uint64_t conflicts = 0;
  for (const ContextExclusion& e : bundle.excluded) {
    // Records left out for another reason do not count as conflicts. The counted ones are not
    // among the scored items; they enter only through the pressure ratio.
    if (e.reason == ContextExclusionReason::Invalidated ||
        e.reason == ContextExclusionReason::Contested) {
      ++conflicts;
    }
  }

  a.evidence_items = items.size();
  a.independent_actors = actors.size();
  a.query_terms = terms.size();
  a.covered_query_terms = covered.size();
  const auto n = static_cast<float>(a.evidence_items);
  const auto t = static_cast<float>(a.query_terms);
  const auto c = static_cast<float>(a.covered_query_terms);
  const auto k = static_cast<float>(conflicts);
  // The zero tests here and below avoid dividing 0 by 0. The NaN would make the threshold
  // comparisons further down false and so hide the gap.
  a.query_coverage = a.query_terms == 0 ? 0.0f : c / t;
  a.authority_score = a.evidence_items == 0 ? 0.0f : authority_sum / n;
  a.mean_relevance = a.evidence_items == 0 ? 0.0f : relevance_sum / n;
  // The share of conflicts among items and conflicts together: 6 items and 2 conflicts give 2 / 8,
  // or 0.25.
  a.conflict_pressure = a.evidence_items + conflicts == 0
                            ? 0.0f
                            : k / static_cast<float>(a.evidence_items + conflicts);
  // Reaching the minimum gives the full score and more adds nothing: against a minimum of 4, 3
  // items give 0.75 and 8 give 1.
  a.evidence_sufficiency = min1(n / static_cast<float>(policy.min_evidence_items));
  a.source_diversity =
      min1(static_cast<float>(a.independent_actors) / static_cast<float>(policy.min_independent_actors));

  // The five positive weights add up to 1, and conflict can take off up to 0.25. Authority 0.6,
  // coverage 0.5, sufficiency 1, diversity 0.5, relevance 0.8 and conflict 0.2 give 0.15 + 0.15 +
  // 0.2 + 0.075 + 0.08 - 0.05 = 0.605. Regrouping these float steps may change the last bits of
  // the result.
  float s = 0.25f * a.authority_score + 0.3f * a.query_coverage;
  s = s + 0.2f * a.evidence_sufficiency;
  s = 0.15f * a.source_diversity + s;
  s = 0.1f * a.mean_relevance + s;
  s = s - 0.25f * a.conflict_pressure;
  // The conflict penalty can push a weak sum below zero; the upper bound also catches rounding and
  // confidences above 1.
  if (s < 0.0f) s = 0.0f;
  if (s > 1.0f) s = 1.0f;
  a.support_confidence = s;

  // The comparisons are strict, so a value equal to its threshold passes, for the minima and for
  // the conflict maximum alike.
  const bool few_items = a.evidence_items < policy.min_evidence_items;
  const bool few_actors = a.independent_actors < policy.min_independent_actors;
  const bool coverage_gap = a.query_coverage < policy.min_query_coverage;
  const bool weak_authority = a.authority_score < policy.min_authority;
  const bool conflict = a.conflict_pressure > policy.max_conflict_pressure;
  const bool low_support = a.support_confidence < policy.min_support_confidence;
  if (few_items) a.reasons.emplace_back(kReasonInsufficientEvidence);
  if (few_actors) a.reasons.emplace_back(kReasonInsufficientDiversity);
  if (coverage_gap) a.reasons.emplace_back(kReasonCoverageGap);
  if (weak_authority) a.reasons.emplace_back(kReasonWeakAuthority);
  if (conflict) a.reasons.emplace_back(kReasonConflict);
  if (low_support) a.reasons.emplace_back(kReasonLowSupport);

  // Narrower than abstaining: too few actors, conflict or low support alone lead to abstention
  // without marking the answer unknown.
  a.unknown = a.evidence_items == 0 || coverage_gap || weak_authority;
  // With minima above zero, having no items also means few_items, so this is true exactly when at
  // least one reason was listed.
  a.should_abstain = a.unknown || few_items || few_actors || conflict || low_support;
  return a;
}

Result<MetamemoryAssessment> assess_metamemory(StorageEngine& engine,
                                               const ExecutiveContextBundle& bundle,
                                               const MetamemoryPolicy& policy) {
  std::vector<MetamemoryEvidence> items;
  items.reserve(bundle.selected.size());
  for (const WorkingContextItem& selected : bundle.selected) {
    // The stored record is read again and used in place of the bundle's copy. One failed read ends
    // the whole assessment, so scores are not computed from a partial set.
    HV_TRY_ASSIGN(CausalRecord stored,
                  get_live_record(engine, selected.record.event_id, bundle.tenant_id.view()));
    HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> envelope, stored.epistemic_envelope());
    MetamemoryEvidence item;
    // Relevance belongs to the retrieval and not to the record, so it is taken from the bundle.
    item.relevance_score = selected.relevance_score;
    // Without an envelope the three optional members stay empty and scoring falls back to its
    // middle weights.
    if (envelope) {
      item.subject = std::move(envelope->subject);
      item.status = envelope->status;
      item.confidence = envelope->confidence;
    }
    // Moved last, because the envelope has to be read from the record first.
    item.record = std::move(stored);
    items.push_back(std::move(item));
  }
  // Checked after the reads, so the error of an unreadable record comes before that of a bad
  // policy, but ahead of scoring, which divides by the minima.
  HV_TRY(policy.validate());
  return score_metamemory(bundle, items, policy);
}

// ---------------------------------------------------------------------------
// Receipts

std::string MetamemoryReceipt::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("receipt_event_id");
  receipt_event_id.serialize(w);
  w.key("goal_event_id");
  if (goal_event_id)
    goal_event_id->serialize(w);
  else
    w.null();
  w.key("evidence");
  write_event_id_list(w, evidence);
  w.key("support_confidence").f32(support_confidence);
  w.key("unknown").boolean(unknown);
  w.key("should_abstain").boolean(should_abstain);
  w.end_object();
  return out;
}

Result<MetamemoryReceipt> record_metamemory(StorageEngine& engine,
                                            const MetamemoryAssessment& assessment,
                                            const std::vector<EventId>& evidence,
                                            std::string actor,
                                            std::optional<std::string> idempotency_key) {
  // The assessment comes from the caller and need not have been produced by assess_metamemory, so
  // its tenant id is validated before it is used for lookups.
  if (auto ok = TenantId::validate(assessment.tenant_id.value); !ok) {
    return unexpected(OrviError::invalid_tenant_id(ok.error()));
  }
  const std::string_view tenant = assessment.tenant_id.view();
  if (assessment.goal_event_id && !engine.get_scoped(*assessment.goal_event_id, tenant)) {
    return unexpected(OrviError::event_not_found(*assessment.goal_event_id));
  }
  // Every id is checked, including those that receipt_parents may leave out, and the first failure
  // returns before anything is written.
  for (const EventId& id : evidence) HV_TRY(get_live_record(engine, id, tenant));
  // Evidence of more records than a record may name as parents names the
  // first of them in the caller's order; the payload's "evidence" lists all.
  const std::vector<EventId> parents = receipt_parents(engine, assessment.goal_event_id, evidence);

  const HybridTimestamp now = engine.clock()->now();
  // Receipts without a goal all share the subject "metamemory:unanchored".
  const std::string subject =
      "metamemory:" + (assessment.goal_event_id ? assessment.goal_event_id->to_string()
                                                : std::string("unanchored"));
  JsonObject provenance;
  provenance.insert_or_assign("biological_equivalence_claimed", JsonValue(false));
  provenance.insert_or_assign("confidence_semantics",
                              JsonValue("retrieval_support_not_correctness_probability"));
  provenance.insert_or_assign("side_effect_free", JsonValue(true));
  // An abstaining assessment is stored as provisional. Should the receipt later be scored as
  // evidence itself, that status weighs 0.5 where an asserted one weighs 0.85.
  const EpistemicEnvelope envelope = typed_record_envelope(
      MemoryKind::ContextMap,
      assessment.should_abstain ? EpistemicStatus::Provisional : EpistemicStatus::Asserted,
      kMetamemorySource, subject, now, static_cast<double>(assessment.support_confidence),
      JsonValue(std::move(provenance)),
      role_relationships(parents, assessment.goal_event_id, "goal_anchor", "metamemory_evidence",
                         now));

  // Built from the caller's full list and not from the parents, so ids beyond the parent limit are
  // still recorded.
  JsonArray evidence_json;
  evidence_json.reserve(evidence.size());
  for (const EventId& id : evidence) evidence_json.push_back(id.to_json_value());
  JsonArray reasons;
  reasons.reserve(assessment.reasons.size());
  for (const std::string& r : assessment.reasons) reasons.push_back(JsonValue(r));
  JsonObject payload;
  // Only part of the assessment is stored: term counts, sufficiency, diversity and mean relevance
  // are left out, so the payload cannot be read back with MetamemoryAssessment::from_json_text.
  payload.insert_or_assign("authority_score", widened(assessment.authority_score));
  payload.insert_or_assign("conflict_pressure", widened(assessment.conflict_pressure));
  payload.insert_or_assign("evidence", JsonValue(std::move(evidence_json)));
  // Copied from the assessment, so it can differ from the length of "evidence", which the caller
  // supplies separately.
  payload.insert_or_assign("evidence_items", JsonValue(assessment.evidence_items));
  payload.insert_or_assign("goal_event_id", assessment.goal_event_id
                                                ? assessment.goal_event_id->to_json_value()
                                                : JsonValue());
  payload.insert_or_assign("independent_actors", JsonValue(assessment.independent_actors));
  payload.insert_or_assign("query", JsonValue(assessment.query));
  payload.insert_or_assign("query_coverage", widened(assessment.query_coverage));
  payload.insert_or_assign("reasons", JsonValue(std::move(reasons)));
  payload.insert_or_assign("should_abstain", JsonValue(assessment.should_abstain));
  // Written as a literal, whatever the assessment's own flag holds; the same goes for the
  // probability disclaimer below.
  payload.insert_or_assign("side_effect_executed", JsonValue(false));
  payload.insert_or_assign("support_confidence", widened(assessment.support_confidence));
  payload.insert_or_assign("support_confidence_is_not_correctness_probability", JsonValue(true));
  payload.insert_or_assign("unknown", JsonValue(assessment.unknown));

  // Hands over the limited parent list, the same one the envelope's relationships were built from,
  // so the two agree.
  HV_TRY_ASSIGN(EventId receipt,
                engine.write_epistemic(assessment.tenant_id, MemoryScope::Workspace,
                                       JsonValue(std::move(payload)), envelope, std::move(actor),
                                       parents, std::move(idempotency_key)));
  // Returns the caller's full evidence list and the score as the original 32-bit float.
  return MetamemoryReceipt{receipt,
                           assessment.goal_event_id,
                           evidence,
                           assessment.support_confidence,
                           assessment.unknown,
                           assessment.should_abstain};
}

}  // namespace halvane
