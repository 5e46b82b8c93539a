/*
 * Collects the records causally linked to a root into an archive, and judges such an archive on
 * its own contents. Building walks the graph once per direction, reads each id reached back from
 * the store and keeps those of the root's tenant, sorted by packed write time. The check looks
 * only at the archive: parents, hashes and reachability are examined in turn, and the verdict
 * combines their findings at the end. A separate tenant-limited walk filters graph links by the
 * records at both ends.
 */
#include "engine/cycle_archive.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engine/engine_internal.h"
#include "trust/chain.h"

namespace halvane {

// ---------------------------------------------------------------------------
// Replay

ReplayResult replay_cycle_archive(const CycleArchive& archive) {
  ReplayResult out;
  const std::vector<CausalRecord>& records = archive.records;
  out.total_records = records.size();

  // Linear search; with duplicate ids the first copy stands for the id, both for its write time
  // and for its own parents.
  auto first_with_id = [&](const EventId& id) -> const CausalRecord* {
    for (const CausalRecord& r : records) {
      if (r.event_id == id) return &r;
    }
    return nullptr;
  };

  // 1. Parents: present in the archive and written strictly before the child.
  std::unordered_set<EventId> in_archive;
  for (const CausalRecord& r : records) in_archive.insert(r.event_id);
  for (const CausalRecord& child : records) {
    for (const EventId& parent : child.caused_by) {
      if (in_archive.count(parent)) {
        const CausalRecord* p = first_with_id(parent);
        const std::uint64_t pts = p->write_ts.to_packed();
        const std::uint64_t cts = child.write_ts.to_packed();
        // Equal times fail too: parent 100 with child 100 is a violation, 99 with 100 is not. A
        // record that names itself as parent also lands here.
        if (pts >= cts) {
          out.causal_order_valid = false;
          out.integrity_issues.push_back("causal order violation: parent " + parent.to_string() +
                                         " ts " + std::to_string(pts) + " >= child " +
                                         child.event_id.to_string() + " ts " +
                                         std::to_string(cts));
        }
        continue;
      }
      const std::string pid = parent.to_string();
      if (std::find(out.missing_parents.begin(), out.missing_parents.end(), pid) ==
          out.missing_parents.end()) {
        out.missing_parents.push_back(pid);
      }
      // The root is exempt because its parents may lie beyond the depth the archive was cut at;
      // they are listed as missing without failing the archive. A missing id is listed once, but
      // each reference from a record other than the root adds a message.
      if (child.event_id != archive.root_event_id) {
        out.dag_intact = false;
        out.integrity_issues.push_back("record " + child.event_id.to_string() +
                                       " references caused_by parent " + pid +
                                       " which is not in the archive");
      }
    }
  }

  // 2. Chain hashes: each record's own fields against its stored hash.
  out.chain_intact = true;
  // Records without a stored hash are skipped, so an archive that has none passes. The first
  // mismatch settles the result and ends the loop, so at most one chain message appears.
  for (const CausalRecord& r : records) {
    if (!r.chain_hash) continue;
    if (compute_record_hash(r) != *r.chain_hash) {
      out.chain_intact = false;
      out.integrity_issues.push_back("record " + r.event_id.to_string() +
                                     " chain_hash mismatch (record fields tampered)");
      break;
    }
  }

  // 3. Reachability from the root over the in-archive links, either way.
  std::unordered_set<EventId> reached;
  std::vector<EventId> stack{archive.root_event_id};
  while (!stack.empty()) {
    const EventId id = stack.back();
    stack.pop_back();
    // An id can be stacked several times before it is first popped; marking it here drops the
    // repeats and ends the walk even on cyclic links.
    if (!reached.insert(id).second) continue;
    for (const CausalRecord& r : records) {
      if (reached.count(r.event_id)) continue;
      if (std::find(r.caused_by.begin(), r.caused_by.end(), id) != r.caused_by.end()) {
        stack.push_back(r.event_id);
      }
    }
    if (const CausalRecord* self = first_with_id(id)) {
      for (const EventId& parent : self->caused_by) {
        // An absent parent is not followed: otherwise two records that share nothing but that
        // parent would count as connected.
        if (in_archive.count(parent) && !reached.count(parent)) stack.push_back(parent);
      }
    }
  }

  // 4. Orphans.
  for (const CausalRecord& r : records) {
    if (!reached.count(r.event_id)) out.orphan_records.push_back(r.event_id.to_string());
  }
  if (!out.orphan_records.empty()) {
    out.integrity_issues.push_back(std::to_string(out.orphan_records.size()) +
                                   " orphan record(s) not reachable from root via the in-archive DAG");
  }

  // 5. Verdict.
  out.intact = out.dag_intact && out.causal_order_valid && out.chain_intact.value_or(true) &&
               out.orphan_records.empty();
  return out;
}

// ---------------------------------------------------------------------------
// Engine operations

std::optional<CycleArchive> StorageEngine::load_cycle(const EventId& root, std::uint32_t max_depth) {
  std::optional<CausalRecord> root_rec = get(root);
  if (!root_rec) return std::nullopt;

  CycleArchive archive;
  archive.root_event_id = root;
  archive.tenant_id = root_rec->tenant_id;
  archive.max_depth_used = max_depth;

  // Members in the order the walks reach them.
  std::vector<EventId> members{root};
  std::unordered_set<EventId> member_set{root};
  auto add = [&](const EventId& id) {
    if (member_set.insert(id).second) members.push_back(id);
  };
  for (TraceDirection dir : {TraceDirection::Forward, TraceDirection::Backward}) {
    stats_->causal_traces.inc();
    for (const CausalLink& link : dag_->trace(root, dir, max_depth)) {
      add(link.from);
      add(link.to);
    }
  }

  for (const EventId& id : members) {
    std::optional<CausalRecord> rec = get(id);
    if (!rec) continue;
    // The walks pass through foreign records, which are counted but not kept. With root -> X -> C
    // and only X foreign, C stays in the archive, and a replay then reports X as missing and C as
    // an orphan.
    if (rec->tenant_id == archive.tenant_id) {
      archive.records.push_back(std::move(*rec));
    } else {
      ++archive.cross_tenant_excluded;
    }
  }
  // Stable, so records with equal times keep the order in which the walks reached them; the span
  // below is read off the two ends.
  std::stable_sort(archive.records.begin(), archive.records.end(),
                   [](const CausalRecord& a, const CausalRecord& b) {
                     return a.write_ts.to_packed() < b.write_ts.to_packed();
                   });
  // The root is read a second time as a member, so the list can be empty when that read no longer
  // finds it.
  if (archive.records.empty()) {
    archive.span_start = archive.span_end = root_rec->write_ts;
  } else {
    archive.span_start = archive.records.front().write_ts;
    archive.span_end = archive.records.back().write_ts;
  }
  return archive;
}

ReplayResult StorageEngine::replay_cycle(const CycleArchive& archive) const {
  return replay_cycle_archive(archive);
}

std::vector<CausalLink> StorageEngine::trace_scoped(const EventId& start, std::string_view tenant_id,
                                                    TraceDirection direction, std::uint32_t max_depth,
                                                    const std::optional<TraceWindow>& window) {
  auto live_for_tenant = [&](const std::optional<CausalRecord>& r) {
    return r && r->tenant_id.view() == tenant_id && !r->deleted_at;
  };
  if (!live_for_tenant(get(start))) return {};
  stats_->causal_traces.inc();
  std::vector<CausalLink> links = dag_->trace(start, direction, max_depth, window);
  // Each record is looked up once, however many links touch it.
  std::unordered_map<EventId, bool> qualifies;
  auto ok = [&](const EventId& id) {
    auto it = qualifies.find(id);
    if (it != qualifies.end()) return it->second;
    // The first answer holds for the whole call, even if the record is deleted meanwhile.
    const bool q = live_for_tenant(get(id));
    qualifies.emplace(id, q);
    return q;
  };
  std::vector<CausalLink> kept;
  // Filtering comes after the walk, so a hidden record removes its own links but not those beyond
  // it: in A -> X -> C -> D with X hidden, only C -> D is kept.
  for (const CausalLink& link : links) {
    if (ok(link.from) && ok(link.to)) kept.push_back(link);
  }
  return kept;
}

}  // namespace halvane
