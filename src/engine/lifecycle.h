// The record lifecycle as the engine derives it from stored records and the
// causal graph: the tenant-scoped effects of a record, its retention state,
// its authoritative successors, its current head and its visibility at a
// time. The operations themselves are StorageEngine members (engine.h);
// this header holds their types and fixed texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/types.h"

namespace halvane {

// A memory's retention state, in code order; only active is recallable.
enum class RetentionState : std::uint8_t { Active, Suppressed, Quarantined, Retired };

// "active", "suppressed", "quarantined", "retired".
std::string_view retention_state_name(RetentionState s);
// The state of an exact (lower-case) name.
std::optional<RetentionState> parse_retention_state(std::string_view name);

// The envelope source of the records that retention transitions write.
inline constexpr std::string_view kRetentionLifecycleSource = "orvi:retention-lifecycle:v1";
// The payload member of such a record that names the new state.
inline constexpr std::string_view kRetentionStateMember = "retention_state";
// The payload member that names the record whose state it decides.
inline constexpr std::string_view kRetentionTargetMember = "target_event_id";

// Whether a retention-lifecycle payload decides the state of `id`: true when
// it names no target (a string "target_event_id"), or names `id` in any text
// form an event id is accepted in (upper case, braces, ...). A target that
// does not parse as an event id names no record.
bool retention_payload_targets(const JsonValue& payload, const EventId& id);

// Successor links a current-head walk or a supersession chain check follows
// at most.
inline constexpr std::uint32_t kMaxSuccessorLinks = 1024;

// Whether a relationship kind makes its record a successor of its target
// (supersedes, corrects, current_head).
bool is_authoritative_relationship(RelationshipKind kind);

// Compares the marks of two stored copies of one record that share a
// write_ts. A mark (tombstone, successor) keeps the record's own write_ts and
// is never taken back, and a deletion time never moves later (set_tombstone),
// so among such copies the one with more marks, or with the earlier of two
// tombstones, is the newer: > 0 when `a` is newer, < 0 when `b` is, 0 when
// both carry the same marks. Merges and reads of table copies thereby keep a
// record's earliest deletion time.
int compare_copy_marks(const CausalRecord& a, const CausalRecord& b);
// The same over the two marks alone (tombstone time, whether a successor is
// named), for callers that keep only those of a copy.
int compare_copy_marks(const std::optional<HybridTimestamp>& a_deleted_at, bool a_superseded,
                       const std::optional<HybridTimestamp>& b_deleted_at, bool b_superseded);

// The result of a current-head walk.
struct CurrentHeadResolution {
  TenantId tenant_id;
  EventId requested;
  // The last record of the chain: it has no successor.
  EventId current_head;
  // Every record visited, from `requested` to `current_head`.
  std::vector<EventId> chain;
  // The head's causal parents that are not on the chain, in caused_by order.
  std::vector<EventId> supporting_evidence;
  // Records contradicting a chain member, ascending, each once.
  std::vector<EventId> dissent;

  bool operator==(const CurrentHeadResolution&) const = default;
};

}  // namespace halvane
