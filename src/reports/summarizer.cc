/*
 * Turns a tenant's old records into summary records in three stages: filter and group by time
 * bucket, build each summary in memory, then write them. The groups hold pointers into the scanned
 * vector, which must stay unchanged until the summaries are built. Building takes no engine and
 * writes nothing, so the first write comes only after every summary exists. Large buckets are cut
 * into consecutive parts first, because a summary names each record it covers as a parent.
 */
#include "reports/summarizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>

namespace halvane {

namespace {

constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::size_t kMaxDominantTags = 5;
// The summary text reports the sizes of the two id samples, so its figures for root events and
// policy decisions are at most 10 each.
constexpr std::size_t kMaxSampledIds = 10;
constexpr double kSummaryImportance = 0.8;

// Both name tables are indexed by the numeric value of the enum, so their order must follow its
// declaration. A new strategy needs an entry at the same position in each.
constexpr std::array<std::string_view, 3> kPayloadNames{"AdditiveOverlay", "TieredCompaction",
                                                         "TombstoneArchive"};
constexpr std::array<std::string_view, 3> kPythonValues{"additive_overlay", "tiered_compaction",
                                                         "tombstone_archive"};

// One shared tag is enough, and an empty protected list protects nothing.
bool is_protected(const CausalRecord& r, const std::vector<std::string>& protected_tags) {
  for (const std::string& tag : r.tags) {
    if (std::find(protected_tags.begin(), protected_tags.end(), tag) != protected_tags.end()) {
      return true;
    }
  }
  return false;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> summary_parts(std::size_t count,
                                                                std::uint64_t max_part) {
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  if (count == 0) return parts;
  // Raising 0 to 1 keeps the divisions below from dividing by zero; each record then gets a part
  // of its own.
  const std::uint64_t cap = std::max<std::uint64_t>(1, max_part);
  // Rounds up without adding to count first, which could overflow. For 25 records and a cap of 10
  // this gives n = 3, base = 8 and larger = 1, so the parts are [0, 9), [9, 17) and [17, 25).
  const std::size_t n = static_cast<std::size_t>(count / cap + (count % cap != 0 ? 1 : 0));
  // Sizes differ by at most one, the larger parts first.
  const std::size_t base = count / n, larger = count % n;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t size = base + (i < larger ? 1 : 0);
    parts.emplace_back(begin, begin + size);
    begin += size;
  }
  return parts;
}

std::string_view gc_strategy_payload_name(SummarizationGcStrategy s) {
  // The value must be one of the declared strategies, since the index is not checked against the
  // table size.
  return kPayloadNames[static_cast<std::size_t>(s)];
}

std::optional<SummarizationGcStrategy> parse_gc_strategy(std::string_view python_value) {
  for (std::size_t i = 0; i < kPythonValues.size(); ++i) {
    if (kPythonValues[i] == python_value) return static_cast<SummarizationGcStrategy>(i);
  }
  return std::nullopt;
}

BucketSummary create_bucket_summary(std::uint64_t bucket, std::uint64_t width_ms,
                                    const std::vector<const CausalRecord*>& records,
                                    const TenantId& tenant, SummarizationGcStrategy strategy) {
  BucketSummary out;
  out.gc_strategy = strategy;
  out.event_count = records.size();
  out.source_event_ids.reserve(records.size());
  for (const CausalRecord* r : records) out.source_event_ids.push_back(r->event_id);

  // Tag counts, every occurrence counted; ties keep first-seen order.
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::unordered_map<std::string, std::size_t> slot;
  for (const CausalRecord* r : records) {
    for (const std::string& tag : r->tags) {
      // slot maps a tag to its position in counts, which keeps first-seen order for the stable
      // sort below. A tag repeated within one record counts each time.
      auto [it, fresh] = slot.try_emplace(tag, counts.size());
      if (fresh) counts.emplace_back(tag, 0);
      ++counts[it->second].second;
    }
  }
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> dominant;
  for (std::size_t i = 0; i < counts.size() && i < kMaxDominantTags; ++i) {
    dominant.push_back(counts[i].first);
  }

  double risk_sum = 0.0;
  std::uint64_t risk_n = 0;
  JsonArray key_decisions, causal_roots;
  for (const CausalRecord* r : records) {
    // Records without a risk score stay out of both sum and divisor, so scores 0.2 and 0.6 among
    // ten records average 0.4.
    if (r->risk_score) {
      risk_sum += *r->risk_score;
      ++risk_n;
    }
    // Both samples take the first matching records in the order given, and one record can enter
    // both.
    if (r->decision && key_decisions.size() < kMaxSampledIds) {
      key_decisions.emplace_back(r->event_id.to_string());
    }
    if (r->caused_by.empty() && causal_roots.size() < kMaxSampledIds) {
      causal_roots.emplace_back(r->event_id.to_string());
    }
  }
  JsonValue avg_risk;
  if (risk_n > 0) {
    const double mean = risk_sum / static_cast<double>(risk_n);
    // JSON has no form for NaN or infinity, so such a mean leaves avg_risk at its default, as when
    // no record has a score.
    if (std::isfinite(mean)) avg_risk = JsonValue(mean);
  }

  // The end is the start of the next bucket. Bucket 20000 with a width of 86,400,000 ms runs from
  // 1,728,000,000,000 to 1,728,086,400,000.
  const std::uint64_t start_ms = bucket * width_ms;
  const std::uint64_t end_ms = start_ms + width_ms;
  // The text must be built before the samples are moved into the summary object below, since it
  // reads their sizes.
  const std::string text = "Summary of " + std::to_string(records.size()) + " events from " +
                           std::to_string(start_ms) + " to " + std::to_string(end_ms) +
                           ". Dominant tags: [" + join(dominant, ", ") + "]. " +
                           std::to_string(causal_roots.size()) + " root events, " +
                           std::to_string(key_decisions.size()) + " policy decisions.";

  JsonArray dominant_json;
  for (const std::string& t : dominant) dominant_json.emplace_back(t);
  JsonObject summary;
  summary.insert_or_assign("avg_risk_score", std::move(avg_risk));
  summary.insert_or_assign("bucket_end_ms", JsonValue(end_ms));
  summary.insert_or_assign("bucket_start_ms", JsonValue(start_ms));
  summary.insert_or_assign("causal_roots", JsonValue(std::move(causal_roots)));
  summary.insert_or_assign("dominant_tags", JsonValue(std::move(dominant_json)));
  summary.insert_or_assign("event_count", JsonValue(static_cast<std::uint64_t>(records.size())));
  summary.insert_or_assign("gc_strategy", JsonValue(gc_strategy_payload_name(strategy)));
  summary.insert_or_assign("key_decisions", JsonValue(std::move(key_decisions)));
  JsonObject payload;
  payload.insert_or_assign("summary", JsonValue(std::move(summary)));
  payload.insert_or_assign("text", JsonValue(text));

  CausalRecord rec = CausalRecord::make_new(tenant, MemoryScope::Workspace, MemoryType::Summary,
                                            JsonValue(std::move(payload)));
  rec.tags.reserve(1 + dominant.size());
  rec.tags.emplace_back("summary");
  // The tags can be moved out only here, after the text and the JSON array have taken their
  // copies.
  for (std::string& t : dominant) rec.tags.push_back(std::move(t));
  rec.actor = "orvi-summarizer";
  // Copied, not moved, because the returned summary keeps its own list of source ids.
  rec.caused_by = out.source_event_ids;
  rec.importance = kSummaryImportance;
  // This hint reaches the garbage-collection sweep's protection limit of 0.8, so the sweep spares
  // summaries.
  rec.importance_hint = kSummaryImportance;
  out.record = std::move(rec);
  return out;
}

Result<SummarizationReport> summarize(StorageEngine& engine, const TenantId& tenant,
                                      const SummarizationConfig& config) {
  // A zero width would divide by zero; an unbounded one could overflow the
  // bucket edges.
  if (config.bucket_hours == 0 || config.bucket_hours > kMaxBucketHours) {
    return unexpected(OrviError::input_validation("bucket_hours must be 1-8760"));
  }
  SummarizationReport report;
  report.tenant_id = tenant.value;

  const std::uint64_t now_ms = engine.clock()->now().wall_ms;
  std::vector<CausalRecord> scanned =
      engine.scan(tenant.value, std::nullopt, std::nullopt, kSummarizeScanLimit);
  // Counts the scan before any filtering, so protected and recent records help to reach the
  // minimum.
  if (scanned.size() < config.min_total_records) return report;

  const std::uint64_t width_ms = config.bucket_hours * kHourMs;
  // Saturates at 0 instead of wrapping for ages beyond the clock.
  const std::uint64_t cutoff_ms = config.summarize_after_hours > now_ms / kHourMs
                                      ? 0
                                      : now_ms - config.summarize_after_hours * kHourMs;

  // An ordered map makes the later loops go through buckets from oldest to newest.
  std::map<std::uint64_t, std::vector<const CausalRecord*>> buckets;
  for (const CausalRecord& r : scanned) {
    if (is_protected(r, config.protected_tags)) continue;
    // With a cutoff of 0 no timestamp lies before it, so nothing is summarized. Existing summaries
    // are left out so that a pass does not condense them again.
    if (r.timestamp.wall_ms >= cutoff_ms || r.mem_type == MemoryType::Summary) continue;
    buckets[r.timestamp.wall_ms / width_ms].push_back(&r);
  }

  const std::uint64_t max_part = std::max<std::uint64_t>(1, engine.config().max_causal_parents);
  std::vector<BucketSummary> built;
  for (const auto& [bucket, records] : buckets) {
    // The minimum applies to the whole bucket, before it is split. With a minimum of 20 and at
    // most 8 parents, a bucket of 20 passes and gives parts of 7, 7 and 6 records.
    if (records.size() < config.min_records) {
      ++report.buckets_skipped;
      continue;
    }
    for (const auto& [begin, end] : summary_parts(records.size(), max_part)) {
      const std::vector<const CausalRecord*> part(records.begin() + static_cast<std::ptrdiff_t>(begin),
                                                  records.begin() + static_cast<std::ptrdiff_t>(end));
      built.push_back(create_bucket_summary(bucket, width_ms, part, tenant, config.gc_strategy));
    }
    ++report.buckets_processed;
    report.records_summarized += records.size();
  }

  for (const BucketSummary& b : built) {
    const TxnId txn = engine.begin_txn();
    HV_TRY(engine.write(txn, b.record.clone()));
    HV_TRY(engine.commit_txn(txn));
    ++report.summaries_created;
  }
  return report;
}

}  // namespace halvane
