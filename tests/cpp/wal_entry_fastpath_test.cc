// The log entry's direct writer and its byte-array reader against the
// general JSON writer and reader they stand in for.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/json.h"
#include "wal/entry.h"

using namespace halvane;

namespace {

// The entry text as the general writer builds it.
std::string general_text(const WalEntry& e) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("sequence").u64(e.sequence);
  w.key("timestamp");
  e.timestamp.serialize(w);
  w.key("event_id");
  e.event_id.serialize(w);
  w.key("tenant_id");
  e.tenant_id.serialize(w);
  w.key("scope");
  write_enum(w, e.scope);
  w.key("operation");
  write_enum(w, e.operation);
  w.key("data").begin_array();
  for (char c : e.data) w.u64(static_cast<unsigned char>(c));
  w.end_array();
  w.key("policy_decision");
  write_optional_enum(w, e.policy_decision);
  w.key("causal_parents");
  write_event_id_list(w, e.causal_parents);
  w.end_object();
  return out;
}

}  // namespace

TEST(WalEntryFastPath, TextIsTheGeneralWritersText) {
  std::mt19937_64 rng(17);
  for (int i = 0; i < 500; ++i) {
    WalEntry e;
    e.sequence = rng() >> (rng() % 64);
    e.timestamp = {rng() >> 16, static_cast<std::uint16_t>(rng())};
    e.event_id = EventId::generate_v7();
    e.tenant_id = TenantId(i % 7 == 0 ? std::string("t\"\\\n\x01") : "tenant-" + std::to_string(i));
    e.scope = static_cast<MemoryScope>(rng() % 4);
    e.operation = static_cast<WalOperation>(rng() % 5);
    e.data.resize(rng() % (i % 10 == 0 ? 5000 : 40));
    for (char& c : e.data) c = static_cast<char>(rng());
    if (rng() % 2) e.policy_decision = static_cast<DecisionLabel>(rng() % 5);
    for (int k = 0, n = static_cast<int>(rng() % 3); k < n; ++k)
      e.causal_parents.push_back(EventId::generate_v7());
    ASSERT_EQ(e.to_json(), general_text(e)) << i;
    auto back = WalEntry::from_json(e.to_json());
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_EQ(*back, e) << i;
  }
}

TEST(WalEntryFastPath, EveryByteValueRoundTrips) {
  WalEntry e;
  e.tenant_id = TenantId("t");
  for (int rep = 0; rep < 3; ++rep)
    for (int b = 0; b < 256; ++b) e.data.push_back(static_cast<char>(b));
  auto frame = encode_frame(e, nullptr);
  ASSERT_TRUE(frame);
  const std::string json = e.to_json();
  EXPECT_EQ(frame->substr(4, json.size()), json);
  auto back = WalEntry::from_json(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, e.data);
}

TEST(WalEntryFastPath, DataInAnyOtherLayoutReadsAsBefore) {
  // Texts the log never writes still read (or fail) as the general reader
  // says: white space, the positional form, bad elements.
  const std::string head =
      "{\"sequence\":1,\"timestamp\":{\"wall_ms\":5,\"logical\":0},"
      "\"event_id\":\"0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6f\",\"tenant_id\":\"t\","
      "\"scope\":\"user\",\"operation\":\"Insert\",\"data\":";
  const std::string tail = ",\"policy_decision\":null,\"causal_parents\":[]}";
  auto data_of = [&](const std::string& array) { return WalEntry::from_json(head + array + tail); };
  ASSERT_TRUE(data_of(" [ 1 , 2 ]"));
  EXPECT_EQ(data_of(" [ 1 , 2 ]")->data, std::string("\x01\x02", 2));
  EXPECT_EQ(data_of("[]")->data, "");
  const std::pair<std::string, std::string> failures[] = {
      {"[256]", "invalid value: integer `256`, expected u8"},
      {"[01]", "invalid number"},
      {"[1,]", "trailing comma"},
      {"[1.0]", "invalid type: floating point `1.0`, expected u8"},
      {"\"ab\"", "invalid type: string \"ab\", expected a sequence"},
  };
  for (const auto& [array, message] : failures) {
    auto e = data_of(array);
    ASSERT_FALSE(e) << array;
    EXPECT_EQ(e.error().message, message) << array;
  }
}
