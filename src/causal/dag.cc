#include "causal/dag.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_set>
#include <utility>

#include "core/side_by_side.h"

namespace halvane {

std::optional<TraceDirection> parse_trace_direction(std::string_view text) {
  if (text == "forward") return TraceDirection::Forward;
  if (text == "backward") return TraceDirection::Backward;
  return std::nullopt;
}

void CausalDag::register_event(const EventId& id, const std::vector<EventId>& parents,
                               HybridTimestamp ts) {
  timestamps_.insert_or_assign(id, ts);
  if (parents.empty()) return;
  causes_.insert_or_assign(id, parents);
  for (const EventId& parent : parents) {
    effects_.upsert(parent, [&](IdList& list) { list.push_back(id); });
  }
}

void CausalDag::register_events(std::span<const DagNodeSnapshot> nodes, unsigned threads) {
  const unsigned effect_shards = threads > 3 ? threads - 2 : 1;
  std::vector<std::function<void()>> jobs;
  jobs.emplace_back([&] {
    for (const DagNodeSnapshot& n : nodes) {
      timestamps_.insert_or_assign(n.event_id, HybridTimestamp{n.wall_ms, n.logical});
    }
  });
  jobs.emplace_back([&] {
    for (const DagNodeSnapshot& n : nodes) {
      if (!n.causes.empty()) causes_.insert_or_assign(n.event_id, n.causes);
    }
  });
  for (unsigned k = 0; k < effect_shards; ++k) {
    jobs.emplace_back([&, k] {
      for (const DagNodeSnapshot& n : nodes) {
        for (const EventId& parent : n.causes) {
          if (effect_shards > 1 && std::hash<EventId>()(parent) % effect_shards != k) continue;
          effects_.upsert(parent, [&](IdList& list) { list.push_back(n.event_id); });
        }
      }
    });
  }
  run_side_by_side(jobs, threads > 1);
}

std::vector<EventId> CausalDag::causes_of(const EventId& id) const {
  return causes_.get(id).value_or(IdList{});
}

std::vector<EventId> CausalDag::effects_of(const EventId& id) const {
  return effects_.get(id).value_or(IdList{});
}

std::vector<CausalLink> CausalDag::trace(const EventId& start, TraceDirection direction,
                                         std::uint32_t max_depth,
                                         const std::optional<TraceWindow>& window) const {
  const auto& neighbours = direction == TraceDirection::Forward ? effects_ : causes_;
  std::vector<CausalLink> links;
  std::unordered_set<EventId> visited{start};
  std::vector<std::pair<EventId, std::uint32_t>> queue{{start, 0}};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const auto [node, depth] = queue[head];
    if (depth >= max_depth) continue;
    const IdList next = neighbours.get(node).value_or(IdList{});
    for (const EventId& n : next) {
      if (visited.contains(n)) continue;
      if (window) {
        if (auto t = timestamps_.get(n); t && (*t < window->from || *t > window->to)) continue;
      }
      visited.insert(n);
      links.push_back(CausalLink{node, n, depth + 1});
      queue.emplace_back(n, depth + 1);
    }
  }
  return links;
}

std::vector<DagNodeSnapshot> CausalDag::snapshot() const {
  std::vector<DagNodeSnapshot> nodes;
  // Runs under the read lock of one timestamps shard; the list lookups take
  // shards of the other two maps, which register never holds together with a
  // timestamps shard.
  timestamps_.for_each([&](const EventId& id, const HybridTimestamp& ts) {
    DagNodeSnapshot n;
    n.event_id = id;
    n.wall_ms = ts.wall_ms;
    n.logical = ts.logical;
    n.effects = effects_.get(id).value_or(IdList{});
    n.causes = causes_.get(id).value_or(IdList{});
    nodes.push_back(std::move(n));
  });
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const DagNodeSnapshot& a, const DagNodeSnapshot& b) {
                     return a.event_id < b.event_id;
                   });
  return nodes;
}

std::uint64_t CausalDag::current_bytes() const {
  std::uint64_t entries = 0;
  effects_.for_each([&](const EventId&, const IdList& l) { entries += l.size(); });
  causes_.for_each([&](const EventId&, const IdList& l) { entries += l.size(); });
  return 200 * static_cast<std::uint64_t>(timestamps_.size()) + 48 * entries;
}

}  // namespace halvane
