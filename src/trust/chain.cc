#include "trust/chain.h"

#include <algorithm>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <vector>

namespace halvane {

std::optional<ChainHash> TenantChainTips::tip(const TenantId& tenant) const {
  auto it = tips_.find(tenant);
  if (it == tips_.end()) return std::nullopt;
  return it->second;
}

void TenantChainTips::set_tip(TenantId tenant, const ChainHash& hash) {
  tips_.insert_or_assign(std::move(tenant), hash);
}

namespace {

// SHA-256 fetched once: the one-shot SHA256() looks the algorithm up again on
// every call under a library-wide lock, which concurrent writers queue on.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

void sha256(const std::string& data, ChainHash& out) {
  const EVP_MD* md = sha256_md();
  if (md != nullptr && EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr) == 1) {
    return;
  }
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
}

}  // namespace

ChainHash compute_record_hash_at(const CausalRecord& r, HybridTimestamp write_ts) {
  std::string buf;
  buf.reserve(16 + r.tenant_id.value.size() + 8 + 64 + 32);
  buf.append(reinterpret_cast<const char*>(r.event_id.bytes.data()), r.event_id.bytes.size());
  buf.append(r.tenant_id.value);
  const uint64_t packed = write_ts.to_packed();
  for (int i = 0; i < 8; ++i) buf.push_back(static_cast<char>(packed >> (8 * i)));
  json_append_value(buf, r.payload);
  if (r.prev_chain_hash) {
    buf.append(reinterpret_cast<const char*>(r.prev_chain_hash->data()), 32);
  } else {
    buf.append(32, '\0');
  }
  ChainHash out;
  sha256(buf, out);
  return out;
}

ChainHash compute_record_hash(const CausalRecord& r) { return compute_record_hash_at(r, r.write_ts); }

namespace {

bool restamped_candidate(const CausalRecord& r) {
  return (r.deleted_at || r.superseded_by) && r.write_ts > r.timestamp;
}

// chain_write_ts, plus whether the copy's hash verifies at that time.
std::pair<HybridTimestamp, bool> chain_time_and_check(const CausalRecord& r) {
  if (!r.chain_hash) return {r.write_ts, false};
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

void TableChainTipSeeder::offer(const TenantId& tenant, uint64_t packed_ts, const ChainHash& hash) {
  auto it = best_.find(tenant);
  if (it == best_.end()) {
    best_.emplace(tenant, Best{packed_ts, hash});
  } else if (packed_ts > it->second.packed_ts) {
    it->second = Best{packed_ts, hash};
  }
}

void TableChainTipSeeder::apply(TenantChainTips& tips) const {
  for (const auto& [tenant, best] : best_) tips.set_tip(tenant, best.hash);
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

ChainConsistencyReport verify_tenant_chain(const TenantId& tenant,
                                           const StoredRecordSource& source,
                                           std::optional<uint64_t> max_records) {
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
      l.order = std::min(l.order, order);
      if (l.chain != r.chain_hash || l.prev != r.prev_chain_hash) l.tampered = true;
      if (r.chain_hash && !verifies) l.tampered = true;
    }
    ++seen;
  });

  std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) {
    return a.order != b.order ? a.order < b.order : a.first_seen < b.first_seen;
  });

  ChainConsistencyReport report;
  report.tenant_id = tenant.value;
  // The newest `limit` links are checked.
  size_t start = 0;
  if (links.size() > limit) start = links.size() - static_cast<size_t>(limit);
  const uint64_t checked = links.size() - start;
  report.partial = checked == limit;

  for (size_t i = start; i < links.size(); ++i) {
    const Link& l = links[i];
    const uint64_t n = i - start + 1;
    std::optional<std::string_view> reason;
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
      report.total = n;
      return report;
    }
  }
  report.intact = true;
  report.total = checked;
  return report;
}

ChainConsistencyReport verify_tenant_chain(const TenantId& tenant,
                                           std::span<const CausalRecord> records,
                                           std::optional<uint64_t> max_records) {
  return verify_tenant_chain(
      tenant,
      [&](const std::function<void(const CausalRecord&)>& visit) {
        for (const CausalRecord& r : records) visit(r);
      },
      max_records);
}

}  // namespace halvane
