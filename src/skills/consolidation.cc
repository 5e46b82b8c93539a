// Replay candidate selection and the selection report's JSON forms.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/epistemic.h"
#include "skills/consolidation.h"
#include "engine/engine.h"
#include "typed_records/typed_records.h"

namespace halvane {

namespace {

// ---------------------------------------------------------------------------
// Report reading: one field setter per record for the values that are not
// records themselves, shared by the value and the text readers.

constexpr std::string_view kSignalFields[] = {"surprise",    "prediction_error", "contradiction",
                                              "failure",     "consequence",      "novelty",
                                              "rehearsal_deficit"};
// The readers hand their callback a field's position in the name array, and the signal readers use
// that position to index kSignalMembers. The two arrays must therefore keep the same order, or
// values would land in the wrong signal without an error.
constexpr JsonStructSpec kSignalsSpec{"struct ReplaySignals", "struct ReplaySignals with 7 elements",
                                      kSignalFields, 7};

constexpr std::string_view kCandidateFields[] = {"event_id", "subject", "kind",
                                                 "score",    "signals", "reasons"};
constexpr JsonStructSpec kCandidateSpec{"struct ReplayCandidate",
                                        "struct ReplayCandidate with 6 elements", kCandidateFields, 6};
// Positions in kCandidateFields that need their own handling. Reordering the names means updating
// these two constants and the case numbers in set_candidate_field together.
constexpr std::size_t kCandidateSignals = 4;
constexpr std::size_t kCandidateReasons = 5;

constexpr std::string_view kReportFields[] = {"tenant_id",  "scanned",
                                              "typed_current_eligible", "candidates",
                                              "promotion_performed",    "held_out_validation_required"};
constexpr JsonStructSpec kReportSpec{"struct ReplaySelectionReport",
                                     "struct ReplaySelectionReport with 6 elements", kReportFields, 6};
// Position of "candidates" in kReportFields. Both report readers divert this index before calling
// set_report_field, which has no case for it.
constexpr std::size_t kReportCandidates = 3;

// The signals in their order.
constexpr float ReplaySignals::*kSignalMembers[] = {
    &ReplaySignals::surprise,    &ReplaySignals::prediction_error, &ReplaySignals::contradiction,
    &ReplaySignals::failure,     &ReplaySignals::consequence,      &ReplaySignals::novelty,
    &ReplaySignals::rehearsal_deficit};

// Turns the first field not marked in `seen` into an error. The value readers pass plain_error for
// a bare message, while the text readers pass a lambda that routes the message through
// JsonReader::error.
template <class MakeErr>
JsonResult<void> require_all(const std::vector<bool>& seen, std::span<const std::string_view> fields,
                             MakeErr&& make_err) {
  if (auto missing = first_missing_field(seen, fields)) {
    return unexpected(make_err(std::move(*missing)));
  }
  return {};
}

JsonError plain_error(std::string message) { return JsonError{std::move(message)}; }

// Candidate fields other than signals (4).
JsonResult<void> set_candidate_field(ReplayCandidate& c, std::size_t i, const JsonValue& v) {
  // The default branch is meant for index 5, reasons. Index 4 would land there too and be parsed
  // as a string list, so callers must divert signals before calling.
  switch (i) {
    case 0: {
      HV_TRY_ASSIGN(c.event_id, EventId::from_json_value(v));
      return {};
    }
    case 1: {
      HV_TRY_ASSIGN(c.subject, json_value_to_string(v));
      return {};
    }
    case 2: {
      HV_TRY_ASSIGN(c.kind, enum_from_json_value<MemoryKind>(v));
      return {};
    }
    case 3: {
      HV_TRY_ASSIGN(c.score, json_value_to_f32(v));
      return {};
    }
    default: {
      HV_TRY_ASSIGN(c.reasons, string_list_from_value(v));
      return {};
    }
  }
}

// Report fields other than candidates (3).
JsonResult<void> set_report_field(ReplaySelectionReport& r, std::size_t i, const JsonValue& v) {
  // The default branch stands for index 5. Index 3 would also reach it and be read as a boolean,
  // which is why callers handle the candidates themselves first.
  switch (i) {
    case 0: {
      HV_TRY_ASSIGN(r.tenant_id, json_value_to_string(v));
      return {};
    }
    case 1: {
      HV_TRY_ASSIGN(r.scanned, json_value_to_unsigned(v, UINT64_MAX, "u64"));
      return {};
    }
    case 2: {
      HV_TRY_ASSIGN(r.typed_current_eligible, json_value_to_unsigned(v, UINT64_MAX, "u64"));
      return {};
    }
    case 4: {
      HV_TRY_ASSIGN(r.promotion_performed, json_value_to_bool(v));
      return {};
    }
    default: {
      HV_TRY_ASSIGN(r.held_out_validation_required, json_value_to_bool(v));
      return {};
    }
  }
}

JsonResult<ReplaySignals> signals_from_value(const JsonValue& v) {
  ReplaySignals s;
  std::vector<bool> seen;
  HV_TRY(json_read_struct_value(v, kSignalsSpec, seen,
                                [&](std::size_t i, const JsonValue& fv) -> JsonResult<void> {
                                  // The member pointer table lets one assignment serve all seven
                                  // signals: index 2, for example, writes s.contradiction. Values
                                  // are stored as read, with no clamping to [0, 1] here.
                                  HV_TRY_ASSIGN(s.*kSignalMembers[i], json_value_to_f32(fv));
                                  return {};
                                }));
  HV_TRY(require_all(seen, kSignalFields, plain_error));
  return s;
}

JsonResult<ReplayCandidate> candidate_from_value(const JsonValue& v) {
  ReplayCandidate c;
  std::vector<bool> seen;
  HV_TRY(json_read_struct_value(v, kCandidateSpec, seen,
                                [&](std::size_t i, const JsonValue& fv) -> JsonResult<void> {
                                  // Only signals is a nested record, so it recurses into
                                  // signals_from_value. The other fields, reasons included, go
                                  // through the shared setter.
                                  if (i != kCandidateSignals) return set_candidate_field(c, i, fv);
                                  HV_TRY_ASSIGN(c.signals, signals_from_value(fv));
                                  return {};
                                }));
  HV_TRY(require_all(seen, kCandidateFields, plain_error));
  return c;
}

// Text readers: records are read field by field so that a repeated key is
// seen; plain values go through the value setters.
JsonResult<ReplaySignals> read_signals(JsonReader& r) {
  ReplaySignals s;
  std::vector<bool> seen;
  HV_TRY(json_read_struct(r, kSignalsSpec, seen, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    HV_TRY_ASSIGN(s.*kSignalMembers[i], rr.read_f32());
    return {};
  }));
  HV_TRY(require_all(seen, kSignalFields, [&](std::string m) { return r.error(std::move(m)); }));
  return s;
}

JsonResult<ReplayCandidate> read_candidate(JsonReader& r) {
  ReplayCandidate c;
  std::vector<bool> seen;
  HV_TRY(json_read_struct(r, kCandidateSpec, seen, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    // Nested signals are read straight from the reader rather than through a JsonValue, so that
    // repeated keys inside them are noticed as well.
    if (i == kCandidateSignals) {
      HV_TRY_ASSIGN(c.signals, read_signals(rr));
      return {};
    }
    // Reasons are also streamed from the reader, so the default branch of set_candidate_field is
    // used by the value reader alone.
    if (i == kCandidateReasons) return rr.read_string_list(c.reasons);
    HV_TRY_ASSIGN(JsonValue v, rr.read_value());
    auto set = set_candidate_field(c, i, v);
    // The setter works on a detached JsonValue and returns a bare message, so the message is
    // passed through the reader's error() to match the other errors of the text path.
    if (!set) return unexpected(rr.error(std::move(set.error().message)));
    return {};
  }));
  HV_TRY(require_all(seen, kCandidateFields, [&](std::string m) { return r.error(std::move(m)); }));
  return c;
}

// The keys are spelled out by hand and follow the order of kSignalFields. A new signal has to be
// added here as well as in the tables, because this writer does not loop over them.
void write_signals(JsonWriter& w, const ReplaySignals& s) {
  w.begin_object();
  w.key("surprise").f32(s.surprise);
  w.key("prediction_error").f32(s.prediction_error);
  w.key("contradiction").f32(s.contradiction);
  w.key("failure").f32(s.failure);
  w.key("consequence").f32(s.consequence);
  w.key("novelty").f32(s.novelty);
  w.key("rehearsal_deficit").f32(s.rehearsal_deficit);
  w.end_object();
}

// Builds the same seven entries as write_signals, but from the tables, so it follows any change
// made to kSignalFields and kSignalMembers.
JsonValue signals_value(const ReplaySignals& s) {
  JsonObject o;
  for (std::size_t i = 0; i < std::size(kSignalFields); ++i) {
    o.insert_or_assign(std::string(kSignalFields[i]), JsonValue(s.*kSignalMembers[i]));
  }
  return JsonValue(std::move(o));
}

// ---------------------------------------------------------------------------
// Signals

// The number under `key` of an object provenance, clamped to [0, 1] in
// double precision and narrowed; 0 for anything that is not a number.
float provenance_signal(const JsonValue& provenance, std::string_view key) {
  const JsonValue* v = provenance.find(key);
  if (v == nullptr) return 0.0f;
  const std::optional<double> d = v->as_f64();
  if (!d) return 0.0f;
  // Clamping happens before narrowing, so a hint of 1.7 becomes 1 and -0.2 becomes 0. Keeping
  // signals in this range is what keeps the weighted score within the range that min_score is
  // checked against.
  return static_cast<float>(std::clamp(*d, 0.0, 1.0));
}

bool is_contradiction(RelationshipKind k) {
  return k == RelationshipKind::Contradicts || k == RelationshipKind::Invalidates;
}

// Either sign is enough: a boolean false under "success", or the exact string "failed" under
// "status". A payload with success true and status "failed" therefore still counts as a failure.
bool payload_reports_failure(const JsonValue& payload) {
  const JsonValue* success = payload.find("success");
  if (success != nullptr && success->as_bool() == std::optional<bool>(false)) return true;
  const JsonValue* status = payload.find("status");
  return status != nullptr && status->is_string() && *status->as_string() == "failed";
}

// One weight per signal, in kSignalMembers order. They add up to 1.00, so signals in [0, 1] give a
// score in [0, 1] apart from float rounding. Changing one weight means rebalancing the others to
// keep min_score meaningful.
constexpr float kSignalWeights[] = {0.18f, 0.18f, 0.16f, 0.16f, 0.12f, 0.08f, 0.12f};
// Parallel to kSignalWeights. Two names differ from the JSON field names: consequence is reported
// as "high_consequence" and rehearsal_deficit as "under_rehearsed".
constexpr std::string_view kReasonNames[] = {"surprise",         "prediction_error", "contradiction",
                                             "failure",          "high_consequence", "novelty",
                                             "under_rehearsed"};
// A signal at or above this value adds its reason to the candidate. It affects the explanation
// only, not the score or admission.
constexpr float kStrongSignal = 0.5f;

}  // namespace

Result<void> check_replay_selection_policy(const ReplaySelectionPolicy& p) {
  if (p.max_candidates < 1 || p.max_candidates > 1000) {
    return unexpected(OrviError::input_validation("max_candidates must be in 1..=1000"));
  }
  // The upper bound is max_candidates, which the test above has already limited to 1..=1000, so
  // max_per_subject never exceeds 1000 either.
  if (p.max_per_subject < 1 || p.max_per_subject > p.max_candidates) {
    return unexpected(OrviError::input_validation("max_per_subject must be in 1..=max_candidates"));
  }
  // The isfinite test is needed for NaN, since both range comparisons are false for it. Without it
  // a NaN min_score would pass, and no score would then compare as greater or equal.
  if (!std::isfinite(p.min_score) || p.min_score < 0.0f || p.min_score > 1.0f) {
    return unexpected(OrviError::input_validation("min_score must be finite and in [0, 1]"));
  }
  if (p.scan_limit == 0) {
    return unexpected(OrviError::input_validation("scan_limit must be greater than zero"));
  }
  return {};
}

namespace {

struct EffectFindings {
  bool contradicted = false;
  std::uint64_t replays = 0;
};

// What the tenant's live effects of `id` say about it: a contradicts or
// invalidates link marks it contradicted, each replayed_from link counts a
// replay.
Result<EffectFindings> inspect_effects(StorageEngine& engine, const EventId& id,
                                       std::string_view tenant_id) {
  EffectFindings f;
  for (const EventId& effect_id : engine.effects_of_scoped(id, tenant_id)) {
    std::optional<CausalRecord> effect = engine.get(effect_id);
    // The null test has to come first because the other two dereference the record. The tenant is
    // compared again on the record itself, and deleted effects have no say.
    if (!effect || effect->tenant_id.view() != tenant_id || effect->deleted_at) continue;
    // An envelope that fails to decode ends the inspection with an error, which
    // select_replay_candidates passes on, so the whole selection fails. An absent envelope just
    // skips this effect.
    HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> envelope, effect->epistemic_envelope());
    if (!envelope) continue;
    for (const MemoryRelationship& rel : envelope->relationships) {
      // An effect can link to several memories, and only its links to `id` matter here. Replays
      // are counted per link, so one effect with two replayed_from links to `id` adds 2.
      if (rel.target != id) continue;
      if (is_contradiction(rel.kind)) f.contradicted = true;
      if (rel.kind == RelationshipKind::ReplayedFrom) ++f.replays;
    }
  }
  return f;
}

ReplayCandidate score_memory(const CausalRecord& record, const EpistemicEnvelope& env,
                             const EffectFindings& effects) {
  ReplayCandidate c;
  c.event_id = record.event_id;
  c.subject = env.subject;
  c.kind = env.kind;
  ReplaySignals& s = c.signals;
  const JsonValue& prov = env.provenance;
  s.surprise = provenance_signal(prov, "surprise");
  s.prediction_error = provenance_signal(prov, "prediction_error");
  // Looks at the memory's own outgoing links, whatever their target. Together with
  // effects.contradicted this covers both ends: if B contradicts A, B is marked through its own
  // link, and A when B is among its live effects.
  const bool own_contradiction =
      std::any_of(env.relationships.begin(), env.relationships.end(),
                  [](const MemoryRelationship& rel) { return is_contradiction(rel.kind); });
  s.contradiction =
      env.status == EpistemicStatus::Contested || effects.contradicted || own_contradiction ? 1.0f
                                                                                          : 0.0f;
  // The checks run from strongest to weakest. An invalidated memory scores 1 whatever its kind,
  // then an outcome whose payload reports failure does. Any other memory, including an outcome
  // without such a report, falls back to the provenance hint.
  if (env.status == EpistemicStatus::Invalidated) {
    s.failure = 1.0f;
  } else if (env.kind == MemoryKind::Outcome && payload_reports_failure(record.payload)) {
    s.failure = 1.0f;
  } else {
    s.failure = provenance_signal(prov, "failure");
  }
  // The three hints are alternatives, not parts of a sum: risk 0.7 with loss 0.4 gives 0.7.
  // Missing ones count as 0, so one present key is enough.
  s.consequence = std::max({provenance_signal(prov, "consequence"), provenance_signal(prov, "risk"),
                            provenance_signal(prov, "loss")});
  s.novelty = provenance_signal(prov, "novelty");
  // Falls as a memory is used, with a replay weighing as much as two accesses. No use gives 1, one
  // access gives 0.5 and one replay about 0.33. The result stays above 0 and the denominator is at
  // least 1, so there is no division by zero.
  s.rehearsal_deficit =
      1.0f / (1.0f + static_cast<float>(record.access_count) +
              2.0f * static_cast<float>(effects.replays));

  // A contested memory with no provenance hints, accesses, replays or failure has contradiction 1
  // and rehearsal_deficit 1. It scores 0.16 + 0.12 = 0.28, with the reasons "contradiction" and
  // "under_rehearsed".
  float score = 0.0f;
  for (std::size_t i = 0; i < std::size(kSignalWeights); ++i) {
    const float signal = s.*kSignalMembers[i];
    score = score + kSignalWeights[i] * signal;
    if (signal >= kStrongSignal) c.reasons.emplace_back(kReasonNames[i]);
  }
  c.score = score;
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// ReplaySelectionReport

void ReplaySelectionReport::serialize(JsonWriter& w) const {
  // Keys are written in kReportFields order, and the candidate keys below follow kCandidateFields.
  // These names must match what the readers require, since a report lacking any of the fields is
  // rejected on reading.
  w.begin_object();
  w.key("tenant_id").string(tenant_id);
  w.key("scanned").u64(scanned);
  w.key("typed_current_eligible").u64(typed_current_eligible);
  w.key("candidates").begin_array();
  for (const ReplayCandidate& c : candidates) {
    w.begin_object();
    w.key("event_id");
    c.event_id.serialize(w);
    w.key("subject").string(c.subject);
    w.key("kind").string(text_name(c.kind));
    w.key("score").f32(c.score);
    w.key("signals");
    write_signals(w, c.signals);
    w.key("reasons").begin_array();
    for (const std::string& reason : c.reasons) w.string(reason);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("promotion_performed").boolean(promotion_performed);
  w.key("held_out_validation_required").boolean(held_out_validation_required);
  w.end_object();
}

std::string ReplaySelectionReport::to_json() const {
  std::string out;
  JsonWriter w(out);
  serialize(w);
  return out;
}

// Builds the report as a JsonValue tree with the same keys as serialize(). The two are written
// separately, so a field added to one has to be added to the other.
JsonValue ReplaySelectionReport::to_json_value() const {
  JsonArray list;
  list.reserve(candidates.size());
  for (const ReplayCandidate& c : candidates) {
    // Copies the reasons into a JSON array, because the report is const and must keep its own
    // strings. The copy itself is then moved into the object.
    JsonArray reasons(c.reasons.begin(), c.reasons.end());
    JsonObject o;
    o.insert_or_assign("event_id", c.event_id.to_json_value());
    o.insert_or_assign("subject", JsonValue(c.subject));
    o.insert_or_assign("kind", JsonValue(text_name(c.kind)));
    o.insert_or_assign("score", JsonValue(c.score));
    o.insert_or_assign("signals", signals_value(c.signals));
    o.insert_or_assign("reasons", JsonValue(std::move(reasons)));
    list.emplace_back(std::move(o));
  }
  JsonObject o;
  o.insert_or_assign("tenant_id", JsonValue(tenant_id));
  o.insert_or_assign("scanned", JsonValue(scanned));
  o.insert_or_assign("typed_current_eligible", JsonValue(typed_current_eligible));
  o.insert_or_assign("candidates", JsonValue(std::move(list)));
  o.insert_or_assign("promotion_performed", JsonValue(promotion_performed));
  o.insert_or_assign("held_out_validation_required", JsonValue(held_out_validation_required));
  return JsonValue(std::move(o));
}

JsonResult<ReplaySelectionReport> ReplaySelectionReport::from_json_value(const JsonValue& v) {
  ReplaySelectionReport r;
  std::vector<bool> seen;
  HV_TRY(json_read_struct_value(
      v, kReportSpec, seen, [&](std::size_t i, const JsonValue& fv) -> JsonResult<void> {
        if (i != kReportCandidates) return set_report_field(r, i, fv);
        const JsonArray* a = fv.as_array();
        // Anything but an array is refused with a type error, so a null or an object is not taken
        // as an empty list.
        if (a == nullptr) {
          return unexpected(JsonError{json_msg_invalid_type(json_describe(fv), "a sequence")});
        }
        // Clearing first makes the field replace the list instead of adding to it. One bad item
        // fails the whole report, so no partial list is returned.
        r.candidates.clear();
        for (const JsonValue& item : *a) {
          HV_TRY_ASSIGN(ReplayCandidate c, candidate_from_value(item));
          r.candidates.push_back(std::move(c));
        }
        return {};
      }));
  HV_TRY(require_all(seen, kReportFields, plain_error));
  return r;
}

JsonResult<ReplaySelectionReport> ReplaySelectionReport::from_json_text(std::string_view text) {
  JsonReader r(text);
  ReplaySelectionReport report;
  std::vector<bool> seen;
  HV_TRY(json_read_struct(r, kReportSpec, seen, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    if (i == kReportCandidates) {
      report.candidates.clear();
      return rr.read_array("a sequence", [&](JsonReader& r2) -> JsonResult<void> {
        HV_TRY_ASSIGN(ReplayCandidate c, read_candidate(r2));
        report.candidates.push_back(std::move(c));
        return {};
      });
    }
    HV_TRY_ASSIGN(JsonValue fv, rr.read_value());
    auto set = set_report_field(report, i, fv);
    if (!set) return unexpected(rr.error(std::move(set.error().message)));
    return {};
  }));
  // Completeness is checked before finish(), so when both would fail, the missing field is the
  // error the caller sees.
  HV_TRY(require_all(seen, kReportFields, [&](std::string m) { return r.error(std::move(m)); }));
  HV_TRY(r.finish());
  return report;
}

// ---------------------------------------------------------------------------
// Selection

Result<ReplaySelectionReport> select_replay_candidates(StorageEngine& engine,
                                                       const TenantId& tenant_id,
                                                       const ReplaySelectionPolicy& policy) {
  // The policy is checked before the engine is touched. The code below relies on it: both caps are
  // at least 1 and min_score is a real number.
  HV_TRY(check_replay_selection_policy(policy));
  // One clock reading serves the whole run, so all records are judged visible or not at the same
  // moment, however long the loop takes.
  const HybridTimestamp now = engine.clock()->now();
  // The limit applies to the scan, before the filters below. Records that are then skipped have
  // still used up part of scan_limit and are included in `scanned`.
  const std::vector<CausalRecord> records =
      engine.scan(tenant_id.view(), std::nullopt, std::nullopt, policy.scan_limit);

  ReplaySelectionReport report;
  report.tenant_id = tenant_id.value;
  report.scanned = records.size();
  std::vector<ReplayCandidate> admitted;
  for (const CausalRecord& record : records) {
    if (!engine.tv_visible(record, now, false)) continue;
    HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> envelope, record.epistemic_envelope());
    if (!envelope) continue;
    // Skills and context maps are left out before scoring, so they count as scanned but not as
    // eligible.
    if (envelope->kind == MemoryKind::Skill || envelope->kind == MemoryKind::ContextMap) continue;
    // Runs after the cheaper filters because it looks up and decodes the memory's effects. An
    // error here abandons the report instead of skipping the record.
    HV_TRY_ASSIGN(EffectFindings effects,
                  inspect_effects(engine, record.event_id, tenant_id.view()));
    ReplayCandidate candidate = score_memory(record, *envelope, effects);
    // Counted before the score test, so the report shows how many memories were considered even
    // when min_score turns them all away. A score equal to min_score is admitted.
    ++report.typed_current_eligible;
    if (candidate.score >= policy.min_score) admitted.push_back(std::move(candidate));
  }

  // Best score first, with ties broken by ascending event id so that the order of equal scores
  // does not depend on the scan. The caps below rely on this order to keep the strongest
  // candidates.
  std::stable_sort(admitted.begin(), admitted.end(),
                   [](const ReplayCandidate& a, const ReplayCandidate& b) {
                     if (a.score != b.score) return a.score > b.score;
                     return a.event_id < b.event_id;
                   });
  std::unordered_map<std::string, std::uint64_t> per_subject;
  for (ReplayCandidate& c : admitted) {
    if (report.candidates.size() >= policy.max_candidates) break;
    // A subject seen for the first time starts at 0 through operator[]. The map is keyed by a copy
    // of the subject, so moving the candidate out below leaves the count intact.
    std::uint64_t& count = per_subject[c.subject];
    // Skips this candidate but carries on, so weaker ones from other subjects can fill the places.
    // With max_candidates 3 and max_per_subject 1, A 0.9, A 0.8 and B 0.5 give A 0.9 and B 0.5.
    if (count >= policy.max_per_subject) continue;
    ++count;
    report.candidates.push_back(std::move(c));
  }
  // Nothing here assigns promotion_performed or held_out_validation_required, so both leave with
  // the report type's initial values. The selection may hold fewer than max_candidates entries, or
  // none.
  return report;
}

}  // namespace halvane
