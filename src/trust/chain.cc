/*
 * Computes the SHA-256 hashes that link a tenant's records into a chain, keeps the newest hash per
 * tenant, and checks a chain for breaks. A hash covers a write time, and a deleted or superseded
 * copy may carry a later one, so ordering and checking use the recovered chain time. On opening,
 * candidates from the log and the tables are offered to the seeder, which then sets the tips.
 * Purged records live on as text lines, parsed back and merged with stored records by the check.
 */
#include "trust/chain.h"

// SHA256_Init/Update/Final are deprecated by OpenSSL 3 in favour of EVP,
// but kept and exported; they are the fast path for many small hashes.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <charconv>

#include <algorithm>
#include <openssl/sha.h>
#include <vector>

namespace halvane {

std::optional<ChainHash> TenantChainTips::tip(const TenantId& tenant) const {
  auto it = tips_.find(tenant);
  if (it == tips_.end()) return std::nullopt;
  return it->second.hash;
}

void TenantChainTips::set_tip(TenantId tenant, const ChainHash& hash) {
  tips_.insert_or_assign(std::move(tenant), ChainTipEntry{hash, 0});
}

ChainHash compute_record_hash_of(const CausalRecord& r, HybridTimestamp write_ts,
                                 std::string_view payload_text) {
  // The pieces go straight into the hash, with no buffer to lay them out in.
  // The SHA-256 calls below the EVP layer run the same block function (with
  // the processor's SHA instructions where it has them) without the
  // provider dispatch a context costs on every call, which is much of the
  // time for a hash of a few blocks.
  const uint64_t packed = write_ts.to_packed();
  unsigned char packed_le[8];
  // Shifting fixes the byte order, so the hash is the same on any host: 0x0102 gives the bytes 02
  // 01 followed by six zeros.
  for (int i = 0; i < 8; ++i) packed_le[i] = static_cast<unsigned char>(packed >> (8 * i));
  static constexpr ChainHash kNoPrevious{};
  const ChainHash& prev = r.prev_chain_hash ? *r.prev_chain_hash : kNoPrevious;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, r.event_id.bytes.data(), r.event_id.bytes.size());
  SHA256_Update(&ctx, r.tenant_id.value.data(), r.tenant_id.value.size());
  SHA256_Update(&ctx, packed_le, sizeof packed_le);
  SHA256_Update(&ctx, payload_text.data(), payload_text.size());
  SHA256_Update(&ctx, prev.data(), prev.size());
  ChainHash out;
  SHA256_Final(out.data(), &ctx);
  return out;
}

ChainHash compute_record_hash_at(const CausalRecord& r, HybridTimestamp write_ts) {
  thread_local std::string payload;
  // The buffer is reused per thread to save allocations; one grown past 256 KiB by a large payload
  // is released at the next call.
  if (payload.capacity() > 256 * 1024) std::string().swap(payload);
  payload.clear();
  json_append_value(payload, r.payload);
  return compute_record_hash_of(r, write_ts, payload);
}

ChainHash compute_record_hash(const CausalRecord& r) { return compute_record_hash_at(r, r.write_ts); }

namespace {

// Whether the hash may have been made at `timestamp` instead of write_ts: only a deleted or
// superseded copy with a later write time qualifies.
bool restamped_candidate(const CausalRecord& r) {
  return (r.deleted_at || r.superseded_by) && r.write_ts > r.timestamp;
}

// chain_write_ts, plus whether the copy's hash verifies at that time.
std::pair<HybridTimestamp, bool> chain_time_and_check(const CausalRecord& r) {
  if (!r.chain_hash) return {r.write_ts, false};
  // write_ts is tried first, and the second hash is paid for only when that fails. A deleted copy
  // with timestamp 100 and write_ts 250, hashed at 100, fails at 250, verifies at 100 and gets the
  // chain time 100.
  if (compute_record_hash(r) == *r.chain_hash) return {r.write_ts, true};
  if (restamped_candidate(r) && compute_record_hash_at(r, r.timestamp) == *r.chain_hash) {
    return {r.timestamp, true};
  }
  return {r.write_ts, false};
}

}  // namespace

HybridTimestamp chain_write_ts(const CausalRecord& r) { return chain_time_and_check(r).first; }

void TableChainTipSeeder::observe(const CausalRecord& r) {
  if (!r.chain_hash) return;
  // Only re-stamped copies need hashing to find their chain time.
  const HybridTimestamp ts = restamped_candidate(r) ? chain_write_ts(r) : r.write_ts;
  offer(r.tenant_id, ts.to_packed(), *r.chain_hash);
}

// Keeps the latest candidate per tenant, whatever the order of calls: offers at 5, 9 and 7 leave
// the one at 9. On equal times the earlier offer stays.
void TableChainTipSeeder::offer(const TenantId& tenant, uint64_t packed_ts, const ChainHash& hash) {
  auto it = best_.find(tenant);
  if (it == best_.end()) {
    best_.emplace(tenant, ChainTipEntry{hash, packed_ts});
  } else if (packed_ts > it->second.packed_ts) {
    it->second = ChainTipEntry{hash, packed_ts};
  }
}

void TableChainTipSeeder::apply(TenantChainTips& tips) && {
  if (tips.tips_.empty()) {
    // Every tenant's tip is its candidate: the map itself becomes the tips.
    tips.tips_ = std::move(best_);
    best_.clear();
    return;
  }
  // These overwrite existing tips without comparing times, so a tip already set must also have
  // been offered here, or an older table hash could replace it.
  for (auto& [tenant, best] : best_) tips.set_tip(tenant, best.hash);
  best_.clear();
}

namespace {

struct Link {
  EventId id;
  uint64_t order = 0;  // packed earliest chain_write_ts
  size_t first_seen = 0;
  std::optional<ChainHash> chain;
  std::optional<ChainHash> prev;
  bool tampered = false;  // a copy does not verify, or copies disagree
};

}  // namespace

// The chain time is worked out now, while the payload is at hand; the link keeps no payload to
// hash again later.
std::optional<PurgedLink> purged_link_of(const CausalRecord& r) {
  if (!r.chain_hash) return std::nullopt;
  return PurgedLink{r.tenant_id, r.event_id, chain_write_ts(r), *r.chain_hash, r.prev_chain_hash};
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hash_hex(const ChainHash& h) {
  std::string out;
  out.reserve(64);
  for (uint8_t b : h) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

// Accepts only the form hash_hex writes: 64 lower-case digits, the high nibble of each byte first.
std::optional<ChainHash> parse_hash_hex(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  ChainHash h{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    h[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return h;
}

std::optional<uint64_t> parse_decimal(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Reads one line without its line feed. A field that does not read refuses the whole line, so no
// half-filled link gets out.
std::optional<PurgedLink> parse_purged_line(std::string_view line) {
  std::vector<std::string_view> f;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (f.size() != 5 || f[0].empty()) return std::nullopt;
  PurgedLink link;
  link.tenant = TenantId(std::string(f[0]));
  auto id = EventId::parse(f[1]);
  if (!id) return std::nullopt;
  link.event_id = *id;
  const size_t dot = f[2].find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto wall = parse_decimal(f[2].substr(0, dot));
  auto logical = parse_decimal(f[2].substr(dot + 1));
  // The bound is checked before the cast to 16 bits, where 65536 would wrap to 0.
  if (!wall || !logical || *logical > 0xFFFF) return std::nullopt;
  link.chain_ts = HybridTimestamp{*wall, static_cast<uint16_t>(*logical)};
  auto hash = parse_hash_hex(f[3]);
  if (!hash) return std::nullopt;
  link.chain_hash = *hash;
  if (f[4] != "-") {
    auto prev = parse_hash_hex(f[4]);
    if (!prev) return std::nullopt;
    link.prev_chain_hash = *prev;
  }
  return link;
}

}  // namespace

// parse_purged_line reads this layout back, so field order, the dot and the "-" for no previous
// hash must change in both. Wall 1700 and logical 3 are written as 1700.3.
std::string purged_link_line(const PurgedLink& l) {
  std::string out = l.tenant.value;
  out += '\t';
  out += l.event_id.to_string();
  out += '\t';
  out += std::to_string(l.chain_ts.wall_ms) + "." + std::to_string(l.chain_ts.logical);
  out += '\t';
  out += hash_hex(l.chain_hash);
  out += '\t';
  out += l.prev_chain_hash ? hash_hex(*l.prev_chain_hash) : std::string("-");
  out += '\n';
  return out;
}

std::vector<PurgedLink> parse_purged_links(std::string_view text) {
  std::vector<PurgedLink> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;  // no line feed: a torn last line
    if (auto link = parse_purged_line(text.substr(start, nl - start))) out.push_back(std::move(*link));
    start = nl + 1;
  }
  return out;
}

// Merges all copies into one link per event, sorts the links by chain time, then walks the newest
// ones and stops at the first break.
ChainConsistencyReport verify_tenant_chain(const TenantId& tenant,
                                           const StoredRecordSource& source,
                                           std::optional<uint64_t> max_records,
                                           std::span<const PurgedLink> purged) {
  const uint64_t limit = max_records.value_or(kDefaultChainCheckLimit);
  std::vector<Link> links;
  std::unordered_map<EventId, size_t> index;
  size_t seen = 0;

  source([&](const CausalRecord& r) {
    if (r.tenant_id != tenant) return;
    const auto [ts, verifies] = chain_time_and_check(r);
    const uint64_t order = ts.to_packed();
    auto [it, fresh] = index.try_emplace(r.event_id, links.size());
    if (fresh) {
      Link l;
      l.id = r.event_id;
      l.order = order;
      l.first_seen = seen;
      l.chain = r.chain_hash;
      l.prev = r.prev_chain_hash;
      l.tampered = r.chain_hash && !verifies;
      links.push_back(std::move(l));
    } else {
      Link& l = links[it->second];
      // Copies of an event may carry different times; the earliest fixes its place, so 250 and 100
      // sort as 100.
      l.order = std::min(l.order, order);
      if (l.chain != r.chain_hash || l.prev != r.prev_chain_hash) l.tampered = true;
      if (r.chain_hash && !verifies) l.tampered = true;
    }
    ++seen;
  });
  // A purged record's link fills its gap, so the next record still finds the hash it names as
  // previous. With no payload to hash, the link is only compared with other copies of the event.
  for (const PurgedLink& p : purged) {
    if (p.tenant != tenant) continue;
    auto [it, fresh] = index.try_emplace(p.event_id, links.size());
    if (fresh) {
      Link l;
      l.id = p.event_id;
      l.order = p.chain_ts.to_packed();
      l.first_seen = seen;
      l.chain = p.chain_hash;
      l.prev = p.prev_chain_hash;
      links.push_back(std::move(l));
    } else {
      Link& l = links[it->second];
      // The same link noted twice (a compaction retried) agrees with itself.
      if (l.chain != p.chain_hash || l.prev != p.prev_chain_hash) l.tampered = true;
    }
    ++seen;
  }

  std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) {
    return a.order != b.order ? a.order < b.order : a.first_seen < b.first_seen;
  });

  ChainConsistencyReport report;
  report.tenant_id = tenant.value;
  // The newest `limit` links are checked.
  size_t start = 0;
  // With 10 links and a limit of 4, the walk covers indexes 6 to 9.
  if (links.size() > limit) start = links.size() - static_cast<size_t>(limit);
  const uint64_t checked = links.size() - start;
  report.partial = checked == limit;

  for (size_t i = start; i < links.size(); ++i) {
    const Link& l = links[i];
    const uint64_t n = i - start + 1;
    std::optional<std::string_view> reason;
    // The first link walked has no neighbour to compare with, so previous hashes count from the
    // second on. There links[i - 1].chain is set, since a link without a hash ends the walk.
    if (!l.chain) {
      reason = kChainReasonNoHash;
    } else if (n >= 2 && (!l.prev || *l.prev != links[i - 1].chain)) {
      reason = kChainReasonPrevMismatch;
    } else if (l.tampered) {
      reason = kChainReasonTampered;
    }
    if (reason) {
      report.intact = false;
      report.broken_at = l.id.to_string();
      report.reason = std::string(*reason);
      // Counts up to and including the broken link: a start at 6 and a break at 8 give 3.
      report.total = n;
      return report;
    }
  }
  report.intact = true;
  report.total = checked;
  return report;
}

// No purged links are passed on here, so a chained record missing from the middle of `records`
// shows as a mismatch at the link after it.
ChainConsistencyReport verify_tenant_chain(const TenantId& tenant,
                                           std::span<const CausalRecord> records,
                                           std::optional<uint64_t> max_records) {
  return verify_tenant_chain(
      tenant,
      [&](const std::function<void(const CausalRecord&)>& visit) {
        for (const CausalRecord& r : records) visit(r);
      },
      max_records, {});
}

}  // namespace halvane
