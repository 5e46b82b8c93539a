/*
 * Ranks a tenant's tagged records against a cue, a subject or both, and returns the best that fit
 * a token budget. recall_epistemic validates the request, reads the clock once, scans by tag, then
 * filters and scores candidates in one pass while filling the coverage counters. Pruning to exact
 * subjects, sorting, warnings and the budget cut follow in that order, each relying on the list
 * the step before it left. The report owns its items, and to_json writes it out without changing
 * it.
 */
#include "working_context/epistemic_recall.h"

#include <cmath>

#include "core/json.h"
#include "engine/engine.h"
#include "core/text_util.h"

namespace halvane {

namespace {

constexpr std::string_view kEpistemicTag = "epistemic";
constexpr std::uint64_t kCharsPerToken = 4;

// Bytes outside A-Z pass through unchanged, so non-ASCII letters match only when their bytes are
// identical.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A wrapped sum would look small and slip under the budget, so it sticks at the maximum instead.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

void write_explanation(JsonWriter& w, const EpistemicRecallExplanation& e) {
  w.begin_object();
  w.key("exact_subject_match").boolean(e.exact_subject_match);
  w.key("subject_overlap").f32(e.subject_overlap);
  w.key("cue_overlap").f32(e.cue_overlap);
  w.key("confidence_contribution").f32(e.confidence_contribution);
  w.key("recency_contribution").f32(e.recency_contribution);
  w.key("reasons").begin_array();
  for (const std::string& r : e.reasons) w.string(r);
  w.end_array();
  w.end_object();
}

}  // namespace

double epistemic_recency(std::uint64_t age_ms) {
  // An age of 604,800,000 ms is 168 hours, so the exponent is -1 and the result 0.5; twice that
  // age gives 0.25.
  return std::pow(2.0, static_cast<double>(age_ms) / -3'600'000.0 / kEpistemicRecencyHalfLifeHours);
}

bool epistemic_subject_exact(std::string_view subject, std::string_view stored) {
  // Equal sizes also keep stored[i] in range in the loop below.
  if (subject.size() != stored.size()) return false;
  for (std::size_t i = 0; i < subject.size(); ++i) {
    if (ascii_lower(subject[i]) != ascii_lower(stored[i])) return false;
  }
  return true;
}

std::string EpistemicRecallReport::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("items").begin_array();
  for (const EpistemicRecallItem& item : items) {
    w.begin_object();
    w.key("record");
    item.record.serialize(w);
    w.key("envelope");
    item.envelope.serialize(w);
    w.key("score").f32(item.score);
    w.key("explanation");
    write_explanation(w, item.explanation);
    w.end_object();
  }
  w.end_array();
  w.key("coverage").begin_object();
  w.key("scanned").u64(coverage.scanned);
  w.key("typed_current").u64(coverage.typed_current);
  w.key("exact_subject_candidates").u64(coverage.exact_subject_candidates);
  w.key("partial_subject_candidates").u64(coverage.partial_subject_candidates);
  w.key("returned").u64(coverage.returned);
  w.end_object();
  w.key("warnings").begin_array();
  for (const std::string& warning : warnings) w.string(warning);
  w.end_array();
  w.end_object();
  return out;
}

Result<EpistemicRecallReport> recall_epistemic(StorageEngine& engine,
                                               const EpistemicRecallRequest& q) {
  const std::string_view trimmed_cue = trim_unicode_whitespace(q.cue);
  if (trimmed_cue.empty() && (!q.subject || trim_unicode_whitespace(*q.subject).empty())) {
    return unexpected(OrviError::input_validation("epistemic recall requires a cue or subject"));
  }
  if (q.top_k < 1 || q.top_k > kEpistemicMaxTopK) {
    return unexpected(OrviError::input_validation("epistemic recall top_k must be in 1..=1000"));
  }
  if (q.budget_tokens == 0) {
    return unexpected(
        OrviError::input_validation("epistemic recall budget_tokens must be greater than zero"));
  }

  const HybridTimestamp now = engine.clock()->now();
  const std::vector<CausalRecord> candidates =
      engine.scan_tags_any(q.tenant_id.view(), {std::string(kEpistemicTag)},
                           static_cast<std::size_t>(engine.config().recall_completion_scan_cap));

  EpistemicRecallReport report;
  EpistemicRecallCoverage& cov = report.coverage;
  cov.scanned = candidates.size();
  const std::optional<std::string_view> subject =
      q.subject ? std::optional<std::string_view>(trim_unicode_whitespace(*q.subject))
                : std::nullopt;

  std::vector<EpistemicRecallItem> items;
  for (const CausalRecord& rec : candidates) {
    if (!engine.tv_visible(rec, now, /*event_time_test=*/false)) continue;
    // A failed retention lookup only skips this record, whereas an envelope error below ends the
    // whole call.
    auto retention = engine.retention_state(rec.event_id, q.tenant_id.view());
    if (!retention || *retention != RetentionState::Active) continue;
    HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> envelope, rec.epistemic_envelope());
    if (!envelope) continue;
    // Counted before the kind, subject and cue filters, so it can exceed the number of scored
    // items.
    ++cov.typed_current;
    if (q.kind && envelope->kind != *q.kind) continue;

    EpistemicRecallExplanation ex;
    if (subject) {
      ex.exact_subject_match = epistemic_subject_exact(*subject, envelope->subject);
      ex.subject_overlap = token_overlap(*subject, envelope->subject);
      if (ex.subject_overlap == 0.0f && !ex.exact_subject_match) continue;
    }
    const std::string text = envelope->subject + " " + to_json_string(rec.payload);
    ex.cue_overlap = token_overlap(q.cue, text);
    // Only bites when no subject was given: with one, the check above has already dropped records
    // without a subject match.
    if (ex.subject_overlap == 0.0f && !ex.exact_subject_match && ex.cue_overlap == 0.0f &&
        !trimmed_cue.empty()) {
      continue;
    }

    if (ex.exact_subject_match) {
      ex.reasons.emplace_back("exact_subject");
    } else if (ex.subject_overlap > 0.0f) {
      ex.reasons.emplace_back("partial_subject_completion");
    }
    if (ex.cue_overlap > 0.0f) ex.reasons.emplace_back("cue_content_overlap");
    if (q.kind) ex.reasons.emplace_back("exact_memory_kind");
    ex.reasons.emplace_back("current_authority");

    const float subject_part = ex.exact_subject_match
                                   ? kEpistemicExactSubjectPart
                                   : ex.subject_overlap * kEpistemicSubjectOverlapWeight;
    const float cue_part = ex.cue_overlap * kEpistemicCueOverlapWeight;
    const float kind_part = q.kind ? kEpistemicKindBonus : 0.0f;
    // The subtraction is unsigned, so a record stamped later than now would wrap to a huge age; it
    // counts as age 0 and gets full recency.
    const std::uint64_t age_ms =
        now.wall_ms > rec.timestamp.wall_ms ? now.wall_ms - rec.timestamp.wall_ms : 0;
    ex.confidence_contribution =
        static_cast<float>(envelope->confidence) * kEpistemicConfidenceWeight;
    ex.recency_contribution =
        static_cast<float>(epistemic_recency(age_ms)) * kEpistemicRecencyWeight;
    // For example, an exact subject (0.55), cue overlap 0.5 (0.125), a requested kind (0.1),
    // confidence 0.8 (0.08) and an age of 168 hours (0.05) add up to about 0.905.
    float score = subject_part;
    score += cue_part;
    score += kind_part;
    score += ex.confidence_contribution;
    score += ex.recency_contribution;

    if (ex.exact_subject_match) {
      ++cov.exact_subject_candidates;
    } else if (ex.subject_overlap > 0.0f) {
      ++cov.partial_subject_candidates;
    }
    // The envelope and explanation are moved from here, so the score and counters must have read
    // them first.
    items.push_back(EpistemicRecallItem{rec, std::move(*envelope), score, std::move(ex)});
  }

  // One exact match drops all the partial ones, but the counters keep their earlier values: 1
  // exact and 3 partial leave one item while coverage still reports 3 partial.
  if (cov.exact_subject_candidates > 0) {
    std::erase_if(items, [](const EpistemicRecallItem& i) {
      return !i.explanation.exact_subject_match;
    });
  }
  sort_epistemic_items(items);

  if (!q.subject || q.subject->empty()) report.warnings.emplace_back("missing_subject_constraint");
  if (!q.kind) report.warnings.emplace_back("missing_kind_constraint");
  if (cov.exact_subject_candidates == 0 && cov.partial_subject_candidates > 0) {
    report.warnings.emplace_back("partial_subject_completion");
  }
  // Must run after the sort and before the loop below moves items out. Scores of 0.42 and 0.39 on
  // different subjects warn, 0.42 and 0.36 do not; the runner-up counts even if the budget later
  // cuts it.
  if (items.size() >= 2 && items[0].envelope.subject != items[1].envelope.subject &&
      !items[0].explanation.exact_subject_match &&
      std::fabs(items[0].score - items[1].score) < kEpistemicAmbiguityMargin) {
    report.warnings.emplace_back("ambiguous_partial_cue");
  }

  // From 2^62 tokens on, multiplying by 4 would overflow 64 bits, so the budget becomes the
  // maximum.
  const std::uint64_t budget_chars =
      q.budget_tokens >= (std::uint64_t{1} << 62) ? UINT64_MAX : q.budget_tokens * kCharsPerToken;
  std::uint64_t used = 0;
  for (EpistemicRecallItem& item : items) {
    const std::uint64_t len = to_json_string(item.record.payload).size();
    // The first item is taken whatever its size, so a small budget never empties a result. After
    // that, the first item that does not fit ends the loop: with 100 tokens (400 bytes) and
    // payloads of 300, 150 and 50 bytes, only the first is returned, and the third is not tried.
    // Only payload JSON is counted, not envelopes or explanations.
    if (!report.items.empty()) {
      if (report.items.size() >= q.top_k) break;
      used = saturating_add(used, len);
      if (used > budget_chars) break;
    } else {
      used = len;
    }
    report.items.push_back(std::move(item));
  }
  cov.returned = report.items.size();
  // Since the first item is always accepted, this means that no candidate passed the filters, not
  // that the budget was too small.
  if (report.items.empty()) report.warnings.emplace_back("no_matching_current_episode");
  return report;
}

}  // namespace halvane
