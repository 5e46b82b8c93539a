// Revocation: the SipHash-1-3 digest, the closure and its tombstones, and the
// count of references that remain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "retention/revoke.h"
#include "retention/siphash.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;

TEST(SipHashTest, ReferenceVectors) {
  // SipHash-2-4 with key 00..0f over 00, 00 01, ... (the reference vectors):
  // the block, padding and finalisation logic shared with SipHash-1-3.
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  const std::uint64_t expected24[] = {0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull,
                                      0x0d6c8009d9a94f5aull, 0x85676696d7fb7e2dull,
                                      0xcf2794e0277187b7ull, 0x18765564cd99a68dull,
                                      0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull,
                                      0x93f5f5799a932462ull, 0x9e0082df0ba9e4b0ull,
                                      0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
                                      0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull,
                                      0xf723ca908e7af2eeull, 0xa129ca6149be45e5ull,
                                      0x3f2acc7f57c29bdbull};
  std::vector<std::uint8_t> msg;
  for (std::size_t n = 0; n < std::size(expected24); ++n) {
    EXPECT_EQ(siphash(2, 4, k0, k1, msg), expected24[n]) << "length " << n;
    msg.push_back(static_cast<std::uint8_t>(n));
  }
  // SipHash-1-3 with zero keys.
  EXPECT_EQ(siphash13(std::string_view("")), 0xd1fba762150c532cull);
  EXPECT_EQ(siphash13(std::string_view("siphash")), 0x8264ceeccb16bcbeull);
}

TEST(SipHashTest, DigestLayout) {
  EventId a = EventId::generate_v7(), b = EventId::generate_v7();
  const std::uint64_t at = 0x0102030405060708ull;
  std::vector<std::uint8_t> bytes(a.bytes.begin(), a.bytes.end());
  bytes.insert(bytes.end(), a.bytes.begin(), a.bytes.end());
  bytes.insert(bytes.end(), b.bytes.begin(), b.bytes.end());
  bytes.insert(bytes.end(), b.bytes.begin(), b.bytes.end());
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(at >> (8 * i)));
  EXPECT_EQ(revocation_digest(a, {a, b}, {b}, at), siphash13(bytes));
  // Closure and tombstones are not interchangeable: no separators, but the
  // order of the fields counts.
  EXPECT_NE(revocation_digest(a, {a, b}, {b}, at), revocation_digest(a, {a}, {b, b}, at + 1));
}

class RevokeTest : public EngineTest {
 protected:
  EventId write_child(const std::string& tenant, const std::vector<EventId>& parents) {
    CausalRecord r = make_record(tenant, note("child"));
    r.caused_by = parents;
    auto id = engine->write_auto(std::move(r));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return *id;
  }
};

TEST_F(RevokeTest, RevokesRecordAndDirectEffects) {
  const EventId root = write_note("acme", "belief");
  const EventId e1 = write_child("acme", {root});
  const EventId e2 = write_child("acme", {root});
  const EventId grandchild = write_child("acme", {e1});
  const EventId foreign = write_child("other", {root});

  auto cert = revoke(*engine, root);
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(cert->revoked, root);
  EXPECT_EQ(cert->closure, (std::vector<EventId>{root, e1, e2}));
  EXPECT_EQ(cert->tombstoned, cert->closure);
  EXPECT_EQ(cert->residual_direct_references, 0u);
  EXPECT_EQ(cert->digest, revocation_digest(root, cert->closure, cert->tombstoned, cert->at_ms));
  for (const EventId& id : cert->closure) {
    auto r = engine->get(id);
    ASSERT_TRUE(r && r->deleted_at);
    EXPECT_LE(r->deleted_at->wall_ms, cert->at_ms);
  }
  // Effects of effects and other tenants' records stay.
  EXPECT_FALSE(engine->get(grandchild)->deleted_at);
  EXPECT_FALSE(engine->get(foreign)->deleted_at);

  // The tombstones survive a restart (they are logged).
  reopen();
  for (const EventId& id : cert->closure) EXPECT_TRUE(engine->get(id)->deleted_at);
}

TEST_F(RevokeTest, AlreadyDeletedRecordReportsItsLiveEffects) {
  const EventId root = write_note("acme", "belief");
  const EventId child = write_child("acme", {root});
  ASSERT_TRUE(engine->soft_delete(root));

  auto cert = revoke(*engine, root);
  ASSERT_TRUE(cert.has_value());
  // The closure of a deleted record holds the record alone ...
  EXPECT_EQ(cert->closure, std::vector<EventId>{root});
  EXPECT_EQ(cert->tombstoned, std::vector<EventId>{root});
  // ... and the certificate says that a derivation still refers to it.
  EXPECT_EQ(cert->residual_direct_references, 1u);
  EXPECT_FALSE(engine->get(child)->deleted_at);
}

TEST_F(RevokeTest, ResidualCountsLiveCommittedEffectsOfTheTenant) {
  const EventId root = write_note("acme", "belief");
  const EventId live = write_child("acme", {root});
  const EventId deleted = write_child("acme", {root});
  write_child("other", {root});
  ASSERT_TRUE(engine->soft_delete(deleted));
  const auto rec = engine->get(root);
  ASSERT_TRUE(rec);

  const HybridTimestamp now = engine->clock()->now();
  EXPECT_EQ(count_residual_references(*engine, *rec, now), 1u);
  // As of a time before the children were committed, nothing referred to it.
  EXPECT_EQ(count_residual_references(*engine, *rec, rec->commit_ts), 0u);
  ASSERT_TRUE(engine->soft_delete(live));
  EXPECT_EQ(count_residual_references(*engine, *rec, engine->clock()->now()), 0u);
}

TEST_F(RevokeTest, UnknownIdFails) {
  const EventId id = EventId::generate_v7();
  auto cert = revoke(*engine, id);
  ASSERT_FALSE(cert.has_value());
  EXPECT_EQ(cert.error().message(), "Internal error: Record " + id.to_string() + " not found for revoke");
}

}  // namespace
}  // namespace halvane
