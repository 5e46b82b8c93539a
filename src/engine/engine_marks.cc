// Changes of stored records after their write (soft deletion, supersession,
// recall feedback, re-embedding), all through update_record: a change alters
// the copy held in memory, or stores a changed copy in the active memtable
// when the record lives only in table files (or in a memtable a flush has
// already copied); table files are never rewritten.
#include <unordered_set>

#include "engine/engine_internal.h"

namespace halvane {

namespace {

// The log entry of a mark on `found` at `t`; `data` is written into it.
WalEntry mark_entry(WalOperation op, HybridTimestamp t, const CausalRecord& found,
                    const std::function<void(JsonWriter&)>& data) {
  WalEntry e;
  e.timestamp = t;
  e.event_id = found.event_id;
  e.tenant_id = found.tenant_id;
  e.scope = found.scope;
  e.operation = op;
  JsonWriter w(e.data);
  w.begin_object();
  data(w);
  w.end_object();
  return e;
}

}  // namespace

Result<HybridTimestamp> StorageEngine::update_record(
    const EventId& id, const UpdateEntryFn& entry,
    const std::function<MarkResult(MemTable&)>& in_place,
    const std::function<void(CausalRecord&)>& to_copy) {
  HV_TRY_ASSIGN(std::optional<HybridTimestamp> t,
                change_record(id, entry, in_place, to_copy, nullptr, nullptr));
  // Without a condition every change is made: `in_place` never declines.
  return *t;
}

Result<std::optional<HybridTimestamp>> StorageEngine::change_record(
    const EventId& id, const UpdateEntryFn& entry,
    const std::function<MarkResult(MemTable&)>& in_place,
    const std::function<void(CausalRecord&)>& to_copy,
    const std::function<bool(const CausalRecord&)>* unchanged, const KnownCopy* known) {
  // Counted when it begins and when it ends, so that a KnownCopy taken
  // before either is recognised as possibly stale.
  struct Counted {
    std::atomic<std::uint64_t>& n;
    explicit Counted(std::atomic<std::uint64_t>& c) : n(c) { n.fetch_add(1); }
    ~Counted() { n.fetch_add(1); }
  } counted{record_changes_};
  // The tenant's search texts learn of the change once the slot is released
  // (they read the record again): `changed` is declared first, so it is
  // destroyed after `slot`.
  struct Changed {
    SearchArenas& arenas;
    const EventId& id;
    std::optional<TenantId> tenant;
    ~Changed() {
      if (tenant) arenas.on_changed(*tenant, id);
    }
  } changed{search_arenas_, id, std::nullopt};
  std::shared_lock slot(slots_->active_mu);
  // The newest copy held in memory or, failing that, in the table files.
  std::optional<CausalRecord> found = slots_->active->get(id);
  if (!found) {
    auto frozen = slots_->frozen_snapshot();
    for (auto it = frozen.rbegin(); it != frozen.rend() && !found; ++it) found = (*it)->get(id);
  }
  // Only this call's own beginning since the caller's reading: no change
  // began or ended in between, so no memtable copy made after that reading
  // can have reached the tables, which still hold the known copy as the
  // newest. And while the slot is held no memtable is frozen: a copy that
  // no memtable holds now can only be joined by one in the active memtable
  // (where in_place finds it), so the changed copy is built from the known
  // one.
  const bool from_known =
      !found && known != nullptr && record_changes_.load() == known->changes + 1;
  if (!found) found = from_known ? std::optional<CausalRecord>(*known->record) : sstable_get(id);
  if (!found) return unexpected(OrviError::event_not_found(id));
  changed.tenant = found->tenant_id;
  if (unchanged != nullptr && (*unchanged)(*found)) return std::optional<HybridTimestamp>();
  const HybridTimestamp t = clock_->now();
  std::optional<WalEntry> logged = entry(t, *found);
  if (logged) {
    // Logged first: a change that cannot be logged is not made.
    HV_TRY(wal_->append(std::move(*logged)));
    slots_->active->note_log_time(t);
  }
  auto outcome = [&](MarkResult r) -> std::optional<std::optional<HybridTimestamp>> {
    if (r == MarkResult::Applied) return std::optional<HybridTimestamp>(t);
    if (r == MarkResult::Unchanged) return std::optional<HybridTimestamp>();
    return std::nullopt;
  };
  if (auto done = outcome(in_place(*slots_->active))) return *done;
  // The newest memtable holding the record decides: a flush-sealed one gets a
  // changed copy in the active memtable, built from its own (newest) copy.
  std::optional<CausalRecord> copy;
  auto frozen = slots_->frozen_snapshot();
  for (auto it = frozen.rbegin(); it != frozen.rend() && !copy; ++it) {
    const MarkResult r = in_place(**it);
    if (auto done = outcome(r)) return *done;
    if (r == MarkResult::Sealed) {
      copy = (*it)->get(id);
      if (!copy) break;
    }
  }
  if (!copy) copy = from_known ? std::move(found) : sstable_get(id);
  if (!copy) return unexpected(OrviError::event_not_found(id));
  to_copy(*copy);
  if (copy->commit_ts == UNCOMMITTED_COMMIT_TS) copy->commit_ts = copy->write_ts;
  if (!logged) {
    std::string data;
    copy->serialize(data);
    HV_TRY(wal_->append(WalEntry::insert_of(*copy, t, std::move(data))));
    slots_->active->note_log_time(t);
  }
  auto inserted = slots_->active->insert(std::move(*copy), std::nullopt, /*refuse_held_id=*/true);
  if (!inserted) {
    // Another change stored its copy in the active memtable meanwhile: this
    // change applies to that copy.
    if (inserted.error().is<OrviError::WriteConflict>()) {
      if (auto done = outcome(in_place(*slots_->active))) return *done;
    }
    return unexpected(std::move(inserted).error());
  }
  return std::optional<HybridTimestamp>(t);
}

namespace {

// The log entry of a tombstone at `at`.
WalEntry soft_delete_entry(HybridTimestamp at, const CausalRecord& found, const EventId& id) {
  return mark_entry(WalOperation::SoftDelete, at, found, [&](JsonWriter& w) {
    w.key("deleted_at");
    w.begin_object().key("logical").u64(at.logical).key("wall_ms").u64(at.wall_ms);
    w.end_object();
    w.key("event_id").string(id.to_string());
  });
}

}  // namespace

Result<std::optional<HybridTimestamp>> StorageEngine::tombstone(const EventId& id, bool only_live,
                                                                const KnownCopy* known) {
  HybridTimestamp t{};
  // The record's deletion time once the call is done: t, or the earlier time
  // of a tombstone it already carried (a deletion time never moves later).
  HybridTimestamp kept{};
  // A record already deleted is left as it is: nothing is logged or marked.
  const std::function<bool(const CausalRecord&)> deleted = [&](const CausalRecord& r) {
    if (r.deleted_at) kept = *r.deleted_at;
    return r.deleted_at.has_value();
  };
  auto done = change_record(
      id,
      [&](HybridTimestamp at, const CausalRecord& found) {
        t = at;
        return std::optional<WalEntry>(soft_delete_entry(at, found, id));
      },
      [&](MemTable& m) {
        // Another deletion may have marked the copy since it was read: the
        // earlier of the two times stays, as the log's replay will keep it.
        if (!only_live) return m.mark_deleted(id, t, &kept);
        const MarkResult r = m.mark_deleted_if_live(id, t);
        if (r == MarkResult::Applied) kept = t;
        return r;
      },
      [&](CausalRecord& r) {
        // The copy keeps the record's own write_ts: the mark's time lives in
        // deleted_at and in the log entry, so the chain hash still verifies
        // and the copy still dates from the record's write.
        set_tombstone(r, t);
        kept = *r.deleted_at;
      },
      &deleted, known);
  if (!done && done.error().is<OrviError::EventNotFound>()) {
    return unexpected(OrviError::internal("Record " + id.to_string() +
                                          " not found in memory or SSTables for soft delete"));
  }
  if (!done) return done;
  // Conditional: nothing when the record was deleted before this call (also
  // when that showed only in the copy it stored, which kept the earlier time).
  if (only_live && (!*done || kept != t)) return std::optional<HybridTimestamp>();
  // Whether this call marked the record or found it deleted, the answer is
  // the deletion time the record carries.
  return std::optional<HybridTimestamp>(kept);
}

Result<HybridTimestamp> StorageEngine::soft_delete(const EventId& id) {
  HV_TRY_ASSIGN(std::optional<HybridTimestamp> t, tombstone(id, /*only_live=*/false, nullptr));
  return *t;  // always the record's deletion time
}

Result<std::optional<HybridTimestamp>> StorageEngine::soft_delete_if_live(const EventId& id) {
  return soft_delete_if_live(id, nullptr);
}

Result<std::optional<HybridTimestamp>> StorageEngine::soft_delete_if_live(const EventId& id,
                                                                          const KnownCopy* known) {
  // The test, the log entry and the mark under the id's stripe: of two such
  // calls on one id, the second finds the tombstone and logs nothing.
  std::lock_guard stripe(delete_stripes_[std::hash<EventId>{}(id) % kDeleteStripes]);
  return tombstone(id, /*only_live=*/true, known);
}

Result<HybridTimestamp> StorageEngine::supersede(const EventId& old_id, const EventId& successor) {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (old_id == successor) {
    return unexpected(OrviError::input_validation("a claim cannot supersede itself"));
  }
  auto old_rec = get(old_id);
  if (!old_rec) return unexpected(OrviError::event_not_found(old_id));
  auto succ_rec = get(successor);
  if (!succ_rec) return unexpected(OrviError::event_not_found(successor));
  if (old_rec->tenant_id != succ_rec->tenant_id) {
    return unexpected(OrviError::input_validation(
        "supersession cannot cross tenant boundaries (" + old_rec->tenant_id.value + " -> " +
        succ_rec->tenant_id.value + ")"));
  }
  if (old_rec->deleted_at || succ_rec->deleted_at) {
    return unexpected(OrviError::input_validation("supersession requires two live records"));
  }
  if (old_rec->superseded_by) {
    if (*old_rec->superseded_by == successor) return clock_->now();
    return unexpected(OrviError::WriteConflict{old_id});
  }
  // The successor's own chain: no cycle back to old, no tenant crossing, at
  // most 1,024 hops.
  {
    std::unordered_set<EventId> visited;
    EventId current = successor;
    std::uint32_t budget = 1024;
    for (;;) {
      if (current == old_id || !visited.insert(current).second) {
        return unexpected(
            OrviError::input_validation("supersession would create an authority cycle"));
      }
      auto rec = get(current);
      if (!rec) return unexpected(OrviError::event_not_found(current));
      if (rec->tenant_id != old_rec->tenant_id) {
        return unexpected(
            OrviError::input_validation("supersession chain crosses a tenant boundary"));
      }
      if (!rec->superseded_by) break;
      if (budget == 0) return unexpected(OrviError::CausalDepthExceeded{1025, 1024});
      --budget;
      current = *rec->superseded_by;
    }
  }

  auto entry = [&](HybridTimestamp t, const CausalRecord& found) {
    return std::optional<WalEntry>(
        mark_entry(WalOperation::Supersede, t, found, [&](JsonWriter& w) {
          w.key("event_id").string(old_id.to_string());
          w.key("superseded_by").string(successor.to_string());
        }));
  };
  auto done = update_record(
      old_id, entry, [&](MemTable& m) { return m.mark_superseded(old_id, successor); },
      [&](CausalRecord& r) {
        // As for a tombstone, the record's own write_ts stays.
        r.superseded_by = successor;
      });
  if (!done && done.error().is<OrviError::EventNotFound>()) {
    return unexpected(
        OrviError::internal("Record " + old_id.to_string() + " not found for supersede"));
  }
  return done;
}

Result<HybridTimestamp> StorageEngine::update_importance(const EventId& id, double importance,
                                                         std::uint64_t access_count) {
  // A copy in memory changes in place (not logged); a record held only in
  // table files gets an updated copy, logged.
  return update_record(
      id, [](HybridTimestamp, const CausalRecord&) { return std::optional<WalEntry>(); },
      [&](MemTable& m) { return m.update_importance(id, importance, access_count); },
      [&](CausalRecord& copy) {
        copy.importance = importance;
        copy.access_count = access_count;
      });
}

}  // namespace halvane
