// Recall: the records of one tenant most relevant to a free-text query,
// ranked by a composite score and cut to a token budget.
//
// Candidates come from four sources in a fixed order: vector hits, then tag
// completion, pinned completion and lexical completion. The survivors of the
// visibility and retention filter are sorted by score (stable) and cut to
// the budget. Every score is computed in 32-bit floats, in the order written
// below, so results reproduce bit for bit.
//
// The procedure is written against RecallSource, the handful of engine reads
// it needs; StorageEngine::recall runs it over the engine.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "core/types.h"
#include "index/vector_index.h"
#include "index/temporal_index.h"

namespace halvane {

class MemTable;
class StorageEngine;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

inline constexpr float kRecallSimilarityWeight = 0.40f;
inline constexpr float kRecallRecencyWeight = 0.20f;
inline constexpr float kRecallCausalProximityWeight = 0.0f;  // its signal is fixed at 1.0
inline constexpr float kRecallCausalProximitySignal = 1.0f;
inline constexpr float kRecallImportanceWeight = 0.15f;
inline constexpr float kRecallTagOverlapWeight = 0.10f;
inline constexpr float kRecallLexicalRecencyWeight = 0.25f;
inline constexpr float kRecallLexicalOverlapWeight = 0.6f;
inline constexpr double kRecallRecencyHalfLifeMs = 86'400'000.0;
inline constexpr double kRecallPinnedThreshold = 0.95;
inline constexpr float kRecallPinnedHintWeight = 0.15f;
inline constexpr float kRecallPinnedBase = 1.0f;
inline constexpr std::size_t kRecallMinQueryTermBytes = 3;
inline constexpr std::uint64_t kRecallCharsPerToken = 4;
inline constexpr float kRecallVectorSimilarityFloor = 0.0f;
// recall_skills: the top_k and the tag filter it passes on.
inline constexpr std::uint64_t kRecallSkillsTopK = 50;
inline constexpr std::string_view kRecallSkillTag = "skill";

// The environment variable that overrides the configured completion scan cap.
inline constexpr std::string_view kRecallCompletionScanCapEnv = "ORVI_RECALL_COMPLETION_SCAN_CAP";

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

// Weighted contributions, in the order similarity, recency,
// causal_proximity, importance, tag_overlap.
using ScoreBreakdown = std::array<float, 5>;

struct RankedMemory {
  CausalRecord record;
  // The ranking key: the breakdown's sum, or the pinned formula.
  float score = 0.0f;
  ScoreBreakdown score_breakdown{};
  // True when the score was set by the pinned formula.
  bool pinned = false;
};

// ---------------------------------------------------------------------------
// Scoring
// ---------------------------------------------------------------------------

// The distinct lower-cased words of the query of at least three bytes
// (measured before lower-casing), in order of first occurrence.
std::vector<std::string> recall_query_terms(std::string_view query);

// exp(-ln 2 x age / one day) as a 32-bit float, at most 1; the age is
// now_ms minus the record's event time, 0 when negative.
float recency_signal(const CausalRecord& record, std::uint64_t now_ms);
// The same for an event time of `wall_ms`.
float recency_at(std::uint64_t wall_ms, std::uint64_t now_ms);

// The importance signal: importance as f32, clamped to [0, 1].
float importance_signal(double importance);

// Appends the text the lexical overlap searches: the payload's compact JSON
// lower-cased, then for each tag a blank and the tag lower-cased (each part
// lower-cased on its own). Returns the length of the payload's JSON text;
// `scratch` holds it afterwards.
std::uint64_t append_search_text(std::string& out, const CausalRecord& record,
                                 std::string& scratch);

// The lexical breakdown from its parts: the recency signal, the importance
// signal (importance as f32 clamped to [0, 1]) and `hits` of `terms` terms
// found (an overlap of 0 without terms).
inline ScoreBreakdown lexical_breakdown(float recency, float importance, std::size_t hits,
                                        std::size_t terms) {
  const float overlap =
      terms == 0 ? 0.0f : static_cast<float>(hits) / static_cast<float>(terms);
  return ScoreBreakdown{0.0f, kRecallLexicalRecencyWeight * recency, 0.0f,
                        kRecallImportanceWeight * importance,
                        kRecallLexicalOverlapWeight * (overlap < 1.0f ? overlap : 1.0f)};
}

// The composite score of a record found by similarity (or completing it).
ScoreBreakdown score_record(const CausalRecord& record, std::uint64_t now_ms,
                            const std::vector<std::string>& terms, float similarity);

// The score of a record found by its words; the lexical overlap is reported
// in the tag_overlap slot.
ScoreBreakdown score_lexical(const CausalRecord& record, std::uint64_t now_ms,
                             const std::vector<std::string>& terms);

// Whether `needle` occurs in `text` (std::string_view::find != npos),
// sixteen or thirty-two positions at a time where the processor allows.
bool text_contains(std::string_view text, std::string_view needle);

// The first occurrence of `needle` (not empty) in [begin, end), or null.
const char* find_text(const char* begin, const char* end, std::string_view needle);

// The five entries added left to right.
inline float breakdown_sum(const ScoreBreakdown& b) {
  float sum = b[0];
  sum = sum + b[1];
  sum = sum + b[2];
  sum = sum + b[3];
  sum = sum + b[4];
  return sum;
}

// hint x 0.15 + 1.0, in 32-bit floats (the hint converted first).
float pinned_score(double importance_hint);

// Whether the record's importance_hint pins it (present and >= 0.95).
bool is_pinned_hint(const CausalRecord& record);

// Sets score and pinned from the breakdown: the pinned formula when
// `include_pinned` and the hint pins the record, else the breakdown's sum.
void apply_pinned_rule(RankedMemory& m, bool include_pinned);

// The final step: a stable sort by score, highest first (a score that is not
// a number after every number), then the budget of budget_tokens x 4 bytes
// of payload JSON (unlimited when the product overflows). The first result
// always stays; the list ends at the first result that takes the running
// total over the budget.
std::vector<RankedMemory> rank_and_budget(std::vector<RankedMemory> results,
                                          std::uint64_t budget_tokens);

// ---------------------------------------------------------------------------
// Pinned records

// The ids of the records stored with a pinning importance_hint, per tenant.
// The hint is set when a record is written and never changes, so the engine
// notes each record where it stores or indexes it. A superset: ids of aborted
// or deleted records stay, and readers resolve every id they take from it.
// Thread-safe: notes and reads may run concurrently.
class PinnedIndex {
 public:
  // Adds the record's id when its hint pins it; anything else is ignored.
  void note(const CausalRecord& record);
  // The same from the fields that decide it.
  void note(std::string_view tenant, const EventId& id, std::optional<double> importance_hint);
  std::vector<EventId> ids(std::string_view tenant) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unordered_set<EventId>> by_tenant_;
};

// ---------------------------------------------------------------------------
// Scans without copies

// The records of one scan, in scan order, read without copying what the
// table files hold: the memtables' matches are owned copies, table records
// are borrowed from the readers this object keeps open. The pointers stay
// valid while the object lives (it may be moved).
struct RecordScan {
  std::vector<CausalRecord> owned;
  std::vector<std::shared_ptr<const void>> keep_alive;
  std::vector<const CausalRecord*> records;

  // The record as a modifiable owned copy, or null when it is borrowed.
  CausalRecord* owned_copy(const CausalRecord* record);
  // Every record in order: owned copies moved out, borrowed ones copied.
  std::vector<CausalRecord> materialize() &&;
};

// What StorageEngine::scan returns (it is this scan materialized), without
// the copies of table records; counts one scan read the same way.
RecordScan scan_records(StorageEngine& engine, std::string_view tenant_id,
                        std::optional<MemoryScope> scope, const std::optional<ScanWindow>& window,
                        std::size_t limit);

// The lexical completion's scan, scored where the records lie: each record
// is scored in place (a memtable's under its lock) and only the results
// that rank are read again.

// One record of the scan with its score.
struct LexicalHit {
  EventId event_id;
  HybridTimestamp timestamp;
  ScoreBreakdown breakdown{};
  float score = 0.0f;
  bool pinned = false;
  // The length of the payload's JSON text, when the scorer measured it.
  std::optional<std::uint64_t> json_bytes;
  // Where the record lies: borrowed (a table record, or a copy the scan
  // owns), else memtable number `memtable` of the scan.
  const CausalRecord* borrowed = nullptr;
  std::uint32_t memtable = 0;
};

// Makes the hit of one record (event_id, timestamp and the score fields).
using LexicalScorer = std::function<LexicalHit(const CausalRecord&)>;

struct LexicalScan {
  // The records of the scan in its order.
  std::vector<LexicalHit> hits;
  std::vector<std::shared_ptr<MemTable>> memtables;
  std::vector<std::shared_ptr<const void>> keep_alive;
  // Owned copies borrowed hits may point into (a source without memtables).
  RecordScan view;

  // The hit's record: the borrowed one, or a copy read again from its
  // memtable into `holder`; null when the memtable no longer holds it.
  const CausalRecord* record_of(const LexicalHit& hit, std::optional<CausalRecord>& holder) const;
};

// The records of scan_records(engine, tenant, nothing, nothing, limit),
// scored, without copying one.
LexicalScan lexical_scan_records(StorageEngine& engine, std::string_view tenant_id,
                                 std::size_t limit, const LexicalScorer& score);

// What the lexical completion scores with.
struct LexicalQuery {
  // The query terms (at least one).
  std::vector<std::string> terms;
  std::uint64_t now_ms = 0;
  bool include_pinned = true;
  // Ids left out (the pinned completion's records). Only records whose
  // importance_hint pins them are ever in it.
  const std::unordered_set<EventId>* exclude = nullptr;
};

// The lexical completion's candidates: the records of the scan in its order,
// each with its score; the rest of a candidate (breakdown, record, payload
// length) is worked out only for the candidates the ranking reaches.
class LexicalCandidates {
 public:
  virtual ~LexicalCandidates() = default;
  // One score per candidate, in scan order.
  const std::vector<float>& scores() const { return scores_; }
  // Candidate i's hit (breakdown, score, pinned, payload JSON length) and
  // its record: borrowed, or read into `holder`; null when it is gone.
  virtual const CausalRecord* resolve(std::size_t i, LexicalHit& hit,
                                      std::optional<CausalRecord>& holder) = 0;

 protected:
  std::vector<float> scores_;
};

// Candidates over a scored scan.
std::unique_ptr<LexicalCandidates> candidates_of_scan(LexicalScan scan,
                                                      const std::unordered_set<EventId>* exclude);

// The hit of one record: score_lexical at q.now_ms and the pinned rule.
LexicalHit score_lexical_hit(const CausalRecord& record, const LexicalQuery& q);

// ---------------------------------------------------------------------------
// Completion scan cap
// ---------------------------------------------------------------------------

// The cap given by the variable's raw value: an optional '+' and decimal
// digits only, within 64 bits, in valid UTF-8. Nothing for anything else
// (unset included), which means "use the configured cap".
std::optional<std::uint64_t> parse_completion_scan_cap(std::optional<std::string_view> raw);

// Reads ORVI_RECALL_COMPLETION_SCAN_CAP and parses it. The environment is
// not thread-safe against writers: a host-language binding calls this while
// it still holds its interpreter lock and passes the value to recall.
std::optional<std::uint64_t> completion_scan_cap_from_env();

// ---------------------------------------------------------------------------
// The procedure
// ---------------------------------------------------------------------------

// What recall reads. Implementations never fail: a failed read degrades to
// "nothing" (or, for the filter, "leave the result out").
class RecallSource {
 public:
  virtual ~RecallSource() = default;

  // The embedder's vector of the query, or zeros of the embedder's dimension
  // when embedding fails.
  virtual std::vector<float> query_vector(std::string_view query) = 0;
  // At most k hits of the tenant's vectors, best first, similarity >= floor.
  virtual std::vector<SearchResult> vector_hits(const TenantId& tenant, std::span<const float> query,
                                                std::uint64_t k) = 0;
  // One reading of the engine clock.
  virtual HybridTimestamp now() = 0;
  // The newest stored copy of a record, in any state.
  virtual std::optional<CausalRecord> get(const EventId& id) = 0;
  // The tenant's records visible now that carry any of the tags, newest
  // event time first, at most `cap`.
  virtual std::vector<CausalRecord> scan_tags_any(const TenantId& tenant,
                                                  const std::vector<std::string>& tags,
                                                  std::uint64_t cap) = 0;
  // The tenant's committed, undeleted records of every scope, newest event
  // time first, at most `cap`.
  virtual std::vector<CausalRecord> scan(const TenantId& tenant, std::uint64_t cap) = 0;
  // The records of scan(tenant, cap), possibly borrowed. This default owns
  // the scan's copies; a source that can lend its records overrides it.
  virtual RecordScan scan_view(const TenantId& tenant, std::uint64_t cap);
  // The records of scan(tenant, cap), each scored by `score`. This default
  // scores scan_view's records; the engine scores its memtables' in place.
  virtual LexicalScan lexical_scan(const TenantId& tenant, std::uint64_t cap,
                                   const LexicalScorer& score);
  // The lexical completion of scan(tenant, cap) for `q`. This default scores
  // lexical_scan's records one by one; the engine searches its prepared
  // texts.
  virtual std::unique_ptr<LexicalCandidates> lexical_candidates(const TenantId& tenant,
                                                                std::uint64_t cap,
                                                                const LexicalQuery& q);
  // The records of scan(tenant, cap) whose importance_hint pins them, in the
  // scan's order. This default filters the scan; a source that can find the
  // pinned records faster overrides it.
  virtual std::vector<CausalRecord> pinned_scan(const TenantId& tenant, std::uint64_t cap);
  // Whether the record is current at `at` as to event time (when
  // `event_time_test`) and supersession.
  virtual bool current_at(const CausalRecord& record, HybridTimestamp at, bool event_time_test) = 0;
  // Whether the retention state of the record (as just read) is active; a
  // failed lookup is "not active".
  virtual bool retention_active(const CausalRecord& record, const TenantId& tenant) = 0;
};

struct RecallRequest {
  std::string query;
  TenantId tenant_id;
  std::uint64_t top_k = 50;
  std::uint64_t budget_tokens = 4000;
  // Absent and present-but-empty are different requests.
  std::optional<std::vector<std::string>> tag_filter;
  bool include_pinned = true;
  // Visibility time for event time and supersession; now when absent.
  std::optional<HybridTimestamp> as_of;
  // The limit of every completion scan.
  std::uint64_t completion_scan_cap = 50000;
};

// Runs recall over `source`. Never fails; a tenant with nothing gives an
// empty list.
std::vector<RankedMemory> run_recall(RecallSource& source, const RecallRequest& request);

// The source StorageEngine::recall runs over.
std::unique_ptr<RecallSource> engine_recall_source(StorageEngine& engine);

}  // namespace halvane
