// The log entry's direct writer and its byte-array reader against the
// general JSON writer and reader they stand in for.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "wal/entry.h"

using namespace halvane;

namespace {

// The entry text as the general writer builds it.
std::string general_text(const WalEntry& e) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  // The result is compared as plain text, so the order of the members is part of the check: two
  // swapped keys would fail even with equal values.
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
  // The cast keeps bytes of 128 and up in range: where char is signed, 0xFF would otherwise widen
  // to a huge 64-bit number instead of 255.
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

// The fixed seed repeats the same lengths, bytes and choices on each run; only the generated event
// ids differ. Each entry is checked both ways: its text against general_text, then that text read
// back into an equal entry.
TEST(WalEntryFastPath, TextIsTheGeneralWritersText) {
  std::mt19937_64 rng(17);
  for (int i = 0; i < 500; ++i) {
    WalEntry e;
    // The random shift of 0 to 63 bits spreads the sequences over all magnitudes, so short decimal
    // numbers turn up as well as 20-digit ones.
    e.sequence = rng() >> (rng() % 64);
    // The shift leaves a wall time of at most 48 bits.
    e.timestamp = {rng() >> 16, static_cast<std::uint16_t>(rng())};
    e.event_id = EventId::generate_v7();
    // Every seventh tenant holds a quote, a backslash, a newline and a control byte, so the
    // escaping of text is compared too.
    e.tenant_id = TenantId(i % 7 == 0 ? std::string("t\"\\\n\x01") : "tenant-" + std::to_string(i));
    e.scope = static_cast<MemoryScope>(rng() % 4);
    e.operation = static_cast<WalOperation>(rng() % 5);
    // Every tenth entry may hold up to 4999 bytes, the others up to 39; a length of 0 can come up
    // in both.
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
  // Three passes give 768 bytes, with one-, two- and three-digit values and, twice, the step from
  // 255 straight back to 0.
  for (int rep = 0; rep < 3; ++rep)
    for (int b = 0; b < 256; ++b) e.data.push_back(static_cast<char>(b));
  auto frame = encode_frame(e, nullptr);
  ASSERT_TRUE(frame);
  const std::string json = e.to_json();
  // The entry's text starts after the frame's first four bytes. Only json.size() bytes are
  // compared, so what follows the text is not looked at here.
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
  // Only the data value varies; head and tail are valid, so a failure comes from the array under
  // test.
  auto data_of = [&](const std::string& array) { return WalEntry::from_json(head + array + tail); };
  ASSERT_TRUE(data_of(" [ 1 , 2 ]"));
  EXPECT_EQ(data_of(" [ 1 , 2 ]")->data, std::string("\x01\x02", 2));
  EXPECT_EQ(data_of("[]")->data, "");
  // The messages must match exactly. 256 is one past the largest byte, and 1.0 is refused for its
  // form although its value is whole.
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

namespace {

struct RecordCase {
  const char* name;
  CausalRecord record;
};

// Records that exercise every kind of value the record text holds.
std::vector<RecordCase> record_cases() {
  std::vector<RecordCase> cases;
  // A payload that does not parse is reported as a test failure, and the record then gets a
  // default value, so the remaining cases are still built.
  auto base = [](const char* payload) {
    auto p = parse_json(payload);
    EXPECT_TRUE(p) << payload;
    CausalRecord r = CausalRecord::make_new(TenantId("tenant-a"), MemoryScope::Workspace,
                                            MemoryType::Session, p ? std::move(*p) : JsonValue());
    r.timestamp = r.write_ts = {1765929600123, 7};
    r.decision = DecisionLabel::Allow;
    return r;
  };
  cases.push_back({"fresh, every optional absent", base("{}")});
  {
    CausalRecord r = base(R"({"agent":"bench","n":12,"text":"note 12 about deploy"})");
    r.tags = {"bench"};
    ChainHash h{};
    // The values run 3, 40, 77 and on, wrapping at 256: index 7 gives 262, stored as 6.
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 37 + 3);
    r.chain_hash = h;
    cases.push_back({"the bench's write with a chain hash", std::move(r)});
  }
  {
    CausalRecord r = base(R"({"q":"tab\t nl\n \u0001 quote\" back\\ slash/ é ☃ 𝄞","e":""})");
    r.tenant_id = TenantId("t\"\\\n\x01");
    r.tags = {"é", "", "a\"b", std::string(300, 'x') + "\n"};
    r.actor = "agent ☃ \x1f";
    r.run_id = RunId("run\t1");
    r.trace_id = "trace";
    r.pack_id = "";
    r.idempotency_key = "key\\";
    // The one character to escape comes after a run of 1000 plain ones, at the very end of the
    // text.
    r.blob_ref = std::string(1000, 'b') + "\"";
    cases.push_back({"escapes and unicode in every text", std::move(r)});
  }
  {
    CausalRecord r = base(R"({"f":[1.5,-0.0,1e300,0.000001,7,-3]})");
    r.risk_score = 0.1;
    r.importance_hint = 1e16;
    r.importance = 0.000001;
    r.est_cost_cents = 4294967295u;
    r.access_count = 18446744073709551615ull;
    // 3.4e38 lies just under the largest float, and -1.17e-38 is subnormal, slightly smaller in
    // magnitude than the smallest normal float.
    r.embedding = std::vector<float>{0.1f, 1e-7f, 1e12f, -0.0f, 0.0f, 3.4e38f, -1.17e-38f};
    r.federable = true;
    cases.push_back({"numbers at their edges", std::move(r)});
  }
  {
    CausalRecord r = base("[]");
    // JSON has no number for NaN or infinity; what is checked is that both ways of writing the
    // record agree on the text.
    r.risk_score = std::numeric_limits<double>::quiet_NaN();
    r.importance_hint = std::numeric_limits<double>::infinity();
    r.embedding = std::vector<float>{};
    cases.push_back({"non-finite floats, empty embedding, array payload", std::move(r)});
  }
  {
    CausalRecord r = base("null");
    for (int i = 0; i < 5; ++i) r.caused_by.push_back(EventId::generate_v7());
    r.lineage = *parse_json(R"({"b":[1,{"c":null}],"a":"x"})");
    r.consent = *parse_json(R"({"ok":true})");
    r.expires_at = HybridTimestamp{1, 0};
    r.deleted_at = HybridTimestamp{0xFFFFFFFFFFFFull, 0xFFFF};
    r.commit_ts = HybridTimestamp{1765929600999, 1};
    ChainHash prev{}, own{};
    for (std::size_t i = 0; i < prev.size(); ++i) {
      prev[i] = static_cast<std::uint8_t>(255 - i);
      // Even places hold 100, 102 and so on, odd ones 0, so zero bytes alternate with larger ones.
      own[i] = static_cast<std::uint8_t>(i % 2 ? 0 : 100 + i);
    }
    r.prev_chain_hash = prev;
    r.chain_hash = own;
    r.superseded_by = EventId::generate_v7();
    // The base record sets Allow; this clears it to cover a record without a decision.
    r.decision = std::nullopt;
    r.hypothesis =
        HypothesisData{"it rains \"soon\"", *parse_json(R"({"rain":1})"), HybridTimestamp{5, 6}, 0.25};
    r.schema_version = 1;
    cases.push_back({"parents, free-form values, hashes, hypothesis", std::move(r)});
  }
  {
    std::string long_text(70000, 'z');
    // A newline at every 97th byte, from index 0, makes 722 escapes, so the written text is longer
    // than the 70000 bytes it stands for.
    for (std::size_t i = 0; i < long_text.size(); i += 97) long_text[i] = '\n';
    CausalRecord r = base("{}");
    r.payload = JsonValue(JsonObject{{"text", JsonValue(long_text)}});
    r.scope = MemoryScope::PublicTemplate;
    r.mem_type = MemoryType::Hypothesis;
    r.decision = DecisionLabel::Block;
    cases.push_back({"a long payload with escapes", std::move(r)});
  }
  return cases;
}

}  // namespace

// The insert frame written in one pass is, byte for byte, the frame of the
// entry built from the record's text, with and without a tag, at any place
// in a buffer.
TEST(WalEntryFastPath, InsertFrameIsTheFrameOfTheRecordsEntry) {
  const WalHmacKey key = WalHmacKey::from_bytes("frame key");
  for (const RecordCase& c : record_cases()) {
    SCOPED_TRACE(c.name);
    // Both direct writers below take the payload already written out, so this text must come from
    // the same record they are given.
    std::string payload_text;
    json_append_value(payload_text, c.record.payload);
    const std::string text = c.record.to_json();
    // The cast gives both list elements one pointer type; a bare nullptr beside &key would not let
    // the loop deduce it.
    for (const WalHmacKey* k : {static_cast<const WalHmacKey*>(nullptr), &key}) {
      WalEntry entry = WalEntry::insert_of(c.record, {1765929600555, 3}, text);
      // The sequence and the timestamp must equal those passed to append_insert_frame below, or
      // the frames would differ for that reason alone.
      entry.sequence = 4242;
      auto expected = encode_frame(entry, k);
      ASSERT_TRUE(expected);
      // These 14 bytes must survive, and the frame after them must match one built in a buffer of
      // its own, so nothing in it may depend on where it starts.
      std::string out = "earlier frames";
      std::size_t record_bytes = 0;
      ASSERT_TRUE(append_insert_frame(c.record, payload_text, {1765929600555, 3}, 4242, k, out,
                                      record_bytes));
      // The count is of the record's own text, not of its longer form as an array of decimal
      // numbers: an opening brace is one byte of text but is written as 123.
      EXPECT_EQ(record_bytes, text.size());
      ASSERT_EQ(out.substr(0, 14), "earlier frames");
      EXPECT_EQ(out.substr(14), *expected);
    }
    // The byte array alone, after other text.
    std::string values = "x";
    EXPECT_EQ(c.record.serialize_byte_array(values, payload_text), text.size());
    std::string expected_values = "x";
    json_append_byte_array(expected_values, text);
    EXPECT_EQ(values, expected_values);
  }
}
