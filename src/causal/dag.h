// The causal graph: for every registered event, its parents (causes), the
// events registered with it as a parent (effects) and its event time. Lives in
// memory only; dag.snap (causal/snapshot.h) is its saved form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "index/flat_id_table.h"
#include "index/sharded_map.h"
#include "memory_mgmt/accountant.h"

namespace halvane {

// One step of a walk: `to` was reached from `from`, `depth` steps away from
// the start (1 for a neighbour of the start).
struct CausalLink {
  EventId from;
  EventId to;
  std::uint32_t depth = 0;

  friend bool operator==(const CausalLink&, const CausalLink&) = default;
};

enum class TraceDirection : std::uint8_t {
  Forward,   // follows effects
  Backward,  // follows causes
};

// "forward" or "backward"; nothing for any other text.
std::optional<TraceDirection> parse_trace_direction(std::string_view text);

// Inclusive event-time window of a walk.
struct TraceWindow {
  HybridTimestamp from;
  HybridTimestamp to;
};

// One node of the graph as the snapshot file holds it.
struct DagNodeSnapshot {
  EventId event_id;
  std::uint64_t wall_ms = 0;
  std::uint16_t logical = 0;
  std::vector<EventId> effects;
  std::vector<EventId> causes;

  friend bool operator==(const DagNodeSnapshot&, const DagNodeSnapshot&) = default;
};

// Concurrent, never shrinking graph. Cycles and self-links are allowed; walks
// terminate through their visited set. Every operation takes at most one shard
// lock of one map at a time (the snapshot excepted, see snapshot()).
class CausalDag final : public MemoryReporter {
 public:
  CausalDag() = default;
  CausalDag(const CausalDag&) = delete;
  CausalDag& operator=(const CausalDag&) = delete;

  // Registers `id` with its parents (in the given order) and its event time:
  // the time replaces an earlier one; a non-empty parent list replaces the
  // event's causes and appends `id` to each parent's effects (no
  // de-duplication; parents need not be registered). Not atomic as a whole.
  // (`register` is a reserved word in C++.)
  void register_event(const EventId& id, const std::vector<EventId>& parents,
                      HybridTimestamp ts);

  // register_event for every node in order (its causes as the parents):
  // each map filled shard by shard on up to `threads` threads, its tables
  // sized for the nodes first, each key receiving its changes in node order,
  // so the result equals the sequential calls. For a graph nobody else
  // writes meanwhile (opening).
  void register_events(std::span<const DagNodeSnapshot> nodes, unsigned threads);

  // Starts loading the part of the graph's tables that register_event(id,
  // ...) will write, so that a caller who knows the id well ahead (a write,
  // before its log append) does not stall on it then. A hint: no lock, no
  // effect on the graph.
  void prefetch(const EventId& id) const { timestamps_.prefetch(id); }

  // Copies of the event's parents / effects; empty when there are none.
  std::vector<EventId> causes_of(const EventId& id) const;
  std::vector<EventId> effects_of(const EventId& id) const;

  // Breadth-first walk from `start` along effects (forward) or causes
  // (backward), at most `max_depth` steps. A neighbour outside `window`
  // (inclusive ends; one without a stored time counts as inside) is skipped
  // without being marked visited. Each node appears at most once as `to`.
  std::vector<CausalLink> trace(const EventId& start, TraceDirection direction,
                                std::uint32_t max_depth,
                                const std::optional<TraceWindow>& window = std::nullopt) const;

  // Whether `id` was registered (has a stored event time).
  bool contains(const EventId& id) const { return timestamps_.contains(id); }
  std::optional<HybridTimestamp> timestamp_of(const EventId& id) const {
    return timestamps_.get(id);
  }
  // Number of registered events.
  std::size_t node_count() const { return timestamps_.size(); }

  // Every registered event with copies of its lists, sorted by event id. Taken
  // node by node while writers may run: not one consistent cut.
  std::vector<DagNodeSnapshot> snapshot() const;

  // MemoryReporter: 200 bytes per node plus 48 per list entry of both maps.
  std::string_view name() const override { return "causal_dag"; }
  std::uint64_t current_bytes() const override;

 private:
  using IdList = std::vector<EventId>;

  ShardedMap<EventId, IdList> effects_;
  ShardedMap<EventId, IdList> causes_;
  ShardedIdTable<HybridTimestamp> timestamps_;
};

}  // namespace halvane
