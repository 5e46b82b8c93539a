#include "engine/recall.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <numbers>
#include <cstring>
#include <unordered_set>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json.h"
#include "core/text_util.h"
#include "engine/config.h"
#include "engine/engine_internal.h"
#include "engine/recall_text.h"

namespace halvane {

// ---------------------------------------------------------------------------
// Scoring

std::vector<std::string> recall_query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  for (std::string& w : unicode_words(query, kRecallMinQueryTermBytes)) {
    if (seen.insert(w).second) terms.push_back(std::move(w));
  }
  return terms;
}

namespace {

// The middle bytes of a candidate whose first and last bytes match, compared
// in place: the needles are short words, and a library call per candidate
// costs more than the comparison.
inline bool middle_matches(const char* c, std::string_view needle) {
  const std::size_t m = needle.size();
  for (std::size_t k = 1; k + 1 < m; ++k)
    if (c[k] != needle[k]) return false;
  return true;
}

// A position is a candidate when both the needle's first and last bytes
// match there; only candidates are compared in full. Each returns the first
// occurrence at or after `p` that starts before the last block boundary it
// covers, or null with `p` moved to where the plain search takes over.
const char* find_blocks16(const char*& p, const char* end, std::string_view needle) {
#if defined(__SSE2__)
  const std::size_t m = needle.size();
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  for (; end - p >= static_cast<std::ptrdiff_t>(15 + m); p += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + m - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const char* c = p + __builtin_ctz(mask);
      if (middle_matches(c, needle)) return c;
      mask &= mask - 1;
    }
  }
#else
  (void)end;
  (void)needle;
#endif
  return nullptr;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* find_blocks32(const char*& p, const char* end,
                                                          std::string_view needle) {
  const std::size_t m = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[m - 1]);
  for (; end - p >= static_cast<std::ptrdiff_t>(31 + m); p += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + m - 1));
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const char* c = p + __builtin_ctz(mask);
      if (middle_matches(c, needle)) return c;
      mask &= mask - 1;
    }
  }
  return nullptr;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

const char* find_text(const char* begin, const char* end, std::string_view needle) {
  const std::size_t m = needle.size();
  if (m == 0) return begin;
  if (end - begin < static_cast<std::ptrdiff_t>(m)) return nullptr;
  if (m == 1) return static_cast<const char*>(std::memchr(begin, needle[0], static_cast<std::size_t>(end - begin)));
  const char* p = begin;
#if defined(__x86_64__)
  if (kHaveAvx2) {
    if (const char* c = find_blocks32(p, end, needle)) return c;
  }
#endif
  if (const char* c = find_blocks16(p, end, needle)) return c;
  const std::string_view rest(p, static_cast<std::size_t>(end - p));
  const std::size_t at = rest.find(needle);
  return at == std::string_view::npos ? nullptr : p + at;
}

bool text_contains(std::string_view text, std::string_view needle) {
  return find_text(text.data(), text.data() + text.size(), needle) != nullptr;
}

float recency_at(std::uint64_t wall_ms, std::uint64_t now_ms) {
  double age = static_cast<double>(now_ms) - static_cast<double>(wall_ms);
  if (age < 0.0) age = 0.0;
  const float recency = static_cast<float>(std::exp(-std::numbers::ln2 * age / kRecallRecencyHalfLifeMs));
  return std::min(recency, 1.0f);
}

float recency_signal(const CausalRecord& record, std::uint64_t now_ms) {
  return recency_at(record.timestamp.wall_ms, now_ms);
}

float importance_signal(double importance) {
  return std::clamp(static_cast<float>(importance), 0.0f, 1.0f);
}

std::uint64_t append_search_text(std::string& out, const CausalRecord& record,
                                 std::string& scratch) {
  scratch.clear();
  json_append_value(scratch, record.payload);
  append_unicode_lowercase(out, scratch);
  for (const std::string& tag : record.tags) {
    out.push_back(' ');
    append_unicode_lowercase(out, tag);
  }
  return scratch.size();
}


namespace {

float importance_signal(const CausalRecord& record) { return halvane::importance_signal(record.importance); }

// The share of terms contained (as substrings) in at least one lower-cased tag.
float tag_overlap(const CausalRecord& record, const std::vector<std::string>& terms) {
  if (terms.empty()) return 0.0f;
  std::vector<std::string> tags;
  tags.reserve(record.tags.size());
  for (const std::string& t : record.tags) tags.push_back(unicode_lowercase(t));
  std::size_t hits = 0;
  for (const std::string& term : terms) {
    for (const std::string& tag : tags) {
      if (tag.find(term) != std::string::npos) {
        ++hits;
        break;
      }
    }
  }
  return static_cast<float>(hits) / static_cast<float>(terms.size());
}

// Buffers the lexical scorer reuses from record to record.
struct LexicalScratch {
  std::string json;
  std::string text;
  std::string tag;
};

// The number of terms contained in the lower-cased payload JSON followed by
// " <tag>" for each lower-cased tag. A term holds only letters, digits and
// marks, never a blank, so it is contained in that text exactly when it is
// contained in the payload's part or in one tag's: the parts are searched
// one by one, and a tag only for terms the payload lacks. Sets `json_bytes`
// to the length of the payload's JSON text.
std::size_t lexical_hits(const CausalRecord& record, const std::vector<std::string>& terms,
                         LexicalScratch& scratch, std::uint64_t* json_bytes) {
  if (terms.empty()) return 0;
  scratch.json.clear();
  json_append_value(scratch.json, record.payload);
  if (json_bytes != nullptr) *json_bytes = scratch.json.size();
  scratch.text.clear();
  append_unicode_lowercase(scratch.text, scratch.json);
  const std::string_view text = scratch.text;
  std::size_t hits = 0;
  bool tags_lowered = false;
  // The lower-cased tags, made once per record when a term needs them.
  std::string& tags = scratch.tag;
  for (const std::string& term : terms) {
    if (text_contains(text, term)) {
      ++hits;
      continue;
    }
    if (record.tags.empty()) continue;
    if (!tags_lowered) {
      tags.clear();
      for (const std::string& tag : record.tags) {
        tags.push_back(' ');
        append_unicode_lowercase(tags, tag);
      }
      tags_lowered = true;
    }
    if (text_contains(tags, term)) ++hits;
  }
  return hits;
}

bool has_any_tag(const CausalRecord& record, const std::vector<std::string>& filter) {
  for (const std::string& t : record.tags) {
    if (std::find(filter.begin(), filter.end(), t) != filter.end()) return true;
  }
  return false;
}

}  // namespace

ScoreBreakdown score_record(const CausalRecord& record, std::uint64_t now_ms,
                            const std::vector<std::string>& terms, float similarity) {
  const float overlap = tag_overlap(record, terms);
  const float recency = recency_signal(record, now_ms);
  const float importance = importance_signal(record);
  const float sim = std::clamp(similarity, 0.0f, 1.0f);
  return ScoreBreakdown{kRecallSimilarityWeight * sim, kRecallRecencyWeight * recency,
                        kRecallCausalProximityWeight * kRecallCausalProximitySignal,
                        kRecallImportanceWeight * importance,
                        kRecallTagOverlapWeight * std::min(1.0f, overlap)};
}

namespace {

ScoreBreakdown score_lexical_with(const CausalRecord& record, std::uint64_t now_ms,
                                  const std::vector<std::string>& terms, LexicalScratch& scratch,
                                  std::uint64_t* json_bytes) {
  const std::size_t hits = lexical_hits(record, terms, scratch, json_bytes);
  return lexical_breakdown(recency_signal(record, now_ms), importance_signal(record), hits,
                           terms.size());
}

}  // namespace

ScoreBreakdown score_lexical(const CausalRecord& record, std::uint64_t now_ms,
                             const std::vector<std::string>& terms) {
  LexicalScratch scratch;
  return score_lexical_with(record, now_ms, terms, scratch, nullptr);
}


float pinned_score(double importance_hint) {
  const float hint = static_cast<float>(importance_hint);
  return hint * kRecallPinnedHintWeight + kRecallPinnedBase;
}

bool is_pinned_hint(const CausalRecord& record) {
  return record.importance_hint && *record.importance_hint >= kRecallPinnedThreshold;
}

namespace {

void pinned_rule(const CausalRecord& record, const ScoreBreakdown& breakdown, bool include_pinned,
                 float& score, bool& pinned) {
  if (include_pinned && is_pinned_hint(record)) {
    score = pinned_score(*record.importance_hint);
    pinned = true;
  } else {
    score = breakdown_sum(breakdown);
    pinned = false;
  }
}

}  // namespace

void apply_pinned_rule(RankedMemory& m, bool include_pinned) {
  pinned_rule(m.record, m.score_breakdown, include_pinned, m.score, m.pinned);
}

namespace {

// Positions of the results in ranking order: a stable sort by score, highest
// first, a score that is not a number after every number. Sorting positions
// keeps the records where they are.
template <class Results>
std::vector<std::size_t> ranking_order(const Results& results) {
  std::vector<std::size_t> order(results.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const float sa = results[a].score;
    const float sb = results[b].score;
    const bool a_nan = std::isnan(sa);
    const bool b_nan = std::isnan(sb);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return sa > sb;
  });
  return order;
}

// The ranking order of ranking_order, produced a slice at a time: only the
// head of a long candidate list is ever sorted, because the budget ends the
// walk long before its tail. Ties go by position, so the order is the
// stable sort's.
class RankingCursor {
 public:
  void add(float score) {
    keys_.push_back(Key{score, static_cast<std::uint32_t>(keys_.size())});
  }

  // The next position in ranking order; false past the last.
  bool next(std::size_t& index) {
    if (pos_ == sorted_end_) {
      if (sorted_end_ == keys_.size()) return false;
      const std::size_t slice = std::max<std::size_t>(kFirstSlice, sorted_end_);
      const std::size_t end = std::min(keys_.size(), sorted_end_ + slice);
      const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(sorted_end_);
      const auto last = keys_.begin() + static_cast<std::ptrdiff_t>(end);
      if (end < keys_.size()) std::nth_element(first, last, keys_.end(), before);
      std::sort(first, last, before);
      sorted_end_ = end;
    }
    index = keys_[pos_++].index;
    return true;
  }

 private:
  struct Key {
    float score;
    std::uint32_t index;
  };
  static constexpr std::size_t kFirstSlice = 256;
  // Highest score first, a score that is not a number after every number,
  // then by position.
  static bool before(const Key& a, const Key& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return a.index < b.index;
  }

  std::vector<Key> keys_;
  std::size_t sorted_end_ = 0;
  std::size_t pos_ = 0;
};

// The running payload total of the budget step.
class BudgetCut {
 public:
  explicit BudgetCut(std::uint64_t budget_tokens)
      : unlimited_(__builtin_mul_overflow(budget_tokens, kRecallCharsPerToken, &budget_chars_)) {}

  // Whether the next result (after `kept` results) still fits; adds it.
  // `json_bytes` gives the length of its payload's JSON text when known.
  bool admit(const CausalRecord& record, std::size_t kept,
             std::optional<std::uint64_t> json_bytes = std::nullopt) {
    if (unlimited_) return true;
    const std::uint64_t len = json_bytes ? *json_bytes : to_json_string(record.payload).size();
    if (__builtin_add_overflow(total_, len, &total_)) total_ = UINT64_MAX;
    return kept == 0 || total_ <= budget_chars_;
  }

 private:
  std::uint64_t budget_chars_ = 0;
  bool unlimited_;
  std::uint64_t total_ = 0;
};

}  // namespace

std::vector<RankedMemory> rank_and_budget(std::vector<RankedMemory> results,
                                          std::uint64_t budget_tokens) {
  BudgetCut budget(budget_tokens);
  std::vector<RankedMemory> out;
  for (std::size_t i : ranking_order(results)) {
    if (!budget.admit(results[i].record, out.size())) break;
    out.push_back(std::move(results[i]));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Pinned records

void PinnedIndex::note(const CausalRecord& record) {
  note(record.tenant_id.view(), record.event_id, record.importance_hint);
}

void PinnedIndex::note(std::string_view tenant, const EventId& id,
                       std::optional<double> importance_hint) {
  if (!importance_hint || !(*importance_hint >= kRecallPinnedThreshold)) return;
  std::unique_lock lock(mu_);
  by_tenant_[std::string(tenant)].insert(id);
}

std::vector<EventId> PinnedIndex::ids(std::string_view tenant) const {
  std::shared_lock lock(mu_);
  auto it = by_tenant_.find(std::string(tenant));
  if (it == by_tenant_.end()) return {};
  return std::vector<EventId>(it->second.begin(), it->second.end());
}

// ---------------------------------------------------------------------------
// Scans

RecordScan RecallSource::scan_view(const TenantId& tenant, std::uint64_t cap) {
  RecordScan out;
  out.owned = scan(tenant, cap);
  out.records.reserve(out.owned.size());
  for (const CausalRecord& r : out.owned) out.records.push_back(&r);
  return out;
}

LexicalScan RecallSource::lexical_scan(const TenantId& tenant, std::uint64_t cap,
                                      const LexicalScorer& score) {
  LexicalScan out;
  out.view = scan_view(tenant, cap);
  out.hits.reserve(out.view.records.size());
  for (const CausalRecord* r : out.view.records) {
    LexicalHit h = score(*r);
    h.borrowed = r;
    out.hits.push_back(h);
  }
  return out;
}

const CausalRecord* LexicalScan::record_of(const LexicalHit& hit,
                                           std::optional<CausalRecord>& holder) const {
  if (hit.borrowed != nullptr) return hit.borrowed;
  holder = memtables[hit.memtable]->get(hit.event_id);
  return holder ? &*holder : nullptr;
}

LexicalHit score_lexical_hit(const CausalRecord& record, const LexicalQuery& q) {
  thread_local LexicalScratch scratch;
  LexicalHit h;
  h.event_id = record.event_id;
  h.timestamp = record.timestamp;
  std::uint64_t len = 0;
  h.breakdown = score_lexical_with(record, q.now_ms, q.terms, scratch, &len);
  h.json_bytes = len;
  pinned_rule(record, h.breakdown, q.include_pinned, h.score, h.pinned);
  return h;
}

namespace {

class ScanCandidates final : public LexicalCandidates {
 public:
  ScanCandidates(LexicalScan scan, const std::unordered_set<EventId>* exclude)
      : scan_(std::move(scan)) {
    if (exclude != nullptr && !exclude->empty()) {
      std::erase_if(scan_.hits, [&](const LexicalHit& h) { return exclude->count(h.event_id) > 0; });
    }
    scores_.reserve(scan_.hits.size());
    for (const LexicalHit& h : scan_.hits) scores_.push_back(h.score);
  }

  const CausalRecord* resolve(std::size_t i, LexicalHit& hit,
                              std::optional<CausalRecord>& holder) override {
    hit = scan_.hits[i];
    return scan_.record_of(hit, holder);
  }

 private:
  LexicalScan scan_;
};

}  // namespace

std::unique_ptr<LexicalCandidates> candidates_of_scan(LexicalScan scan,
                                                      const std::unordered_set<EventId>* exclude) {
  return std::make_unique<ScanCandidates>(std::move(scan), exclude);
}

std::unique_ptr<LexicalCandidates> RecallSource::lexical_candidates(const TenantId& tenant,
                                                                    std::uint64_t cap,
                                                                    const LexicalQuery& q) {
  LexicalScan scan =
      lexical_scan(tenant, cap, [&](const CausalRecord& r) { return score_lexical_hit(r, q); });
  return candidates_of_scan(std::move(scan), q.exclude);
}

std::vector<CausalRecord> RecallSource::pinned_scan(const TenantId& tenant, std::uint64_t cap) {
  std::vector<CausalRecord> out;
  for (CausalRecord& r : scan(tenant, cap)) {
    if (is_pinned_hint(r)) out.push_back(std::move(r));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Completion scan cap

std::optional<std::uint64_t> parse_completion_scan_cap(std::optional<std::string_view> raw) {
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  std::string_view s = *raw;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_decimal_u64(s);
}

std::optional<std::uint64_t> completion_scan_cap_from_env() {
  const char* raw = std::getenv(std::string(kRecallCompletionScanCapEnv).c_str());
  if (raw == nullptr) return std::nullopt;
  return parse_completion_scan_cap(std::string_view(raw));
}

// ---------------------------------------------------------------------------
// The procedure

namespace {

// One result in the making. Candidates point at their record instead of
// holding it: the lexical completion can rank a whole tenant, and only the
// results that pass the filter and the budget are copied out.
struct Candidate {
  const CausalRecord* record = nullptr;
  // The same record when this call owns it (it is then moved out).
  CausalRecord* own = nullptr;
  float score = 0.0f;
  ScoreBreakdown score_breakdown{};
  bool pinned = false;
  // The length of the payload's JSON text, when the scorer measured it.
  std::optional<std::uint64_t> json_bytes;
};

}  // namespace

std::vector<RankedMemory> run_recall(RecallSource& source, const RecallRequest& req) {
  // 1-4: query vector, vector hits, now, query terms.
  const std::vector<float> query_vector = source.query_vector(req.query);
  const std::vector<SearchResult> hits = source.vector_hits(req.tenant_id, query_vector, req.top_k);
  const HybridTimestamp now = source.now();
  const HybridTimestamp visibility_time = req.as_of.value_or(now);
  const std::vector<std::string> terms = recall_query_terms(req.query);
  const std::uint64_t now_ms = now.wall_ms;

  std::unordered_set<EventId> seen;
  // The records the candidates point at; a deque keeps them in place.
  std::deque<CausalRecord> vector_records;
  std::vector<CausalRecord> tagged, pinned_records;
  std::unique_ptr<LexicalCandidates> lex;
  LexicalScratch scratch;
  // Sized by what the index returned, never by the caller's top_k.
  std::vector<Candidate> ranked;
  ranked.reserve(hits.size());
  auto append = [&](const CausalRecord* record, CausalRecord* own, const ScoreBreakdown& breakdown,
                    std::optional<std::uint64_t> json_bytes) {
    Candidate c;
    c.record = record;
    c.own = own;
    c.score_breakdown = breakdown;
    c.json_bytes = json_bytes;
    pinned_rule(*record, breakdown, req.include_pinned, c.score, c.pinned);
    ranked.push_back(c);
  };
  // The completion scorer of a record when no vector hit was ranked.
  auto lexical = [&](const CausalRecord& rec, std::optional<std::uint64_t>& json_bytes) {
    std::uint64_t len = 0;
    const ScoreBreakdown b = score_lexical_with(rec, now_ms, terms, scratch, &len);
    if (!terms.empty()) json_bytes = len;
    return b;
  };

  // 5: vector phase.
  const bool filter_by_tag = req.tag_filter && !req.tag_filter->empty();
  for (const SearchResult& hit : hits) {
    std::optional<CausalRecord> rec = source.get(hit.event_id);
    if (!rec) continue;
    if (rec->commit_ts == UNCOMMITTED_COMMIT_TS || rec->commit_ts > now) continue;
    if (rec->deleted_at && !(*rec->deleted_at > now)) continue;
    if (filter_by_tag && !has_any_tag(*rec, *req.tag_filter)) continue;
    if (!seen.insert(rec->event_id).second) continue;
    const ScoreBreakdown b = score_record(*rec, now_ms, terms, hit.score);
    CausalRecord& kept = vector_records.emplace_back(std::move(*rec));
    append(&kept, &kept, b, std::nullopt);
  }
  const std::size_t vector_results = ranked.size();

  // 6-9: completions.
  const std::uint64_t cap = req.completion_scan_cap;
  if (req.tag_filter) {
    if (!req.tag_filter->empty()) {
      tagged = source.scan_tags_any(req.tenant_id, *req.tag_filter, cap);
      ranked.reserve(ranked.size() + tagged.size());
      for (CausalRecord& rec : tagged) {
        if (!seen.insert(rec.event_id).second) continue;
        std::optional<std::uint64_t> json_bytes;
        const ScoreBreakdown b = vector_results >= 1 ? score_record(rec, now_ms, terms, 0.0f)
                                                     : lexical(rec, json_bytes);
        append(&rec, &rec, b, json_bytes);
      }
    }
  } else {
    if (req.include_pinned) {
      pinned_records = source.pinned_scan(req.tenant_id, cap);
      for (CausalRecord& rec : pinned_records) {
        if (!is_pinned_hint(rec) || seen.count(rec.event_id)) continue;
        seen.insert(rec.event_id);
        Candidate c;
        c.record = &rec;
        c.own = &rec;
        c.score_breakdown = score_record(rec, now_ms, terms, 0.0f);
        c.score = pinned_score(*rec.importance_hint);
        c.pinned = true;
        ranked.push_back(c);
      }
    }
    if (vector_results == 0 && !terms.empty()) {
      // A record already ranked (pinned) is passed over; nothing after this
      // phase consults the seen set. In this branch the seen set holds only
      // pinned completion's records.
      LexicalQuery q;
      q.terms = terms;
      q.now_ms = now_ms;
      q.include_pinned = req.include_pinned;
      q.exclude = &seen;
      lex = source.lexical_candidates(req.tenant_id, cap, q);
    }
  }

  // 10, 12, 13: the visibility and retention filter, the stable sort and the
  // budget. Filtering keeps the order, so sorting first and filtering in
  // ranking order gives the same list; results past the budget are then
  // never looked up, and only the results kept are copied.
  const bool event_time_test = req.as_of.has_value();
  RankingCursor ranking;
  for (const Candidate& c : ranked) ranking.add(c.score);
  if (lex) {
    for (float score : lex->scores()) ranking.add(score);
  }
  BudgetCut budget(req.budget_tokens);
  std::vector<RankedMemory> out;
  std::optional<CausalRecord> reread;
  for (std::size_t i = 0; ranking.next(i);) {
    RankedMemory m;
    if (i < ranked.size()) {
      const Candidate& c = ranked[i];
      if (!source.current_at(*c.record, visibility_time, event_time_test)) continue;
      if (!source.retention_active(*c.record, req.tenant_id)) continue;
      if (!budget.admit(*c.record, out.size(), c.json_bytes)) break;
      m.record = c.own != nullptr ? std::move(*c.own) : *c.record;
      m.score = c.score;
      m.score_breakdown = c.score_breakdown;
      m.pinned = c.pinned;
    } else {
      LexicalHit h;
      reread.reset();
      const CausalRecord* rec = lex->resolve(i - ranked.size(), h, reread);
      if (rec == nullptr) continue;
      if (!source.current_at(*rec, visibility_time, event_time_test)) continue;
      if (!source.retention_active(*rec, req.tenant_id)) continue;
      if (!budget.admit(*rec, out.size(), h.json_bytes)) break;
      m.record = reread ? std::move(*reread) : *rec;
      m.score = h.score;
      m.score_breakdown = h.breakdown;
      m.pinned = h.pinned;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Over the engine

namespace {

class EngineRecallSource final : public RecallSource {
 public:
  explicit EngineRecallSource(StorageEngine& engine) : e_(engine) {}

  std::vector<float> query_vector(std::string_view query) override {
    const std::shared_ptr<Embedder> embedder = e_.embedder();
    auto v = embedder->embed(query);
    if (v) return std::move(*v);
    return std::vector<float>(embedder->dimension(), 0.0f);
  }

  std::vector<SearchResult> vector_hits(const TenantId& tenant, std::span<const float> query,
                                        std::uint64_t k) override {
    return e_.vector_index()->search_in_range(tenant.view(), query, k, std::nullopt,
                                              kRecallVectorSimilarityFloor);
  }

  HybridTimestamp now() override { return e_.clock()->now(); }

  std::optional<CausalRecord> get(const EventId& id) override { return e_.get(id); }

  std::vector<CausalRecord> scan_tags_any(const TenantId& tenant, const std::vector<std::string>& tags,
                                          std::uint64_t cap) override {
    return e_.scan_tags_any(tenant.view(), tags, cap);
  }

  std::vector<CausalRecord> scan(const TenantId& tenant, std::uint64_t cap) override {
    return e_.scan(tenant.view(), std::nullopt, std::nullopt, cap);
  }

  RecordScan scan_view(const TenantId& tenant, std::uint64_t cap) override {
    return scan_records(e_, tenant.view(), std::nullopt, std::nullopt, cap);
  }

  LexicalScan lexical_scan(const TenantId& tenant, std::uint64_t cap,
                           const LexicalScorer& score) override {
    return lexical_scan_records(e_, tenant.view(), cap, score);
  }

  std::unique_ptr<LexicalCandidates> lexical_candidates(const TenantId& tenant, std::uint64_t cap,
                                                        const LexicalQuery& q) override {
    if (auto found = e_.search_arenas().candidates(tenant, cap, q)) return found;
    return RecallSource::lexical_candidates(tenant, cap, q);
  }

  // The pinned records among the newest `cap`, without reading the others:
  // the tenant's visible records are ordered by event time, so the newest
  // `cap` records with an event time at or after the oldest live pinned
  // record are exactly the part of the full scan that can hold pinned
  // records. Pinned records are rare; with none live, nothing is scanned.
  std::vector<CausalRecord> pinned_scan(const TenantId& tenant, std::uint64_t cap) override {
    if (cap == 0) return {};
    std::optional<HybridTimestamp> oldest;
    for (const EventId& id : e_.pinned_index().ids(tenant.view())) {
      std::optional<CausalRecord> r = e_.get_scoped(id, tenant.view());
      if (!r || !is_pinned_hint(*r)) continue;
      if (!oldest || r->timestamp < *oldest) oldest = r->timestamp;
    }
    if (!oldest) return {};
    std::vector<CausalRecord> out;
    const ScanWindow window{*oldest, HybridTimestamp{UINT64_MAX, 0xFFFF}};
    for (CausalRecord& r : e_.scan(tenant.view(), std::nullopt, window, cap)) {
      if (is_pinned_hint(r)) out.push_back(std::move(r));
    }
    return out;
  }

  // A record without causal effects has no authoritative successor, so only
  // the event-time test and its own successor mark can hide it; the full
  // test runs for the others.
  bool current_at(const CausalRecord& record, HybridTimestamp at, bool event_time_test) override {
    if (record.superseded_by || !e_.dag().effects_of(record.event_id).empty()) {
      return e_.tv_visible(record, at, event_time_test);
    }
    return !(event_time_test && record.timestamp > at);
  }

  // Likewise, a record without causal effects has no retention-lifecycle
  // record and is active when it is live for the tenant.
  bool retention_active(const CausalRecord& record, const TenantId& tenant) override {
    if (record.tenant_id != tenant || record.deleted_at) return false;
    if (e_.dag().effects_of(record.event_id).empty()) return true;
    auto state = e_.retention_state(record.event_id, tenant.view());
    return state && *state == RetentionState::Active;
  }

 private:
  StorageEngine& e_;
};

}  // namespace

std::unique_ptr<RecallSource> engine_recall_source(StorageEngine& engine) {
  return std::make_unique<EngineRecallSource>(engine);
}

std::vector<RankedMemory> StorageEngine::recall(
    std::string_view query, const TenantId& tenant_id, std::uint64_t top_k,
    std::uint64_t budget_tokens, const std::optional<std::vector<std::string>>& tag_filter,
    bool include_pinned, const std::optional<std::string>& trace_id,
    std::optional<HybridTimestamp> as_of, std::optional<std::uint64_t> completion_scan_cap) {
  (void)trace_id;  // carried by some callers; it does not influence the ranking
  RecallRequest req;
  req.query = std::string(query);
  req.tenant_id = tenant_id;
  req.top_k = top_k;
  req.budget_tokens = budget_tokens;
  req.tag_filter = tag_filter;
  req.include_pinned = include_pinned;
  req.as_of = as_of;
  req.completion_scan_cap = completion_scan_cap.value_or(config_.recall_completion_scan_cap);
  EngineRecallSource source(*this);
  return run_recall(source, req);
}

std::vector<RankedMemory> StorageEngine::recall_skills(std::string_view query,
                                                       const TenantId& tenant_id,
                                                       std::uint64_t budget_tokens,
                                                       const std::optional<std::string>& trace_id,
                                                       std::optional<std::uint64_t> completion_scan_cap) {
  return recall(query, tenant_id, kRecallSkillsTopK, budget_tokens,
                std::vector<std::string>{std::string(kRecallSkillTag)}, true, trace_id, std::nullopt,
                completion_scan_cap);
}

}  // namespace halvane
