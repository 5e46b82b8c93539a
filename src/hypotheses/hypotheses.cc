/*
 * Builds hypothesis and resolution records and works out a hypothesis's current status from the
 * causal graph. Resolving leaves the hypothesis record as it is: it writes a second record caused
 * by the hypothesis, which a later status query finds by walking forward from the hypothesis. The
 * payload text written on resolving must therefore match what the status query parses. Listing
 * pending hypotheses repeats that query for each hypothesis in the scan.
 */
#include "hypotheses/hypotheses.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "causal/dag.h"
#include "engine/engine.h"
#include "typed_records/typed_records.h"

namespace halvane {

namespace {

// Indexed by the enumerator's numeric value, so the order must follow HypothesisStatus:
// Invalidated is 2 and picks "invalidated".
constexpr std::array<std::string_view, 4> kStatusNames{"pending", "validated", "invalidated",
                                                       "expired"};

// Takes the optional itself, so a failed lookup counts as no. Callers dereference the
// HypothesisData after this check without testing it again.
bool is_hypothesis(const std::optional<CausalRecord>& r) {
  return r && r->mem_type == MemoryType::Hypothesis && r->hypothesis.has_value();
}

// The terminal status a resolution record declares, if it declares one.
std::optional<HypothesisStatus> declared_status(const CausalRecord& r) {
  if (!has_tag(r, kHypothesisResolutionTag)) return std::nullopt;
  const JsonObject* o = r.payload.as_object();
  if (o == nullptr || o->empty()) return std::nullopt;
  const JsonValue* status = o->find("status");
  if (status == nullptr || !status->is_string()) return std::nullopt;
  // The match is exact. Any other text, such as "expired", declares nothing, and the walk goes on
  // to the next effect.
  if (*status->as_string() == "invalidated") return HypothesisStatus::Invalidated;
  if (*status->as_string() == "validated") return HypothesisStatus::Validated;
  return std::nullopt;
}

}  // namespace

std::string_view hypothesis_status_name(HypothesisStatus s) {
  return kStatusNames[static_cast<std::size_t>(s)];
}

CausalRecord make_hypothesis_record(HypothesisRequest request) {
  std::optional<double> confidence = request.confidence;
  // Cleared before either copy is made, so the payload and the HypothesisData agree.
  if (confidence && !std::isfinite(*confidence)) confidence.reset();

  JsonObject payload;
  payload.insert_or_assign("confidence", confidence ? JsonValue(*confidence) : JsonValue());
  // The outcome and the prediction are copied into the payload because both are moved into the
  // HypothesisData further down.
  payload.insert_or_assign("expected_outcome", request.expected_outcome);
  payload.insert_or_assign("prediction", JsonValue(request.prediction));

  CausalRecord record = CausalRecord::make_new(std::move(request.tenant_id), request.scope,
                                               MemoryType::Hypothesis,
                                               JsonValue(std::move(payload)));
  record.tags = {std::string(kHypothesisTag)};
  record.importance = 0.7;
  HypothesisData data;
  data.prediction = std::move(request.prediction);
  data.expected_outcome = std::move(request.expected_outcome);
  if (request.resolution_deadline_packed) {
    data.resolution_deadline = HybridTimestamp::from_packed(*request.resolution_deadline_packed);
  }
  data.confidence = confidence;
  record.hypothesis = std::move(data);
  return record;
}

Result<EventId> resolve_hypothesis(StorageEngine& engine, const EventId& hypothesis_id,
                                   const EventId& outcome_id, HypothesisStatus status) {
  std::optional<CausalRecord> hyp = engine.get(hypothesis_id);
  if (!hyp) {
    return unexpected(OrviError::internal("resolve_hypothesis: hypothesis " +
                                          hypothesis_id.to_string() + " not found"));
  }
  if (!is_hypothesis(hyp)) {
    return unexpected(OrviError::internal(
        "resolve_hypothesis: event " + hypothesis_id.to_string() +
        " is not a hypothesis (mem_type = " + std::string(debug_name(hyp->mem_type)) + ")"));
  }
  JsonObject payload;
  payload.insert_or_assign("outcome_event_id", JsonValue(outcome_id.to_string()));
  payload.insert_or_assign("resolves_hypothesis", JsonValue(hypothesis_id.to_string()));
  payload.insert_or_assign(
      "status", JsonValue(status == HypothesisStatus::Invalidated ? "invalidated" : "validated"));
  // An earlier resolution is not looked for: a second call writes another record, and the one the
  // walk reaches first decides.
  CausalRecord record = CausalRecord::make_new(hyp->tenant_id, hyp->scope, MemoryType::LongTerm,
                                               JsonValue(std::move(payload)));
  record.tags = {std::string(kHypothesisResolutionTag)};
  record.importance = 0.75;
  // Naming the hypothesis as a cause puts this record one hop from it, within reach of the status
  // walk.
  record.caused_by = {hypothesis_id, outcome_id};
  return engine.write_auto(std::move(record));
}

std::optional<CausalRecord> first_deciding_effect(
    StorageEngine& engine, const EventId& start,
    const std::function<bool(const CausalRecord&)>& decides) {
  for (const CausalLink& link :
       engine.dag().trace(start, TraceDirection::Forward, kResolutionWalkDepth)) {
    std::optional<CausalRecord> effect = engine.get(link.to);
    // An effect that cannot be read is skipped and does not end the search.
    if (effect && decides(*effect)) return effect;
  }
  return std::nullopt;
}

std::optional<HypothesisStatus> hypothesis_status(StorageEngine& engine,
                                                  const EventId& hypothesis_id,
                                                  std::optional<std::uint64_t> now_packed) {
  std::optional<CausalRecord> hyp = engine.get(hypothesis_id);
  if (!is_hypothesis(hyp)) return std::nullopt;
  engine.stats().causal_traces.inc();
  std::optional<CausalRecord> resolution =
      first_deciding_effect(engine, hypothesis_id, [&](const CausalRecord& r) {
        // The walk can also reach resolutions of later hypotheses. If H1 causes H2, the resolution
        // of H2 lies two hops from H1 but names H2, so it leaves H1 undecided.
        return r.tenant_id == hyp->tenant_id &&
               !names_other(r, "resolves_hypothesis", hypothesis_id) &&
               declared_status(r).has_value();
      });
  // Tested before the deadline, so a resolution written late still outranks expiry.
  if (resolution) return declared_status(*resolution);
  const auto& deadline = hyp->hypothesis->resolution_deadline;
  const std::uint64_t now = now_packed ? *now_packed : HybridTimestamp::now().to_packed();
  // The comparison is strict: a packed deadline of 1000 is still pending at 1000 and expired at
  // 1001.
  if (deadline && deadline->to_packed() < now) return HypothesisStatus::Expired;
  return HypothesisStatus::Pending;
}

std::vector<PendingHypothesis> list_pending_hypotheses(StorageEngine& engine,
                                                       std::string_view tenant_id,
                                                       std::size_t limit) {
  std::vector<PendingHypothesis> out;
  for (const CausalRecord& r : engine.scan(tenant_id, std::nullopt, std::nullopt, limit)) {
    if (r.mem_type != MemoryType::Hypothesis || !r.hypothesis) continue;
    // The status call reads the record again by id. If it is gone by then, the empty result
    // differs from Pending and the entry is dropped.
    if (hypothesis_status(engine, r.event_id) != HypothesisStatus::Pending) continue;
    out.push_back(PendingHypothesis{r.event_id, r.write_ts, r.hypothesis->prediction,
                                    r.hypothesis->confidence,
                                    r.hypothesis->resolution_deadline});
  }
  return out;
}

}  // namespace halvane
