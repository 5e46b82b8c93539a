// The summarizer: condenses a tenant's old records into summary records, for
// every fixed time bucket (aligned to the Unix epoch) that holds enough of
// them. A summary is a plain record of memory type summary whose causal
// parents are every record it covers. A bucket of more records than a record
// may name as parents (the engine's max_causal_parents) is summarised in
// consecutive parts of near-equal size, one summary each: every part's
// summary carries the bucket's edges, and its counts, samples and text
// describe the records of that part, so the event_counts of a bucket's
// summaries add up to the bucket. Nothing is deleted, marked or rewritten,
// whatever strategy the caller names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "core/types.h"
#include "engine/engine.h"

namespace halvane {

// Recorded in each summary; all three behave identically (nothing is
// deleted, compacted, tombstoned or archived). Declaration order is the code.
enum class SummarizationGcStrategy : std::uint8_t { AdditiveOverlay, TieredCompaction, TombstoneArchive };

// The CamelCase name written into the summary payload ("AdditiveOverlay").
std::string_view gc_strategy_payload_name(SummarizationGcStrategy s);
// The Python value ("additive_overlay", "tiered_compaction",
// "tombstone_archive"), matched exactly; nothing for any other text.
std::optional<SummarizationGcStrategy> parse_gc_strategy(std::string_view python_value);

// Largest bucket width the pass accepts, in hours (one year).
inline constexpr std::uint64_t kMaxBucketHours = 8760;
// Records one pass reads at most.
inline constexpr std::size_t kSummarizeScanLimit = 50'000;

struct SummarizationConfig {
  // A record carrying any of these tags (exact match) is never summarized.
  std::vector<std::string> protected_tags{"skill", "artifact"};
  std::uint64_t bucket_hours = 24;
  // A bucket with fewer records is skipped.
  std::uint64_t min_records = 20;
  // A pass whose scan returns fewer records does nothing.
  std::uint64_t min_total_records = 100;
  // Only records older than this many hours are summarized.
  std::uint64_t summarize_after_hours = 72;
  SummarizationGcStrategy gc_strategy = SummarizationGcStrategy::AdditiveOverlay;

  static SummarizationConfig defaults() { return SummarizationConfig{}; }
};

// One bucket ready to be written.
struct BucketSummary {
  CausalRecord record;
  std::vector<EventId> source_event_ids;  // bucket order
  std::uint64_t event_count = 0;
  SummarizationGcStrategy gc_strategy = SummarizationGcStrategy::AdditiveOverlay;
};

struct SummarizationReport {
  std::string tenant_id;
  std::uint64_t buckets_processed = 0;  // buckets summarised
  std::uint64_t buckets_skipped = 0;    // buckets below min_records
  std::uint64_t records_summarized = 0;
  // Summary records written: one per bucket, or one per part of a bucket
  // split at the causal-parent limit.
  std::uint64_t summaries_created = 0;
};

// The consecutive parts [begin, end) of `count` records that a bucket is
// summarised in: as few as keep each at most `max_part` (0 counts as 1)
// records, their sizes differing by at most one, the larger ones first.
std::vector<std::pair<std::size_t, std::size_t>> summary_parts(std::size_t count,
                                                                std::uint64_t max_part);

// Builds the summary of bucket number `bucket` (width `width_ms`) over the
// records it covers (the bucket or one part of it), in bucket order: the payload {"summary": {...}, "text": ...}, the
// tags ("summary" and up to five dominant tags), actor "orvi-summarizer",
// every record as a causal parent, importance and importance hint 0.8.
BucketSummary create_bucket_summary(std::uint64_t bucket, std::uint64_t width_ms,
                                    const std::vector<const CausalRecord*>& records,
                                    const TenantId& tenant, SummarizationGcStrategy strategy);

// One pass over the tenant (already validated): scan (at most 50,000
// records, newest first), group the eligible old records by bucket, build
// every summary (a bucket over the causal-parent limit in parts), then write
// each in a transaction of its own (buckets in ascending order, a bucket's
// parts in bucket order). The first write or commit that fails ends the pass
// with its error; summaries committed before it stay. A bucket_hours of 0 or above
// 8760 is refused with InputValidation before anything is read.
Result<SummarizationReport> summarize(StorageEngine& engine, const TenantId& tenant,
                                      const SummarizationConfig& config);

}  // namespace halvane
