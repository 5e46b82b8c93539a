/*
 * Keeps the causal graph in three sharded maps: event times, causes by child and effects by
 * parent. Registering an event writes its time, then its causes, then a back link under each
 * parent; the bulk form does the same one map at a time. Walks and snapshots read copies of the
 * lists, so they can run beside writers but may see an event whose links are only partly stored.
 * The time map decides what counts as registered: a parent known only from links has effects but
 * no node.
 */
#include "causal/dag.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_set>
#include <utility>


namespace halvane {

std::optional<TraceDirection> parse_trace_direction(std::string_view text) {
  if (text == "forward") return TraceDirection::Forward;
  if (text == "backward") return TraceDirection::Backward;
  return std::nullopt;
}

void CausalDag::register_event(const EventId& id, const std::vector<EventId>& parents,
                               HybridTimestamp ts) {
  timestamps_.insert_or_assign(id, ts);
  // An event registered again without parents gets the new time but keeps its earlier causes.
  if (parents.empty()) return;
  // Only this side is replaced. If A is registered with parent P and later with Q, its causes are
  // [Q], while the effects of both P and Q list A.
  causes_.insert_or_assign(id, parents);
  for (const EventId& parent : parents) {
    effects_.upsert(parent, [&](IdList& list) { list.push_back(id); });
  }
}

void CausalDag::register_events(std::span<const DagNodeSnapshot> nodes, unsigned threads) {
  // Each map is filled shard by shard on `threads` threads, the shards'
  // tables sized up front (event ids of a snapshot are distinct), so no
  // insertion rehashes; a shard receives its keys' changes in node order.
  threads = std::max(1u, threads);
  const std::size_t n = nodes.size();
  timestamps_.bulk_apply(
      n, [&](std::size_t i) -> const EventId& { return nodes[i].event_id; },
      [&](auto& map, std::size_t i) {
        const DagNodeSnapshot& node = nodes[i];
        // Replacing matches register_event, where a later time wins.
        map.put(node.event_id, HybridTimestamp{node.wall_ms, node.logical}, /*replace=*/true);
      },
      threads, true);
  // Nodes with parents, and every (parent, child) link in node order.
  std::vector<std::size_t> with_causes;
  // The pointers refer to ids inside nodes, which must stay unchanged until the last bulk_apply
  // has returned.
  std::vector<std::pair<const EventId*, std::size_t>> links;
  for (std::size_t i = 0; i < n; ++i) {
    if (nodes[i].causes.empty()) continue;
    with_causes.push_back(i);
    for (const EventId& parent : nodes[i].causes) {
      links.emplace_back(&parent, i);
    }
  }
  causes_.bulk_apply(
      with_causes.size(),
      [&](std::size_t k) -> const EventId& { return nodes[with_causes[k]].event_id; },
      [&](auto& map, std::size_t k) {
        const DagNodeSnapshot& node = nodes[with_causes[k]];
        map.insert_or_assign(node.event_id, node.causes);
      },
      threads, true);
  // Effects are rebuilt from the causes; the nodes' own effects lists are not read. Unlike event
  // ids, parents repeat here: a and b, both caused by P, give two links with the key P, and node
  // order makes its list [a, b].
  effects_.bulk_apply(
      links.size(), [&](std::size_t k) -> const EventId& { return *links[k].first; },
      [&](auto& map, std::size_t k) {
        map[*links[k].first].push_back(nodes[links[k].second].event_id);
      },
      threads, false);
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
  // The start counts as visited, so a cycle or self-link back to it adds no link.
  std::unordered_set<EventId> visited{start};
  std::vector<std::pair<EventId, std::uint32_t>> queue{{start, 0}};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    // Copied, not bound by reference: emplace_back below may reallocate the queue while node and
    // depth are still in use.
    const auto [node, depth] = queue[head];
    if (depth >= max_depth) continue;
    const IdList next = neighbours.get(node).value_or(IdList{});
    for (const EventId& n : next) {
      if (visited.contains(n)) continue;
      if (window) {
        // The walk does not pass through a skipped neighbour, so nodes reachable only through it
        // are missing too.
        if (auto t = timestamps_.get(n); t && (*t < window->from || *t > window->to)) continue;
      }
      visited.insert(n);
      // With A to B, A to C, B to D and C to D, a forward walk from A gives A-B and A-C at depth 1
      // and B-D at depth 2; C-D is dropped because D is already visited.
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
  // A link normally counts twice, once in each map: A as the only parent of B gives 2 * 200 + 2 *
  // 48 = 496 bytes.
  std::uint64_t entries = 0;
  effects_.for_each([&](const EventId&, const IdList& l) { entries += l.size(); });
  causes_.for_each([&](const EventId&, const IdList& l) { entries += l.size(); });
  return 200 * static_cast<std::uint64_t>(timestamps_.size()) + 48 * entries;
}

}  // namespace halvane
