// The per-tenant trust chain: record hash, chain tips and the verifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "trust/chain.h"

namespace halvane {
namespace {

std::string hex(const ChainHash& h) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : h) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

JsonValue json(std::string_view text) { return *parse_json(text); }

// Links `n` records of one tenant the way the write path does: write_ts and
// timestamp one clock reading, prev = tip, hash, new tip.
std::vector<CausalRecord> make_chain(TenantChainTips& tips, const std::string& tenant, int n,
                                     uint64_t base_ms = 1'700'000'000'000ull) {
  std::vector<CausalRecord> out;
  for (int i = 0; i < n; ++i) {
    CausalRecord r = CausalRecord::make_new(TenantId(tenant), MemoryScope::User,
                                            MemoryType::LongTerm,
                                            json(R"({"i":)" + std::to_string(i) + "}"));
    r.write_ts = r.timestamp = HybridTimestamp{base_ms + static_cast<uint64_t>(i) * 10, 0};
    r.prev_chain_hash = tips.tip(r.tenant_id);
    r.chain_hash = compute_record_hash(r);
    tips.set_tip(r.tenant_id, *r.chain_hash);
    out.push_back(std::move(r));
  }
  return out;
}

ChainConsistencyReport check(const std::vector<CausalRecord>& records,
                             std::optional<uint64_t> limit = std::nullopt,
                             const std::string& tenant = "acme") {
  return verify_tenant_chain(TenantId(tenant), records, limit);
}

void expect_intact(const ChainConsistencyReport& r, uint64_t total) {
  EXPECT_TRUE(r.intact) << (r.reason ? *r.reason : "") << " at " << r.total;
  EXPECT_EQ(r.total, total);
  EXPECT_FALSE(r.broken_at.has_value());
  EXPECT_FALSE(r.reason.has_value());
  EXPECT_TRUE(r.feature_enabled);
}

void expect_break(const ChainConsistencyReport& r, const CausalRecord& at, uint64_t position,
                  std::string_view reason) {
  EXPECT_FALSE(r.intact);
  EXPECT_EQ(r.broken_at, at.event_id.to_string());
  EXPECT_EQ(r.reason, std::string(reason));
  EXPECT_EQ(r.total, position);
}

TEST(TrustChain, RecordHashByteLayout) {
  // Expected values computed independently (SHA-256 of id bytes, "acme",
  // packed write_ts little-endian, {"a":"x","b":1}, prev or 32 zero bytes).
  CausalRecord r = CausalRecord::make_new(TenantId("acme"), MemoryScope::Org, MemoryType::Session,
                                          json(R"({"b":1,"a":"x"})"));
  for (uint8_t i = 0; i < 16; ++i) r.event_id.bytes[i] = i;
  r.write_ts = HybridTimestamp{1'700'000'000'000ull, 3};
  r.timestamp = HybridTimestamp{1, 1};  // not part of the hash
  EXPECT_EQ(hex(compute_record_hash(r)),
            "cf8d26f2c044e7d02b80da65a1a39dddf3dfb29813435c5ce63777a7c84f1a67");
  r.prev_chain_hash = compute_record_hash(r);
  EXPECT_EQ(hex(compute_record_hash(r)),
            "80014004c4b0b8f0b25657af9a6b2fbd72c41a0f029243a0fc798fd2a00c7a0a");

  // Fields outside the hash change nothing.
  const ChainHash before = compute_record_hash(r);
  r.tags = {"x"};
  r.importance = 0.9;
  r.deleted_at = HybridTimestamp{9, 9};
  r.commit_ts = HybridTimestamp{8, 8};
  r.embedding = std::vector<float>{1.0f};
  EXPECT_EQ(compute_record_hash(r), before);
  EXPECT_NE(compute_record_hash_at(r, HybridTimestamp{1'700'000'000'000ull, 4}), before);
}

// The hash fed piece by piece is SHA-256 of the pieces laid end to end, for
// pieces that end anywhere in a block and span many blocks.
TEST(TrustChain, RecordHashOfLongPiecesIsTheHashOfTheirConcatenation) {
  struct Case {
    std::size_t tenant_len;
    std::size_t payload_len;
    bool with_prev;
  };
  const Case cases[] = {{1, 0, false},    {1, 0, true},      {39, 1, false},  {40, 64, true},
                        {63, 55, false},  {128, 119, true},  {128, 1000, false},
                        {5, 70000, true}, {100, 4093, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tenant_len) + "/" + std::to_string(c.payload_len));
    std::string tenant(c.tenant_len, 't');
    for (std::size_t i = 0; i < tenant.size(); i += 3) tenant[i] = '-';
    CausalRecord r = CausalRecord::make_new(TenantId(tenant), MemoryScope::User,
                                            MemoryType::Session, JsonValue::object());
    r.write_ts = HybridTimestamp{1'700'000'000'123ull, 65535};
    if (c.with_prev) {
      ChainHash prev;
      for (std::size_t i = 0; i < prev.size(); ++i) prev[i] = static_cast<uint8_t>(200 + i);
      r.prev_chain_hash = prev;
    }
    std::string payload_text(c.payload_len, 'p');
    for (std::size_t i = 0; i < payload_text.size(); i += 7) payload_text[i] = static_cast<char>(i);

    std::string all(reinterpret_cast<const char*>(r.event_id.bytes.data()), 16);
    all += tenant;
    const uint64_t packed = r.write_ts.to_packed();
    for (int i = 0; i < 8; ++i) all.push_back(static_cast<char>(packed >> (8 * i)));
    all += payload_text;
    if (r.prev_chain_hash) {
      all.append(reinterpret_cast<const char*>(r.prev_chain_hash->data()), 32);
    } else {
      all.append(32, '\0');
    }
    ChainHash expected;
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(all.data(), all.size(), expected.data(), &len, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(hex(compute_record_hash_of(r, r.write_ts, payload_text)), hex(expected));
  }
}

TEST(TrustChain, TipsFollowWrites) {
  TenantChainTips tips;
  EXPECT_FALSE(tips.tip(TenantId("acme")).has_value());
  auto chain = make_chain(tips, "acme", 3);
  EXPECT_FALSE(chain[0].prev_chain_hash.has_value());
  EXPECT_EQ(chain[1].prev_chain_hash, chain[0].chain_hash);
  EXPECT_EQ(tips.tip(TenantId("acme")), chain[2].chain_hash);
  make_chain(tips, "other", 1);
  EXPECT_EQ(tips.size(), 2u);
  EXPECT_EQ(tips.tip(TenantId("acme")), chain[2].chain_hash);
}

TEST(TrustChain, IntactAndEmptyChains) {
  TenantChainTips tips;
  auto chain = make_chain(tips, "acme", 6);
  auto others = make_chain(tips, "other", 3);
  std::vector<CausalRecord> all = chain;
  all.insert(all.begin() + 2, others.begin(), others.end());
  std::reverse(all.begin(), all.end());  // input order does not matter
  expect_intact(check(all), 6);
  expect_intact(check(others, std::nullopt, "other"), 3);

  auto none = check({}, std::nullopt, "nobody");
  expect_intact(none, 0);
  EXPECT_FALSE(none.partial);
  EXPECT_EQ(none.tenant_id, "nobody");
}

TEST(TrustChain, DetectsEditsRemovalsAndUnlinkedRecords) {
  TenantChainTips tips;
  const auto chain = make_chain(tips, "acme", 5);

  auto edited = chain;
  edited[2].payload = json(R"({"i":99})");
  expect_break(check(edited), edited[2], 3, kChainReasonTampered);

  // Changing what the hash covers, even with a recomputed hash, breaks the
  // link of the next record.
  auto rehashed = chain;
  rehashed[2].payload = json(R"({"i":99})");
  rehashed[2].chain_hash = compute_record_hash(rehashed[2]);
  expect_break(check(rehashed), rehashed[3], 4, kChainReasonPrevMismatch);

  auto removed = chain;
  removed.erase(removed.begin() + 1);
  expect_break(check(removed), chain[2], 2, kChainReasonPrevMismatch);

  auto unlinked = chain;
  unlinked[3].chain_hash.reset();
  expect_break(check(unlinked), unlinked[3], 4, kChainReasonNoHash);

  // Fields outside the hash are not tampering.
  auto retagged = chain;
  retagged[1].tags = {"new"};
  retagged[1].importance = 0.01;
  expect_intact(check(retagged), 5);
}

TEST(TrustChain, OrdinaryOperationsKeepTheChainIntact) {
  TenantChainTips tips;
  const auto chain = make_chain(tips, "acme", 5);

  // A soft-deleted record in the middle, still stored in a memtable.
  auto deleted = chain;
  deleted[2].deleted_at = HybridTimestamp{1'800'000'000'000ull, 0};
  expect_intact(check(deleted), 5);

  // A record still uncommitted.
  auto uncommitted = chain;
  uncommitted[4].commit_ts = UNCOMMITTED_COMMIT_TS;
  expect_intact(check(uncommitted), 5);

  // Soft delete and supersession of table-file records: a re-stamped copy
  // (write_ts = time of the mark) next to the original ...
  const HybridTimestamp t{1'900'000'000'000ull, 2};
  CausalRecord tomb = chain[1];
  tomb.deleted_at = t;
  tomb.write_ts = t;
  CausalRecord sup = chain[3];
  sup.superseded_by = chain[4].event_id;
  sup.write_ts = t.next();
  auto with_copies = chain;
  with_copies.push_back(tomb);
  with_copies.push_back(sup);
  expect_intact(check(with_copies), 5);

  // ... and alone, once a compaction kept only the newest copy.
  auto compacted = chain;
  compacted[1] = tomb;
  compacted[3] = sup;
  expect_intact(check(compacted), 5);
  EXPECT_EQ(chain_write_ts(tomb), chain[1].write_ts);
  EXPECT_EQ(chain_write_ts(chain[2]), chain[2].write_ts);

  // An edit of the payload in one copy is still tampering.
  tomb.payload = json(R"({"i":"edited"})");
  auto edited_copy = chain;
  edited_copy.push_back(tomb);
  expect_break(check(edited_copy), chain[1], 2, kChainReasonTampered);
}

TEST(TrustChain, LimitChecksTheNewestRecords) {
  TenantChainTips tips;
  const auto chain = make_chain(tips, "acme", 5);
  auto limited = check(chain, 3);
  expect_intact(limited, 3);
  EXPECT_TRUE(limited.partial);

  auto exact = check(chain, 5);
  expect_intact(exact, 5);
  EXPECT_TRUE(exact.partial);
  EXPECT_FALSE(check(chain, 6).partial);

  auto zero = check(chain, 0);
  expect_intact(zero, 0);
  EXPECT_TRUE(zero.partial);

  // A break outside the checked window is not seen; inside it is.
  auto edited = chain;
  edited[0].payload = json("[]");
  expect_intact(check(edited, 4), 4);
  edited[3].payload = json("[]");
  expect_break(check(edited, 4), edited[3], 3, kChainReasonTampered);
}

// Opening hands the seeder's candidates to empty tips whole; tips that
// already hold some tenants take them one by one. Both give every tenant its
// newest candidate, the first offered among equals.
TEST(TrustChain, TipSeederGivesTheSameTipsToEmptyAndFilledTips) {
  auto hash = [](uint8_t b) {
    ChainHash h{};
    h.fill(b);
    return h;
  };
  struct Offer {
    const char* tenant;
    uint64_t ts;
    uint8_t hash;
  };
  const std::vector<Offer> offers = {
      {"a", 5, 1}, {"b", 3, 2}, {"a", 9, 3}, {"a", 7, 4}, {"c", 1, 5},
      {"b", 3, 6},  // equal time: the first offered stays
      {"c", 2, 7},
  };
  const std::vector<std::pair<const char*, uint8_t>> want = {{"a", 3}, {"b", 2}, {"c", 7}};
  for (const bool prefilled : {false, true}) {
    TableChainTipSeeder seeder;
    seeder.reserve(2);  // fewer than the tenants: the map still grows
    for (const Offer& o : offers) seeder.offer(TenantId(o.tenant), o.ts, hash(o.hash));
    TenantChainTips tips;
    if (prefilled) {
      tips.set_tip(TenantId("a"), hash(9));
      tips.set_tip(TenantId("z"), hash(8));  // a tenant the seeder never saw
    }
    std::move(seeder).apply(tips);
    for (const auto& [tenant, h] : want) {
      EXPECT_EQ(tips.tip(TenantId(tenant)), hash(h)) << tenant << (prefilled ? " prefilled" : "");
    }
    EXPECT_EQ(tips.tip(TenantId("z")), prefilled ? std::optional<ChainHash>(hash(8)) : std::nullopt);
    EXPECT_EQ(tips.size(), prefilled ? 4u : 3u);
    // The seeder is left empty: applying it again changes nothing.
    std::move(seeder).apply(tips);
    EXPECT_EQ(tips.size(), prefilled ? 4u : 3u);
  }
}

TEST(TrustChain, TipSeederFromTableRecords) {
  TenantChainTips written;
  const auto a = make_chain(written, "a", 4);
  const auto b = make_chain(written, "b", 2);

  // A soft delete of a's second record re-stamped a copy later than a's
  // newest record; the tip must stay a's newest record.
  CausalRecord tomb = a[1];
  tomb.deleted_at = tomb.write_ts = HybridTimestamp{1'900'000'000'000ull, 0};
  CausalRecord unlinked = a[0];
  unlinked.chain_hash.reset();
  unlinked.write_ts = HybridTimestamp{2'000'000'000'000ull, 0};

  TableChainTipSeeder seeder;
  for (const auto* list : {&a, &b})
    for (const auto& r : *list) seeder.observe(r);
  seeder.observe(tomb);
  seeder.observe(unlinked);

  // Log replay found tips for a and b: a's is older than a's newest table
  // record (an older record logged again), b's is newer than b's tables.
  const ChainHash old_in_log{};
  ChainHash new_in_log{};
  new_in_log.fill(7);
  seeder.offer(TenantId("a"), a[1].write_ts.to_packed(), old_in_log);
  seeder.offer(TenantId("b"), b[1].write_ts.to_packed() + 1, new_in_log);

  TenantChainTips tips;
  tips.set_tip(TenantId("a"), old_in_log);
  tips.set_tip(TenantId("b"), new_in_log);
  std::move(seeder).apply(tips);
  EXPECT_EQ(tips.tip(TenantId("a")), a[3].chain_hash);
  EXPECT_EQ(tips.tip(TenantId("b")), new_in_log);
  EXPECT_FALSE(tips.tip(TenantId("c")).has_value());

  // The next write links to the newest record and the chain stays intact.
  auto next = make_chain(tips, "a", 1, 1'700'000'001'000ull);
  std::vector<CausalRecord> all = a;
  all.push_back(tomb);
  all.push_back(next[0]);
  expect_intact(check(all, std::nullopt, "a"), 5);
}

}  // namespace
}  // namespace halvane
