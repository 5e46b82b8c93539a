// The per-tenant trust chain: every record carries the SHA-256 of its
// identifying content together with its tenant's previous hash, so an edited,
// removed or inserted record shows when the chain is verified.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/block_pool.h"
#include "core/record.h"
#include "core/types.h"

namespace halvane {

// A tenant's chain hash, with the packed chain time it was found at where
// that matters (the candidates of TableChainTipSeeder; 0 otherwise).
struct ChainTipEntry {
  ChainHash hash{};
  uint64_t packed_ts = 0;
};

// Tenant -> entry, its entries allocated in a pool of their own
// (block_pool.h): one entry per tenant is kept for the store's life, packed
// rather than spread among the records written beside it.
using ChainTipMap =
    std::unordered_map<TenantId, ChainTipEntry, std::hash<TenantId>, std::equal_to<TenantId>,
                       BlockAllocator<std::pair<const TenantId, ChainTipEntry>>>;
inline ChainTipMap make_chain_tip_map() {
  return ChainTipMap(0, std::hash<TenantId>{}, std::equal_to<TenantId>{},
                     BlockAllocator<std::pair<const TenantId, ChainTipEntry>>(
                         std::make_shared<BlockPool>()));
}

// The newest chain hash of each tenant. No lock of its own: the engine keeps
// it behind one mutex held from reading a tip to replacing it.
class TenantChainTips {
 public:
  std::optional<ChainHash> tip(const TenantId& tenant) const;
  void set_tip(TenantId tenant, const ChainHash& hash);
  size_t size() const { return tips_.size(); }

 private:
  friend class TableChainTipSeeder;
  ChainTipMap tips_ = make_chain_tip_map();
};

// SHA-256 over: the event id's 16 bytes, the tenant id's UTF-8 bytes, the
// packed write_ts as 8 little-endian bytes, the payload's compact JSON and
// prev_chain_hash (32 zero bytes when absent), with nothing in between.
ChainHash compute_record_hash(const CausalRecord& record);
// The same hash with another write time in place of the record's write_ts.
ChainHash compute_record_hash_at(const CausalRecord& record, HybridTimestamp write_ts);
// The same hash over `payload_text`, the payload's compact JSON that the
// caller already made (it must be exactly json_append_value's text).
ChainHash compute_record_hash_of(const CausalRecord& record, HybridTimestamp write_ts,
                                 std::string_view payload_text);

// The write time a stored copy's chain hash was computed over. That is its
// write_ts, except for the copy a soft delete or a supersession makes of a
// record held only in table files: it is re-stamped with the time of the
// mark (write_ts = T) while its hash keeps covering the original write, when
// timestamp and write_ts were one clock reading. For such a copy (deletion
// or supersession mark, write_ts later than timestamp, hash verifying with
// timestamp) the result is its timestamp.
HybridTimestamp chain_write_ts(const CausalRecord& record);

// Restores tips at open from the table-file records: every tenant without a
// tip (after log replay) takes the chain hash of its table-file record with
// the greatest chain_write_ts among those that carry one (the first seen on
// ties).
class TableChainTipSeeder {
 public:
  void observe(const CausalRecord& record);
  // Offers a tip found elsewhere (the log's newest chained record of a
  // tenant), at its packed chain time; the newer of the candidates wins.
  void offer(const TenantId& tenant, uint64_t packed_ts, const ChainHash& hash);
  // Makes room for candidates of `n` tenants in all.
  void reserve(size_t n) { best_.reserve(n); }
  // Makes the newest collected candidate of every tenant its tip in `tips`;
  // the candidates are moved there (at once when `tips` is empty), leaving
  // this seeder empty.
  void apply(TenantChainTips& tips) &&;

 private:
  // Handed over whole (with its pool) when the tips are empty.
  ChainTipMap best_ = make_chain_tip_map();
};

inline constexpr uint64_t kDefaultChainCheckLimit = 100000;

inline constexpr std::string_view kChainReasonNoHash =
    "record has no chain_hash (Sprint 7 incomplete linking)";
inline constexpr std::string_view kChainReasonPrevMismatch =
    "prev_chain_hash does not match previous record's chain_hash";
inline constexpr std::string_view kChainReasonTampered =
    "chain_hash mismatch (record fields tampered)";

struct ChainConsistencyReport {
  std::string tenant_id;
  std::optional<std::string> broken_at;  // event id text of the first break
  std::optional<std::string> reason;     // one of the kChainReason texts
  uint64_t total = 0;  // records examined, or the 1-based position of the break
  bool feature_enabled = true;
  bool intact = true;
  bool partial = false;  // the limit was reached; older records may be left out

  bool operator==(const ChainConsistencyReport&) const = default;
};

// What the chain check keeps of a record whose last copy compaction removed
// (a tombstone past its retention): enough to stand for its link.
struct PurgedLink {
  TenantId tenant;
  EventId event_id;
  HybridTimestamp chain_ts;  // the record's chain_write_ts
  ChainHash chain_hash{};
  std::optional<ChainHash> prev_chain_hash;

  bool operator==(const PurgedLink&) const = default;
};

// The link of a chained record (nothing for one without chain_hash).
std::optional<PurgedLink> purged_link_of(const CausalRecord& record);

// One line of the purged-link file: tenant, event id, chain time as
// "wall_ms.logical", chain hash and previous hash in hex ("-" when absent),
// separated by tabs, ended by a line feed.
std::string purged_link_line(const PurgedLink& link);
// The links of a purged-link file's text, in file order; a line that does
// not parse (a torn last line, damage) is left out.
std::vector<PurgedLink> parse_purged_links(std::string_view text);

// Feeds every stored record copy to the callback given to it.
using StoredRecordSource = std::function<void(const std::function<void(const CausalRecord&)>&)>;

// Verifies a tenant's chain.
//
// Input: every stored copy of every record of the tenant, from memtables and
// table files, soft-deleted, superseded and uncommitted ones included (copies
// of other tenants are ignored). Ordinary operations remove nothing from the
// chain, so the check sees exactly the records the writes linked.
//
// Rule: copies of one event id are one link. A link's order key is its
// earliest chain_write_ts; links are walked in ascending order (the write
// path stamps write_ts and links the chain in one step, so this is chain
// order). At most `max_records` (default 100000) links are checked, the
// newest ones; `partial` is set when that many were. For the n-th link:
//   1. no chain_hash on its copies      -> kChainReasonNoHash
//   2. n >= 2 and its prev_chain_hash is absent or not the previous link's
//      chain_hash                      -> kChainReasonPrevMismatch
//   3. a copy whose hash does not verify (at its chain_write_ts), or copies
//      that disagree on chain_hash or prev_chain_hash
//                                      -> kChainReasonTampered
// The first break ends the walk (total = n); otherwise total = the number of
// links checked.
//
// `purged`: links of records compaction removed. Each of the tenant's stands
// for its record (its hash cannot be recomputed, so it is taken as it is);
// a stored copy of the same id must agree with it.
ChainConsistencyReport verify_tenant_chain(const TenantId& tenant,
                                           const StoredRecordSource& records,
                                           std::optional<uint64_t> max_records = std::nullopt,
                                           std::span<const PurgedLink> purged = {});
ChainConsistencyReport verify_tenant_chain(const TenantId& tenant,
                                           std::span<const CausalRecord> records,
                                           std::optional<uint64_t> max_records = std::nullopt);

}  // namespace halvane
