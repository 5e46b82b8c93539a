// CausalRecord, the unit of storage, and its one JSON form: a compact object
// with all 35 keys in declaration order (absent optionals as null), read back
// from that object (keys in any order) or from the positional array form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/epistemic.h"
#include "core/error.h"
#include "core/json.h"
#include "core/types.h"

namespace halvane {

using ChainHash = std::array<std::uint8_t, 32>;

// The prediction carried by a hypothesis record.
struct HypothesisData {
  std::string prediction;
  JsonValue expected_outcome;
  std::optional<HybridTimestamp> resolution_deadline;
  std::optional<double> confidence;

  // Object (keys in any order) or array of exactly 4 elements.
  static JsonResult<HypothesisData> deserialize(JsonReader& r);
  // null gives no hypothesis.
  static JsonResult<std::optional<HypothesisData>> deserialize_optional(JsonReader& r);
  void serialize(JsonWriter& w) const;
  JsonValue to_json_value() const;

  bool operator==(const HypothesisData&) const = default;
};

// Free-form values (payload, lineage, consent) may nest at most this many
// arrays/objects for a record to stay readable inside an array of records
// (table files, export files); expected_outcome one level less.
inline constexpr std::size_t kMaxFreeFormDepth = 125;

struct CausalRecord {
  static constexpr std::uint16_t kSchemaVersion = 4;
  static constexpr std::size_t kFieldCount = 35;
  // JSON keys in field order (the numbers beside the members).
  static const std::array<std::string_view, kFieldCount> kFieldNames;

  EventId event_id;                                 // 1
  TenantId tenant_id;                               // 2
  std::optional<RunId> run_id;                      // 3
  std::optional<std::string> trace_id;              // 4
  HybridTimestamp timestamp;                        // 5
  HybridTimestamp write_ts;                         // 6
  HybridTimestamp commit_ts;                        // 7
  MemoryScope scope = MemoryScope::User;            // 8
  MemoryType mem_type = MemoryType::Ephemeral;      // 9
  // Declared out of field order beside the other small members: the
  // padding saved keeps a memtable entry (its map node) under the
  // allocator's large-request size, which makes every allocation fold the
  // freed small blocks first.
  bool federable = false;                           // 21
  std::uint16_t schema_version = kSchemaVersion;    // 35
  std::optional<DecisionLabel> decision;            // 17
  std::optional<std::string> pack_id;               // 10
  JsonValue payload;                                // 11
  std::vector<std::string> tags;                    // 12
  std::string actor;                                // 13
  std::vector<EventId> caused_by;                   // 14
  JsonValue lineage;                                // 15
  std::optional<double> risk_score;                 // 16
  std::vector<std::string> capabilities;            // 18
  std::optional<std::uint32_t> est_cost_cents;      // 19
  JsonValue consent;                                // 20
  std::optional<double> importance_hint;            // 22
  double importance = 0.5;                          // 23
  std::uint64_t access_count = 0;                   // 24
  HybridTimestamp last_accessed;                    // 25
  std::optional<HybridTimestamp> expires_at;        // 26
  std::optional<std::vector<float>> embedding;      // 27
  std::optional<std::string> blob_ref;              // 28
  std::optional<std::string> idempotency_key;       // 29
  std::optional<HybridTimestamp> deleted_at;        // 30
  std::optional<ChainHash> chain_hash;              // 31
  std::optional<ChainHash> prev_chain_hash;         // 32
  std::optional<HypothesisData> hypothesis;         // 33
  std::optional<EventId> superseded_by;             // 34

  // The constructor of new records (`CausalRecord::new`): a fresh v7 id;
  // timestamp = write_ts = last_accessed = (wall clock ms, 0); commit_ts
  // UNCOMMITTED_COMMIT_TS; actor "system"; lineage and consent {};
  // importance 0.5; schema version 4; lists empty; optionals absent.
  static CausalRecord make_new(TenantId tenant_id, MemoryScope scope, MemoryType mem_type,
                               JsonValue payload);

  // Deep copy (records own all their data, so a copy shares nothing).
  CausalRecord clone() const { return *this; }

  // The writers of the record form (record_writer.cc). One encoder lies
  // behind all of them, so the compact texts are the same bytes whichever
  // writes them.
  // Appends the compact record object to `out` (the log entry's data, a
  // table file's row).
  void serialize(std::string& out) const;
  // The same, with the payload's compact text already made by the caller
  // (`payload_text` must be exactly what json_append_value gives for
  // `payload`): the write path renders it once for its size check and hash.
  void serialize(std::string& out, std::string_view payload_text) const;
  // The same text as the JSON array of its byte values ("[123,34,...]", how
  // a log entry carries it), appended to `out` in one pass with no text in
  // between; returns the text's length in bytes.
  std::size_t serialize_byte_array(std::string& out, std::string_view payload_text) const;
  // Writes the record object through a writer (as an array element, as a
  // member value, or pretty-printed).
  void serialize(JsonWriter& w) const;
  std::string to_json() const;
  // The record as an in-memory value (a key-sorted object of the 35 keys).
  JsonValue to_json_value() const;

  // Reads one record from a whole text (only white space may follow).
  static JsonResult<CausalRecord> deserialize(std::string_view text);
  // Reads one record value (object or array form) at the reader's position.
  static JsonResult<CausalRecord> deserialize(JsonReader& r);

  // The envelope under "_orvi_epistemic": none when the payload is not an
  // object or lacks the key; Serialization when it does not decode;
  // InputValidation when it fails validation against this record's id.
  Result<std::optional<EpistemicEnvelope>> epistemic_envelope() const;

  // The check the write path runs before anything is stored: a record must
  // read back as written. Fails with InputValidation when `importance` or an
  // `embedding` element is not finite (the format has no form for them) or a
  // free-form value nests deeper than the readers accept.
  Result<void> check_storable() const;

  bool operator==(const CausalRecord&) const = default;
};

// The fields of a stored record that rebuilding the in-memory indexes at
// open needs, read without building the record. Everything else is only
// checked to be well-formed JSON.
struct RecordSeed {
  EventId event_id;
  TenantId tenant_id;
  HybridTimestamp timestamp;
  HybridTimestamp write_ts;
  std::vector<std::string> tags;
  std::vector<EventId> caused_by;
  std::optional<double> importance_hint;
  std::optional<std::string> idempotency_key;
  std::optional<ChainHash> chain_hash;
  bool deleted = false;     // deleted_at is set
  bool superseded = false;  // superseded_by is set
  bool has_embedding = false;
  // The vector, read only when the caller asked for it (has_embedding tells
  // whether there is one either way).
  std::optional<std::vector<float>> embedding;
  // The payload as a value, but only when its text could name an observed
  // time (it holds "observed_at" or an escape sequence); nothing otherwise.
  std::optional<JsonValue> payload;
};

// Reads one record value (object or array form) at the reader's position as
// CausalRecord::deserialize(JsonReader&) would, with the same errors for the
// fields kept and for missing fields. `want_embedding(event_id)` says whether
// the vector is wanted; a record whose embedding comes before its event id
// in the text has its vector read regardless.
template <class F>
JsonResult<void> read_record_seed(JsonReader& r, RecordSeed& out, F&& want_embedding);

// Reads a whole text holding one JSON array of records (row-layout table
// bodies, export files); "[]" gives an empty list. `expected_count` (a table
// header's record count, say) only sizes the list up front, never beyond what
// the text could hold.
JsonResult<std::vector<CausalRecord>> parse_record_array(std::string_view text,
                                                          std::size_t expected_count = 0);

// Fewer bytes than the object text of any record takes (its 35 keys alone
// take more): parse_record_array reserves at most one record per this many.
inline constexpr std::size_t kMinRecordTextBytes = 256;

// The non-template part of read_record_seed (the predicate behind a
// function reference).
JsonResult<void> read_record_seed_impl(JsonReader& r, RecordSeed& out,
                                       bool (*want)(const void*, const EventId&),
                                       const void* want_ctx);

template <class F>
JsonResult<void> read_record_seed(JsonReader& r, RecordSeed& out, F&& want_embedding) {
  using Fn = std::remove_reference_t<F>;
  return read_record_seed_impl(
      r, out,
      [](const void* ctx, const EventId& id) -> bool { return (*static_cast<const Fn*>(ctx))(id); },
      &want_embedding);
}

}  // namespace halvane
