// The three forms a record is written in (the compact text of the log and the
// table files, a JsonWriter's text, compact or pretty, and the in-memory value
// the export sorts) held against texts captured from the writers as they
// stood when the record form was fixed: any change of a byte fails here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/epistemic.h"
#include "core/json.h"
#include "core/record.h"

namespace halvane {
namespace {

// Fixed ids keep the captured texts stable. kId is the event id of each record built by base().
// kId2 and kId3 stand for other records, in caused_by, superseded_by and the relationship target
// of the epistemic case. They also appear spelled out in the expected texts, so a change here must
// be made there too.
constexpr const char* kId = "018f2a6e-7b3c-7d4e-8f10-1234567890ab";
constexpr const char* kId2 = "018f2a6e-7b3c-7d4e-8f10-0000000000cd";
constexpr const char* kId3 = "018f2a6e-7b3c-7d4e-8f10-0000000000ef";

// Parses the JSON literals used by the cases. The function returns a value, so it cannot use
// ASSERT. A failed parse is recorded by EXPECT_TRUE with the offending text, then a null JsonValue
// is returned, so the test goes on without dereferencing an empty result.
JsonValue json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : JsonValue();
}

// A record as CausalRecord::make_new leaves it, with a fixed id and times.
CausalRecord base() {
  // Only the id and three of the times are replaced below. What make_new sets for the other fields
  // is part of the captured text, such as importance 0.5, schema_version 4, actor "system" and the
  // commit_ts of 281474976710655 (2^48 - 1) with logical 65535. A changed default therefore fails
  // the cases that leave that field alone.
  CausalRecord r = CausalRecord::make_new(TenantId("acme"), MemoryScope::Workspace,
                                          MemoryType::Session, JsonValue::object());
  // The parse result is dereferenced unchecked, so the constant has to stay a well-formed id.
  r.event_id = *EventId::parse(kId);
  r.timestamp = {1700000000000, 3};
  r.write_ts = {1700000000000, 3};
  // The logical part is 0 here and 3 in the two times above, so a writer that mixed up
  // last_accessed with timestamp or write_ts would show in the text.
  r.last_accessed = {1700000000000, 0};
  return r;
}

// Fills a hash with a byte pattern that depends on position. The sum is cut to eight bits: with
// seed 1 the bytes run 1, 38, 75, 112, 149, 186, 223, and then 1 + 7 * 37 = 260 becomes 4. As 37
// is odd, no byte repeats within 256 positions, so swapped or dropped bytes are visible in the
// written array.
ChainHash hash_bytes(std::uint8_t seed) {
  ChainHash h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(seed + i * 37);
  return h;
}

// 64-bit FNV-1a: a stable digest of the longer texts.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The unsigned type matters: a UTF-8 byte such as 0xC3 read as a signed char would be
  // sign-extended and flip the upper bits of h in the XOR, giving a digest that differs between
  // platforms.
  for (unsigned char c : s) {
    // FNV-1a takes the XOR before the multiplication. The other order is plain FNV-1 and would
    // match none of the stored digests. The product wraps modulo 2^64, which is well defined for
    // an unsigned type.
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// One record and the texts expected of it. The entries are initialised by position, so the order
// of the members must not change. The compact text has the record's own field order, beginning
// with event_id, while the value text has its keys sorted, beginning with access_count. The pretty
// layouts are kept only as digests, which can show that a text changed but not where.
struct Case {
  const char* name;
  // Changes a record fresh from base() in place, so a case names only the fields that differ from
  // the defaults.
  std::function<void(CausalRecord&)> set;
  const char* compact;        // serialize(std::string&), and a compact JsonWriter
  std::uint64_t pretty;       // digest of a pretty JsonWriter's text
  const char* value;          // to_json_string(to_json_value())
  std::uint64_t value_pretty; // digest of to_json_pretty(to_json_value())
};

// Returns the table that both tests read. PlacedInsideTheCallersText picks entries by index, 0 for
// the fresh record and 5 for the one with every field present, so a new case belongs at the end,
// or those indices must move with it.
const std::vector<Case>& cases() {
  // Built once, on the first call, and kept until the program ends, so the returned reference and
  // references to its entries stay valid.
  static const std::vector<Case> all = {
      {"fresh record, every optional absent",
       [](CausalRecord&) {},
       R"({"event_id":"018f2a6e-7b3c-7d4e-8f10-1234567890ab","tenant_id":"acme","run_id":null,)"
       R"("trace_id":null,"timestamp":{"wall_ms":1700000000000,"logical":3},)"
       R"("write_ts":{"wall_ms":1700000000000,"logical":3},"commit_ts":{"wall_ms":281474976710655,)"
       R"("logical":65535},"scope":"workspace","mem_type":"session","pack_id":null,"payload":{},)"
       R"("tags":[],"actor":"system","caused_by":[],"lineage":{},"risk_score":null,"decision":null,)"
       R"("capabilities":[],"est_cost_cents":null,"consent":{},"federable":false,)"
       R"("importance_hint":null,"importance":0.5,"access_count":0,)"
       R"("last_accessed":{"wall_ms":1700000000000,"logical":0},"expires_at":null,"embedding":null,)"
       R"("blob_ref":null,"idempotency_key":null,"deleted_at":null,"chain_hash":null,)"
       R"("prev_chain_hash":null,"hypothesis":null,"superseded_by":null,"schema_version":4})",
       4727203524659343949ull,
       R"({"access_count":0,"actor":"system","blob_ref":null,"capabilities":[],"caused_by":[],)"
       R"("chain_hash":null,"commit_ts":{"logical":65535,"wall_ms":281474976710655},"consent":{},)"
       R"("decision":null,"deleted_at":null,"embedding":null,"est_cost_cents":null,)"
       R"("event_id":"018f2a6e-7b3c-7d4e-8f10-1234567890ab","expires_at":null,"federable":false,)"
       R"("hypothesis":null,"idempotency_key":null,"importance":0.5,"importance_hint":null,)"
       R"("last_accessed":{"logical":0,"wall_ms":1700000000000},"lineage":{},"mem_type":"session",)"
       R"("pack_id":null,"payload":{},"prev_chain_hash":null,"risk_score":null,"run_id":null,)"
       R"("schema_version":4,"scope":"workspace","superseded_by":null,"tags":[],"tenant_id":"acme",)"
       R"("timestamp":{"logical":3,"wall_ms":1700000000000},"trace_id":null,"write_ts":{"logical":3,)"
       R"("wall_ms":1700000000000}})",
       17178980863450928227ull},
      {"unicode and escapes",
       [](CausalRecord& r) {
         // The bytes C3 A9 are the UTF-8 form of é. They are written out unescaped, so non-ASCII
         // text stays as it is in both forms.
         r.tenant_id = TenantId("t_\xC3\xA9-1");
         r.payload = json(R"({"text":"caf\u00e9 \u65e5\u672c \ud83d\ude00 \"q\" back\\slash /slash \u0001\u001f\u007f\b\f\n\r\t","\u00e9":1,"Z":2,"a":3})");
         // List order is kept and the empty tag is not dropped. The tab in the second tag must be
         // written as \t.
         r.tags = {"\xE6\x97\xA5\xE6\x9C\xAC", "tab\there", ""};
         r.actor = "agent \"7\"";
         // The space after \x80 ends the hex escape. A hex digit placed directly behind it would
         // be read as part of the same escape.
         r.idempotency_key = "\xF0\x9F\x98\x80 key";
         r.trace_id = "line\nbreak";
       },
       R"({"event_id":"018f2a6e-7b3c-7d4e-8f10-1234567890ab","tenant_id":"t_é-1","run_id":null,)"
       R"("trace_id":"line\nbreak","timestamp":{"wall_ms":1700000000000,"logical":3},)"
       R"("write_ts":{"wall_ms":1700000000000,"logical":3},"commit_ts":{"wall_ms":281474976710655,)"
       R"("logical":65535},"scope":"workspace","mem_type":"session","pack_id":null,"payload":{"Z":2,)"
       R"("a":3,"text":"café 日本 😀 \"q\" back\\slash /slash \u0001\u001f)"
       "\x7f"
       R"(\b\f\n\r\t","é":1},"tags":["日本","tab\there",""],"actor":"agent \"7\"","caused_by":[],)"
       R"("lineage":{},"risk_score":null,"decision":null,"capabilities":[],"est_cost_cents":null,)"
       R"("consent":{},"federable":false,"importance_hint":null,"importance":0.5,"access_count":0,)"
       R"("last_accessed":{"wall_ms":1700000000000,"logical":0},"expires_at":null,"embedding":null,)"
       R"("blob_ref":null,"idempotency_key":"😀 key","deleted_at":null,"chain_hash":null,)"
       R"("prev_chain_hash":null,"hypothesis":null,"superseded_by":null,"schema_version":4})",
       15260755204991495772ull,
       R"({"access_count":0,"actor":"agent \"7\"","blob_ref":null,"capabilities":[],"caused_by":[],)"
       R"("chain_hash":null,"commit_ts":{"logical":65535,"wall_ms":281474976710655},"consent":{},)"
       R"("decision":null,"deleted_at":null,"embedding":null,"est_cost_cents":null,)"
       R"("event_id":"018f2a6e-7b3c-7d4e-8f10-1234567890ab","expires_at":null,"federable":false,)"
       R"("hypothesis":null,"idempotency_key":"😀 key","importance":0.5,"importance_hint":null,)"
       R"("last_accessed":{"logical":0,"wall_ms":1700000000000},"lineage":{},"mem_type":"session",)"
       R"("pack_id":null,"payload":{"Z":2,"a":3,)"
       R"("text":"café 日本 😀 \"q\" back\\slash /slash \u0001\u001f)"
       "\x7f"
       R"(\b\f\n\r\t","é":1},"prev_chain_hash":null,"risk_score":null,"run_id":null,)"
       R"("schema_version":4,"scope":"workspace","superseded_by":null,"tags":["日本","tab\there",""],)"
       R"("tenant_id":"t_é-1","timestamp":{"logical":3,"wall_ms":1700000000000},)"
       R"("trace_id":"line\nbreak","write_ts":{"logical":3,"wall_ms":1700000000000}})",
       4949560952680601408ull},
      {"floats at the layout edges",
       [](CausalRecord& r) {
         // Integers within 64 bits stay exact: u is 2^64 - 1 and i is -2^63. One more than u no
         // longer fits, so big becomes a double and is written 1.8446744073709552e+19. For
         // doubles, 1e15 is still written in full as 1000000000000000.0, while 1e16 switches to
         // 1e+16. A whole-valued double keeps its ".0", and negative zero keeps its sign.
         r.payload = json(R"({"one":1.0,"negzero":-0.0,"tiny":5e-324,"max":1.7976931348623157e308,"plain":123456.789,"small":-1.5e-7,"edge":1e15,"over":1e16,"u":18446744073709551615,"i":-9223372036854775808,"big":18446744073709551616})");
         r.risk_score = 0.1;
         // The small end for doubles: 1e-5 is written 0.00001, in contrast with -1.5e-7 in the
         // payload, which keeps an exponent.
         r.importance_hint = 1e-5;
         r.importance = 1e16;
         // The two forms differ for floats, and both layouts are pinned. The serializer writes
         // 1e13f as 1e+13 and 1e-6f as 0.000001, while the in-memory value gives 10000000000000.0
         // and 1e-6. Neither shows the digits of a float widened to double: 0.1f stays 0.1 and not
         // 0.10000000149011612. The NaN and the infinity at the end become null but keep their
         // places, so the array length is unchanged.
         r.embedding = std::vector<float>{0.1f, 1e-7f, 1e12f, 1e13f, -0.0f, 3.4028235e38f, 1e-45f,
                                          1.0f, 1e-6f, std::nanf(""), INFINITY};
       },
       R"({"event_id":"018f2a6e-7b3c-7d4e-8f10-1234567890ab","tenant_id":"acme","run_id":null,)"
       R"("trace_id":null,"timestamp":{"wall_ms":1700000000000,"logical":3},)"
       R"("write_ts":{"wall_ms":1700000000000,"logical":3},"commit_ts":{"wall_ms":281474976710655,)"
       R"("logical":65535},"scope":"workspace","mem_type":"session","pack_id":null,)"
       R"("payload":{"big":1.8446744073709552e+19,"edge":1000000000000000.0,)"
       R"("i":-9223372036854775808,"max":1.7976931348623157e+308,"negzero":-0.0,"one":1.0,)"
       R"("over":1e+16,"plain":123456.789,"small":-1.5e-7,"tiny":5e-324,"u":18446744073709551615},)"
       R"("tags":[],"actor":"system","caused_by":[],"lineage":{},"risk_score":0.1,"decision":null,)"
       R"("capabilities":[],"est_cost_cents":null,"consent":{},"federable":false,)"
       R"("importance_hint":0.00001,"importance":1e+16,"access_count":0,)"
       R"("last_accessed":{"wall_ms":1700000000000,"logical":0},"expires_at":null,"embedding":[0.1,)"
       R"(1e-7,1000000000000.0,1e+13,-0.0,3.4028235e+38,1e-45,1.0,0.000001,null,null],)"
       R"("blob_ref":null,"idempotency_key":null,"deleted_at":null,"chain_hash":null,)"
       R"("prev_chain_hash":null,"hypothesis":null,"superseded_by":null,"schema_version":4})",
       3407237003216737057ull,
       R"({"access_count":0,"actor":"system","blob_ref":null,"capabilities":[],"caused_by":[],)"
       R"("chain_hash":null,"commit_ts":{"logical":65535,"wall_ms":281474976710655},"consent":{},)"
       R"("decision":null,"deleted_at":null,"embedding":[0.1,1e-7,1000000000000.0,10000000000000.0,)"
       R"(-0.0,3.4028235e+38,1e-45,1.0,1e-6,null,null],"est_cost_cents":null,)"
       R"("event_id":"018f2a6e-7b3c-7d4e-8f10-1234567890ab","expires_at":null,"federable":false,)"
       R"("hypothesis":null,"idempotency_key":null,"importance":1e+16,"importance_hint":0.00001,)"
       R"("last_accessed":{"logical":0,"wall_ms":1700000000000},"lineage":{},"mem_type":"session",)"
       R"("pack_id":null,"payload":{"big":1.8446744073709552e+19,"edge":1000000000000000.0,)"
       R"("i":-9223372036854775808,"max":1.7976931348623157e+308,"negzero":-0.0,"one":1.0,)"
       R"("over":1e+16,"plain":123456.789,"small":-1.5e-7,"tiny":5e-324,"u":18446744073709551615},)"
       R"("prev_chain_hash":null,"risk_score":0.1,"run_id":null,"schema_version":4,)"
       R"("scope":"workspace","superseded_by":null,"tags":[],"tenant_id":"acme",)"
       R"("timestamp":{"logical":3,"wall_ms":1700000000000},"trace_id":null,"write_ts":{"logical":3,)"
       R"("wall_ms":1700000000000}})",
       16751929111389722599ull},
      {"non-finite optionals are null",
       [](CausalRecord& r) {
         // JSON has no spelling for NaN or infinity, so a present but non-finite number gives the
         // same null as an absent one. The difference cannot be recovered from the text.
         r.risk_score = std::nan("");
         r.importance_hint = -INFINITY;
         // importance is not an optional field, yet it too is written as null when it is infinite,
         // so a reader of these texts can meet null there.
         r.importance = INFINITY;
         // The members are given in the order prediction, expected_outcome, resolution_deadline,
         // confidence. The object is still written with its four keys although three of them are
         // null; only an absent hypothesis becomes null as a whole.
         r.hypothesis = HypothesisData{"p", JsonValue(), std::nullopt, std::nan("")};
         // A payload need not be an object. The infinity nested in the array becomes null, the
         // same as in the record's own fields, and -0.0 keeps its sign.
         r.payload = JsonValue(JsonArray{JsonValue(INFINITY), JsonValue(-0.0), JsonValue(2.5)});
       },
       R"({"event_id":"018f2a6e-7b3c-7d4e-8f10-1234567890ab","tenant_id":"acme","run_id":null,)"
       R"("trace_id":null,"timestamp":{"wall_ms":1700000000000,"logical":3},)"
       R"("write_ts":{"wall_ms":1700000000000,"logical":3},"commit_ts":{"wall_ms":281474976710655,)"
       R"("logical":65535},"scope":"workspace","mem_type":"session","pack_id":null,"payload":[null,)"
       R"(-0.0,2.5],"tags":[],"actor":"system","caused_by":[],"lineage":{},"risk_score":null,)"
       R"("decision":null,"capabilities":[],"est_cost_cents":null,"consent":{},"federable":false,)"
       R"("importance_hint":null,"importance":null,"access_count":0,)"
       R"("last_accessed":{"wall_ms":1700000000000,"logical":0},"expires_at":null,"embedding":null,)"
       R"("blob_ref":null,"idempotency_key":null,"deleted_at":null,"chain_hash":null,)"
       R"("prev_chain_hash":null,"hypothesis":{"prediction":"p","expected_outcome":null,)"
       R"("resolution_deadline":null,"confidence":null},"superseded_by":null,"schema_version":4})",
       15869868840786950595ull,
       R"({"access_count":0,"actor":"system","blob_ref":null,"capabilities":[],"caused_by":[],)"
       R"("chain_hash":null,"commit_ts":{"logical":65535,"wall_ms":281474976710655},"consent":{},)"
       R"("decision":null,"deleted_at":null,"embedding":null,"est_cost_cents":null,)"
       R"("event_id":"018f2a6e-7b3c-7d4e-8f10-1234567890ab","expires_at":null,"federable":false,)"
       R"("hypothesis":{"confidence":null,"expected_outcome":null,"prediction":"p",)"
       R"("resolution_deadline":null},"idempotency_key":null,"importance":null,)"
       R"("importance_hint":null,"last_accessed":{"logical":0,"wall_ms":1700000000000},"lineage":{},)"
       R"("mem_type":"session","pack_id":null,"payload":[null,-0.0,2.5],"prev_chain_hash":null,)"
       R"("risk_score":null,"run_id":null,"schema_version":4,"scope":"workspace",)"
       R"("superseded_by":null,"tags":[],"tenant_id":"acme","timestamp":{"logical":3,)"
       R"("wall_ms":1700000000000},"trace_id":null,"write_ts":{"logical":3,"wall_ms":1700000000000}})",
       3210197223465870339ull},
      {"epistemic envelope in the payload",
       [](CausalRecord& r) {
         // The envelope is read from text and then stored, so its keys come out sorted under
         // _orvi_epistemic and not in the order given here. Times inside the payload have logical
         // before wall_ms even in the compact form, where the record's own times put wall_ms
         // first.
         auto env = EpistemicEnvelope::from_json_text(
             R"({"kind":"observation","status":"observed","source":"sensor:1","subject":"door",)"
             R"("observed_at":{"wall_ms":1700000000000,"logical":2},"confidence":0.875,)"
             R"("validity":{"valid_from":{"wall_ms":1,"logical":0},"valid_until":null},)"
             R"("provenance":{"by":"x"},"relationships":[{"kind":"supersedes",)"
             R"("target":"018f2a6e-7b3c-7d4e-8f10-0000000000cd","asserted_at":{"wall_ms":5,"logical":0},)"
             R"("metadata":{"why":"newer"}}]})");
         // A failed ASSERT returns from this lambda only. The caller still goes on to compare the
         // partly set record, so a broken envelope is reported here first and then again as text
         // mismatches.
         ASSERT_TRUE(env.has_value()) << env.error().to_string();
         JsonValue payload = json(R"({"text":"the door is open"})");
         // The envelope is added beside the existing members, so "text" is still in the payload
         // afterwards. This has to come before the payload is moved into the record.
         ASSERT_TRUE(env->store_in_payload(payload).has_value());
         r.payload = std::move(payload);
         // store_in_payload is handed only the payload, so the type, the tags and the cause are
         // set by hand. The cause is the same id as the target of the envelope's relationship.
         r.mem_type = MemoryType::LongTerm;
         r.tags = {"epistemic", "observation", "subject:door"};
         r.caused_by = {*EventId::parse(kId2)};
       },
       R"({"event_id":"018f2a6e-7b3c-7d4e-8f10-1234567890ab","tenant_id":"acme","run_id":null,)"
       R"("trace_id":null,"timestamp":{"wall_ms":1700000000000,"logical":3},)"
       R"("write_ts":{"wall_ms":1700000000000,"logical":3},"commit_ts":{"wall_ms":281474976710655,)"
       R"("logical":65535},"scope":"workspace","mem_type":"long_term","pack_id":null,)"
       R"("payload":{"_orvi_epistemic":{"confidence":0.875,"kind":"observation",)"
       R"("observed_at":{"logical":2,"wall_ms":1700000000000},"provenance":{"by":"x"},)"
       R"("relationships":[{"asserted_at":{"logical":0,"wall_ms":5},"kind":"supersedes",)"
       R"("metadata":{"why":"newer"},"target":"018f2a6e-7b3c-7d4e-8f10-0000000000cd"}],)"
       R"("source":"sensor:1","status":"observed","subject":"door",)"
       R"("validity":{"valid_from":{"logical":0,"wall_ms":1},"valid_until":null}},)"
       R"("text":"the door is open"},"tags":["epistemic","observation","subject:door"],)"
       R"("actor":"system","caused_by":["018f2a6e-7b3c-7d4e-8f10-0000000000cd"],"lineage":{},)"
       R"("risk_score":null,"decision":null,"capabilities":[],"est_cost_cents":null,"consent":{},)"
       R"("federable":false,"importance_hint":null,"importance":0.5,"access_count":0,)"
       R"("last_accessed":{"wall_ms":1700000000000,"logical":0},"expires_at":null,"embedding":null,)"
       R"("blob_ref":null,"idempotency_key":null,"deleted_at":null,"chain_hash":null,)"
       R"("prev_chain_hash":null,"hypothesis":null,"superseded_by":null,"schema_version":4})",
       16683408034492302363ull,
       R"({"access_count":0,"actor":"system","blob_ref":null,"capabilities":[],)"
       R"("caused_by":["018f2a6e-7b3c-7d4e-8f10-0000000000cd"],"chain_hash":null,)"
       R"("commit_ts":{"logical":65535,"wall_ms":281474976710655},"consent":{},"decision":null,)"
       R"("deleted_at":null,"embedding":null,"est_cost_cents":null,)"
       R"("event_id":"018f2a6e-7b3c-7d4e-8f10-1234567890ab","expires_at":null,"federable":false,)"
       R"("hypothesis":null,"idempotency_key":null,"importance":0.5,"importance_hint":null,)"
       R"("last_accessed":{"logical":0,"wall_ms":1700000000000},"lineage":{},"mem_type":"long_term",)"
       R"("pack_id":null,"payload":{"_orvi_epistemic":{"confidence":0.875,"kind":"observation",)"
       R"("observed_at":{"logical":2,"wall_ms":1700000000000},"provenance":{"by":"x"},)"
       R"("relationships":[{"asserted_at":{"logical":0,"wall_ms":5},"kind":"supersedes",)"
       R"("metadata":{"why":"newer"},"target":"018f2a6e-7b3c-7d4e-8f10-0000000000cd"}],)"
       R"("source":"sensor:1","status":"observed","subject":"door",)"
       R"("validity":{"valid_from":{"logical":0,"wall_ms":1},"valid_until":null}},)"
       R"("text":"the door is open"},"prev_chain_hash":null,"risk_score":null,"run_id":null,)"
       R"("schema_version":4,"scope":"workspace","superseded_by":null,"tags":["epistemic",)"
       R"("observation","subject:door"],"tenant_id":"acme","timestamp":{"logical":3,)"
       R"("wall_ms":1700000000000},"trace_id":null,"write_ts":{"logical":3,"wall_ms":1700000000000}})",
       2182137240545091827ull},
      {"every field present",
       [](CausalRecord& r) {
         r.run_id = RunId("run-9");
         r.trace_id = "trace";
         // Replaces the very large commit_ts that the other cases keep from make_new.
         r.commit_ts = {1700000000001, 0};
         r.scope = MemoryScope::PublicTemplate;
         r.mem_type = MemoryType::Hypothesis;
         r.pack_id = "pack";
         // Keys are given out of order at both levels, b before a and y before x. The expected
         // texts have them sorted at both levels, while the array elements stay in place.
         r.payload = json(R"({"b":[true,false,null,{"y":1,"x":[]}],"a":{}})");
         r.tags = {"x", "y"};
         r.actor = "agent";
         r.caused_by = {*EventId::parse(kId2), *EventId::parse(kId3)};
         // lineage is free-form JSON: an array here, where a fresh record has an empty object.
         r.lineage = json(R"([1,"two",{"three":3}])");
         r.risk_score = 0.25;
         // The decision label is written in upper case, "CHALLENGE", unlike the scope and the
         // type, which are lower case with underscores.
         r.decision = DecisionLabel::Challenge;
         r.capabilities = {"net", "fs"};
         r.est_cost_cents = UINT32_MAX;
         r.consent = json(R"({"ok":true})");
         r.federable = true;
         r.importance_hint = 0.75;
         r.importance = 0.75;
         // The largest 64-bit count must appear digit for digit as 18446744073709551615. A path
         // through double would round it to 2^64.
         r.access_count = UINT64_MAX;
         // The first number is wall_ms and the second logical, so this is written
         // {"wall_ms":5,"logical":65535} in the compact form. The deletion time below uses 9 for
         // both and could not show a swap.
         r.expires_at = HybridTimestamp{5, 65535};
         r.embedding = std::vector<float>{0.5f, -0.25f};
         r.blob_ref = "s3://bucket/key";
         r.idempotency_key = "idem-1";
         r.deleted_at = HybridTimestamp{9, 9};
         r.chain_hash = hash_bytes(1);
         // A hash that is present but filled with zeros is written as 32 zeros, not as null, so it
         // stays distinct from an absent one.
         r.prev_chain_hash = ChainHash{};
         r.hypothesis = HypothesisData{"rain", json(R"({"wet":true})"), HybridTimestamp{77, 1}, 0.6};
         r.superseded_by = *EventId::parse(kId3);
         // Written as set, and also read back: the last block of PlacedInsideTheCallersText parses
         // this record and expects it to come back equal.
         r.schema_version = 65535;
       },
       R"({"event_id":"018f2a6e-7b3c-7d4e-8f10-1234567890ab","tenant_id":"acme","run_id":"run-9",)"
       R"("trace_id":"trace","timestamp":{"wall_ms":1700000000000,"logical":3},)"
       R"("write_ts":{"wall_ms":1700000000000,"logical":3},"commit_ts":{"wall_ms":1700000000001,)"
       R"("logical":0},"scope":"public_template","mem_type":"hypothesis","pack_id":"pack",)"
       R"("payload":{"a":{},"b":[true,false,null,{"x":[],"y":1}]},"tags":["x","y"],"actor":"agent",)"
       R"("caused_by":["018f2a6e-7b3c-7d4e-8f10-0000000000cd",)"
       R"("018f2a6e-7b3c-7d4e-8f10-0000000000ef"],"lineage":[1,"two",{"three":3}],"risk_score":0.25,)"
       R"("decision":"CHALLENGE","capabilities":["net","fs"],"est_cost_cents":4294967295,)"
       R"("consent":{"ok":true},"federable":true,"importance_hint":0.75,"importance":0.75,)"
       R"("access_count":18446744073709551615,"last_accessed":{"wall_ms":1700000000000,"logical":0},)"
       R"("expires_at":{"wall_ms":5,"logical":65535},"embedding":[0.5,-0.25],)"
       R"("blob_ref":"s3://bucket/key","idempotency_key":"idem-1","deleted_at":{"wall_ms":9,)"
       R"("logical":9},"chain_hash":[1,38,75,112,149,186,223,4,41,78,115,152,189,226,7,44,81,118,)"
       R"(155,192,229,10,47,84,121,158,195,232,13,50,87,124],"prev_chain_hash":[0,0,0,0,0,0,0,0,0,0,)"
       R"(0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"hypothesis":{"prediction":"rain",)"
       R"("expected_outcome":{"wet":true},"resolution_deadline":{"wall_ms":77,"logical":1},)"
       R"("confidence":0.6},"superseded_by":"018f2a6e-7b3c-7d4e-8f10-0000000000ef",)"
       R"("schema_version":65535})",
       15476203312007673747ull,
       R"({"access_count":18446744073709551615,"actor":"agent","blob_ref":"s3://bucket/key",)"
       R"("capabilities":["net","fs"],"caused_by":["018f2a6e-7b3c-7d4e-8f10-0000000000cd",)"
       R"("018f2a6e-7b3c-7d4e-8f10-0000000000ef"],"chain_hash":[1,38,75,112,149,186,223,4,41,78,115,)"
       R"(152,189,226,7,44,81,118,155,192,229,10,47,84,121,158,195,232,13,50,87,124],)"
       R"("commit_ts":{"logical":0,"wall_ms":1700000000001},"consent":{"ok":true},)"
       R"("decision":"CHALLENGE","deleted_at":{"logical":9,"wall_ms":9},"embedding":[0.5,-0.25],)"
       R"("est_cost_cents":4294967295,"event_id":"018f2a6e-7b3c-7d4e-8f10-1234567890ab",)"
       R"("expires_at":{"logical":65535,"wall_ms":5},"federable":true,)"
       R"("hypothesis":{"confidence":0.6,"expected_outcome":{"wet":true},"prediction":"rain",)"
       R"("resolution_deadline":{"logical":1,"wall_ms":77}},"idempotency_key":"idem-1",)"
       R"("importance":0.75,"importance_hint":0.75,"last_accessed":{"logical":0,)"
       R"("wall_ms":1700000000000},"lineage":[1,"two",{"three":3}],"mem_type":"hypothesis",)"
       R"("pack_id":"pack","payload":{"a":{},"b":[true,false,null,{"x":[],"y":1}]},)"
       R"("prev_chain_hash":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
       R"("risk_score":0.25,"run_id":"run-9","schema_version":65535,"scope":"public_template",)"
       R"("superseded_by":"018f2a6e-7b3c-7d4e-8f10-0000000000ef","tags":["x","y"],)"
       R"("tenant_id":"acme","timestamp":{"logical":3,"wall_ms":1700000000000},"trace_id":"trace",)"
       R"("write_ts":{"logical":3,"wall_ms":1700000000000}})",
       1387080469412649393ull},
      {"empty texts and lists, odd free-form values",
       [](CausalRecord& r) {
         // This case separates empty from absent. Present empty texts are written as "", while
         // unset optionals such as trace_id and pack_id remain null.
         r.tenant_id = TenantId("");
         r.actor = "";
         // A list holding one empty text, written [""], as opposed to the empty list [] of
         // capabilities.
         r.tags = {""};
         r.run_id = RunId("");
         // The three free-form fields take shapes other than an object: null, an empty array and a
         // bare string. Each is written as it stands, without being turned back into {}.
         r.payload = JsonValue();
         r.lineage = JsonValue::array();
         r.consent = JsonValue("text");
         // An embedding that is present with no elements is [], where an absent one is null. The
         // same distinction holds for the cost of 0 below.
         r.embedding = std::vector<float>{};
         r.hypothesis = HypothesisData{"", JsonValue(), std::nullopt, std::nullopt};
         r.est_cost_cents = 0;
         r.access_count = 0;
         // The sign of zero survives in a record field as well as in a payload: the text is -0.0.
         r.importance = -0.0;
         r.schema_version = 1;
       },
       R"({"event_id":"018f2a6e-7b3c-7d4e-8f10-1234567890ab","tenant_id":"","run_id":"",)"
       R"("trace_id":null,"timestamp":{"wall_ms":1700000000000,"logical":3},)"
       R"("write_ts":{"wall_ms":1700000000000,"logical":3},"commit_ts":{"wall_ms":281474976710655,)"
       R"("logical":65535},"scope":"workspace","mem_type":"session","pack_id":null,"payload":null,)"
       R"("tags":[""],"actor":"","caused_by":[],"lineage":[],"risk_score":null,"decision":null,)"
       R"("capabilities":[],"est_cost_cents":0,"consent":"text","federable":false,)"
       R"("importance_hint":null,"importance":-0.0,"access_count":0,)"
       R"("last_accessed":{"wall_ms":1700000000000,"logical":0},"expires_at":null,"embedding":[],)"
       R"("blob_ref":null,"idempotency_key":null,"deleted_at":null,"chain_hash":null,)"
       R"("prev_chain_hash":null,"hypothesis":{"prediction":"","expected_outcome":null,)"
       R"("resolution_deadline":null,"confidence":null},"superseded_by":null,"schema_version":1})",
       7535615027568733203ull,
       R"({"access_count":0,"actor":"","blob_ref":null,"capabilities":[],"caused_by":[],)"
       R"("chain_hash":null,"commit_ts":{"logical":65535,"wall_ms":281474976710655},)"
       R"("consent":"text","decision":null,"deleted_at":null,"embedding":[],"est_cost_cents":0,)"
       R"("event_id":"018f2a6e-7b3c-7d4e-8f10-1234567890ab","expires_at":null,"federable":false,)"
       R"("hypothesis":{"confidence":null,"expected_outcome":null,"prediction":"",)"
       R"("resolution_deadline":null},"idempotency_key":null,"importance":-0.0,)"
       R"("importance_hint":null,"last_accessed":{"logical":0,"wall_ms":1700000000000},"lineage":[],)"
       R"("mem_type":"session","pack_id":null,"payload":null,"prev_chain_hash":null,)"
       R"("risk_score":null,"run_id":"","schema_version":1,"scope":"workspace","superseded_by":null,)"
       R"("tags":[""],"tenant_id":"","timestamp":{"logical":3,"wall_ms":1700000000000},)"
       R"("trace_id":null,"write_ts":{"logical":3,"wall_ms":1700000000000}})",
       7758587562490877339ull},
  };
  return all;
}

// serialize appends to its argument, so the text has to start empty for the result to be the
// record alone.
std::string compact_of(const CausalRecord& r) {
  std::string out;
  r.serialize(out);
  return out;
}

// The text is taken from out while w still exists, so this relies on the writer holding nothing
// back once serialize has returned.
std::string writer_of(const CausalRecord& r, bool pretty) {
  std::string out;
  JsonWriter w(out, pretty);
  r.serialize(w);
  return out;
}

// Starts from a new base() on each call, so no case sees changes made by another.
CausalRecord record_of(const Case& c) {
  CausalRecord r = base();
  c.set(r);
  return r;
}

// Checks each case through three compact paths that must agree to the byte: the string overload,
// to_json and a compact JsonWriter. The pretty text and the two texts of the in-memory value
// follow. The checks are EXPECT, so one run reports the mismatches of the whole table instead of
// stopping at the first.
TEST(RecordForms, EveryWriterGivesTheCapturedText) {
  for (const Case& c : cases()) {
    // Adds the case name to failures inside this pass of the loop; without it a mismatch would not
    // say which record it came from.
    SCOPED_TRACE(c.name);
    const CausalRecord r = record_of(c);
    EXPECT_EQ(compact_of(r), c.compact);
    EXPECT_EQ(r.to_json(), c.compact);
    EXPECT_EQ(writer_of(r, false), c.compact);
    const std::string pretty = writer_of(r, true);
    // A digest alone would say nothing useful, so the full text is printed when it differs. That
    // output is also the way to inspect a new layout before its digest is stored.
    EXPECT_EQ(fnv1a(pretty), c.pretty) << pretty;
    // Both remaining checks use this one value, so a difference in only the pretty digest points
    // to the layout and not to the conversion.
    const JsonValue v = r.to_json_value();
    EXPECT_EQ(to_json_string(v), c.value);
    const std::string value_pretty = to_json_pretty(v);
    EXPECT_EQ(fnv1a(value_pretty), c.value_pretty) << value_pretty;
  }
}

// Checks that serialize behaves as a single value inside a document the caller has begun. The
// expected texts are put together from compact_of, so only separators and placement are tested
// here; the record texts themselves are pinned by EveryWriterGivesTheCapturedText.
TEST(RecordForms, PlacedInsideTheCallersText) {
  // As an array element, as a member value, in the pretty layout, and
  // appended to a buffer that already holds text.
  const CausalRecord a = record_of(cases()[0]);
  // Entry 5 has every field present and only finite numbers. That matters for the read-back below,
  // since a NaN or infinity is written as null and could not return as the same number.
  const CausalRecord b = record_of(cases()[5]);
  const std::string ta = compact_of(a), tb = compact_of(b);
  {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    a.serialize(w);
    // The comma between the records has to come from the writer's own state: the first serialize
    // must leave w knowing that an element was written.
    b.serialize(w);
    w.end_array();
    EXPECT_EQ(out, "[" + ta + "," + tb + "]");
  }
  {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("n").u64(1);
    // The key is left open and serialize supplies its value. The member written afterwards shows
    // that the writer is back at the level of the outer object, with a comma due.
    w.key("record");
    b.serialize(w);
    w.key("after").boolean(true);
    w.end_object();
    EXPECT_EQ(out, R"({"n":1,"record":)" + tb + R"(,"after":true})");
  }
  {
    std::string out = "prefix";
    // The string overload must add to the buffer and leave what is already there, so a caller can
    // collect several records in one string.
    a.serialize(out);
    EXPECT_EQ(out, "prefix" + ta);
  }
  {
    // A pretty record nested in a pretty array reads back as the record.
    std::string out;
    JsonWriter w(out, true);
    w.begin_array();
    b.serialize(w);
    w.end_array();
    // The record's brace is indented by two spaces and its members by four, so the nesting depth
    // of the caller's array carries into the record. A record laid out as if it stood alone would
    // have its members at two.
    EXPECT_NE(out.find("\n  {\n    \"event_id\": "), std::string::npos) << out;
    auto back = parse_record_array(out);
    // Fatal checks guard the accesses that follow: the result is dereferenced only if parsing
    // succeeded, and element 0 is read only if there is exactly one.
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_TRUE((*back)[0] == b);
  }
}

}  // namespace
}  // namespace halvane
