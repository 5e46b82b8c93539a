// Import of exported records and the embedding backfill.
//
// Neither goes through the write path (no policy, idempotency or chain
// computation: stored values are taken as they are), but every imported
// record passes the write path's checks of what it holds (limits, storable
// values, the epistemic envelope), no nil id or self-cause, and its own chain
// hash when it has one. Both keep the engine's durability rules:
//  - An imported record is logged under a fresh clock reading taken while the
//    active-memtable slot is held shared, and enters the active memtable
//    under the same hold. Its log entry is therefore newer than every record
//    of an older memtable, so no flush raises the high-water mark past it
//    while it waits in memory: recovery replays it and log collection keeps
//    it, whatever its own (old) write_ts.
//  - The clock observes both of a record's times, so nothing written later is
//    stamped below a record the store already holds; a record dated beyond
//    the clock-skew guard is refused, since the clock (and its watermark)
//    would move that far ahead and the next open would refuse the directory.
//  - A tenant's chain tip moves to an imported record's hash only when that
//    record is newer (in chain order) than the tenant's newest chained
//    record: an old export imported beside newer records does not make later
//    writes link to the middle of the chain.
//  - The chain links an export carries of records it left out (soft-deleted,
//    purged, uncommitted) are kept as the store keeps compaction's purged
//    links, durably before the first record is applied, and take part in
//    moving the tip like records: the chain check finds the imported chain
//    whole, and the next write links to its true end. A link of a record the
//    store holds, or one it knows already, is passed over.
//  - Every record is checked before the first one is applied, so a bad file
//    writes nothing.
#include "engine/portability.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/file_io.h"
#include "embedding/bert_backend.h"
#include "engine/config.h"
#include "engine/engine_internal.h"
#include "engine/lockfile.h"
#include "trust/chain.h"

namespace halvane {

namespace {

constexpr std::size_t kReembedScanLimit = 1'000'000;

}  // namespace

// ---------------------------------------------------------------------------
// Reports

std::string ImportReport::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("imported").u64(imported);
  w.key("skipped_duplicates").u64(skipped_duplicates);
  w.key("reembedded").u64(reembedded);
  w.key("tenants").begin_array();
  for (const std::string& t : tenants) w.string(t);
  w.end_array();
  w.key("chain_intact_after").boolean(chain_intact_after);
  w.key("chain_feature_enabled").boolean(chain_feature_enabled);
  w.key("note").string(kImportNote);
  w.end_object();
  return out;
}

std::string ReembedReport::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("tenant_id").string(tenant_id);
  w.key("embedder_active").boolean(embedder_active);
  w.key("scanned").u64(scanned);
  w.key("embedded").u64(embedded);
  w.key("already_embedded").u64(already_embedded);
  w.key("skipped_no_text").u64(skipped_no_text);
  w.key("errors").u64(errors);
  w.key("note").string(note);
  w.end_object();
  return out;
}

std::string reembed_note(std::uint64_t embedded, std::uint64_t scanned,
                         std::uint64_t already_embedded) {
  return "Backfilled " + std::to_string(embedded) + " of " + std::to_string(scanned) +
         " live records; " + std::to_string(already_embedded) +
         " already embedded. Embedding is not in the chain hash, so tamper-evident integrity is "
         "preserved.";
}

std::string reembed_disabled_note() {
  return "No embedder active (embedding disabled). Enable it (e.g. embedding=\"" +
         std::string(kLocalBackendName) + "\") before backfilling.";
}

// ---------------------------------------------------------------------------
// The export directory's lock

namespace {

std::atomic<FlockCall> flock_call{&::flock};

// What a file system that cannot lock a directory answers a flock on one.
bool refuses_directory_locks(int err) {
  return err == EBADF || err == ENOLCK || err == EOPNOTSUPP || err == EINVAL;
}

// open(2) of a descriptor the fork handler knows from the start (see
// open_kept_from_forks), resumed when a signal interrupts it: the
// descriptor or -errno.
int open_resumed(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  return open_kept_from_forks([&] {
    for (;;) {
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
      if (fd >= 0) return fd;
      if (errno != EINTR) return -errno;
    }
  });
}

// One try at the flock without waiting, resumed when a signal interrupts
// it: 0 or the errno of the call (EWOULDBLOCK: another holds it).
int try_flock(int fd, int operation) {
  const FlockCall call = flock_call.load();
  for (;;) {
    if (call(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Waits for the flock by polling it, asking `stop` between polls: 0, EINTR
// when `stop` ended the wait, or the errno of the call.
int wait_flock(int fd, int operation, const ExportDirLock::StopCheck& stop) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int err = try_flock(fd, operation);
    if (err != EWOULDBLOCK) return err;
    if (stop && stop()) return EINTR;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

FlockCall set_export_flock_call(FlockCall call) {
  return flock_call.exchange(call != nullptr ? call : &::flock);
}

Result<ExportDirLock> ExportDirLock::acquire(const std::filesystem::path& dir, Mode mode,
                                             const StopCheck& stop) {
  const std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : dir;
  const int operation = mode == Mode::Exclusive ? LOCK_EX : LOCK_SH;
  const int dir_fd = open_resumed(where, O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) return unexpected(OrviError::io_errno(-dir_fd));
  ExportDirLock on_dir(dir_fd, false);
  // Whether the directory can be locked at all is decided by an exclusive
  // try in both modes: a file system may grant a shared flock on a directory
  // and refuse an exclusive one, and an import must lock what an export
  // locks there.
  int err = try_flock(dir_fd, LOCK_EX);
  if (err == 0 && mode == Mode::Exclusive) return on_dir;
  if (err == 0 || err == EWOULDBLOCK) {
    // Taken exclusively for a shared lock: converted in place.
    err = wait_flock(dir_fd, operation, stop);
    if (err != 0) return unexpected(OrviError::io_errno(err));
    return on_dir;
  }
  if (!refuses_directory_locks(err)) return unexpected(OrviError::io_errno(err));
  on_dir.release();

  // Write access for an exclusive lock: NFS plays flock with byte-range locks,
  // whose write lock needs a descriptor open for writing.
  const std::filesystem::path file = where / std::string(kExportLockFileName);
  // Never blocks in the open (a FIFO of that name), as it runs with forks
  // held off.
  const int file_fd = open_resumed(
      file, (mode == Mode::Exclusive ? O_RDWR : O_RDONLY) | O_CREAT | O_NONBLOCK, 0666);
  if (file_fd < 0) return unexpected(OrviError::io_errno(-file_fd));
  ExportDirLock on_file(file_fd, true);
  if (const int file_err = wait_flock(file_fd, operation, stop); file_err != 0) {
    return unexpected(OrviError::io_errno(file_err));
  }
  return on_file;
}

ExportDirLock::ExportDirLock(ExportDirLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), on_lock_file_(other.on_lock_file_) {}

ExportDirLock& ExportDirLock::operator=(ExportDirLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    on_lock_file_ = other.on_lock_file_;
  }
  return *this;
}

ExportDirLock::~ExportDirLock() { release(); }

ExportDirLock::ExportDirLock(int fd, bool on_lock_file) : fd_(fd), on_lock_file_(on_lock_file) {}

void ExportDirLock::release() noexcept {
  if (fd_ < 0) return;
  // Unlocked before the close: were the descriptor copied into a child that
  // the fork handler missed, the child would keep the lock as long as it
  // keeps the descriptor.
  (void)::flock(fd_, LOCK_UN);
  drop_lock_from_forks(fd_);
  (void)::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------------------
// Reading an export directory

Expected<std::vector<CausalRecord>, ExportReadError> read_export_records(
    const std::filesystem::path& in_dir) {
  const std::filesystem::path path = in_dir / std::string(kExportRecordsFileName);
  auto read_failure = [&](const std::string& why) {
    return unexpected(ExportReadError{
        ExportReadError::Kind::Read,
        "import_memory: reading " + debug_quote(path.string()) + " failed: " + why +
            " (expected a ORVI export directory containing records.json)"});
  };
  auto text = file_io::read_file(path);
  if (!text) return read_failure(text.error().get_if<OrviError::Io>()->message);
  if (!is_valid_utf8(*text)) return read_failure("stream did not contain valid UTF-8");
  auto records = parse_record_array(*text);
  if (!records) {
    return unexpected(ExportReadError{
        ExportReadError::Kind::Parse,
        "import_memory: records.json is not a valid ORVI export array: " +
            records.error().to_string()});
  }
  return std::move(*records);
}

Expected<std::vector<PurgedLink>, ExportReadError> read_export_chain_links(
    const std::filesystem::path& in_dir) {
  const std::filesystem::path path = in_dir / std::string(kExportChainLinksFileName);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return std::vector<PurgedLink>{};
  auto text = file_io::read_file(path);
  if (!text) {
    return unexpected(ExportReadError{
        ExportReadError::Kind::Read, "import_memory: reading " + debug_quote(path.string()) +
                                         " failed: " +
                                         text.error().get_if<OrviError::Io>()->message});
  }
  return parse_purged_links(*text);
}

// ---------------------------------------------------------------------------
// Import

Result<void> StorageEngine::check_imported_record(const CausalRecord& r) const {
  const std::string which = "record " + r.event_id.to_string() + ": ";
  auto refuse = [&](std::string why) {
    return unexpected(OrviError::input_validation(which + std::move(why)));
  };
  if (r.event_id.is_nil()) return refuse("the nil event_id names no record");
  // What a write refuses (limits, unstorable values, a broken epistemic
  // envelope) an import refuses too: readers of the tenant rely on it.
  if (auto ok = check_limits(r); !ok) {
    if (const auto* bad = ok.error().get_if<OrviError::InputValidation>()) {
      return refuse(bad->message);
    }
    return ok;
  }
  for (const EventId& parent : r.caused_by) {
    if (parent.is_nil()) return refuse("the nil event_id cannot be a causal parent");
    if (parent == r.event_id) return refuse("a record cannot be its own causal parent");
  }
  // A chained record must still be what was hashed when it was written.
  if (r.chain_hash && compute_record_hash_at(r, chain_write_ts(r)) != *r.chain_hash) {
    return refuse("content does not match its chain_hash (changed since it was written)");
  }
  return {};
}

Result<ImportReport> StorageEngine::import_records(std::vector<CausalRecord> records,
                                                   std::vector<PurgedLink> links) {
  // 1. The whole file is checked before anything is applied.
  const std::uint64_t wall_ms = clock_->physical_ms();
  const std::uint64_t latest_ms = wall_ms + PersistentHlcClock::kMaxAheadMs;
  for (const PurgedLink& l : links) {
    if (auto v = TenantId::validate(l.tenant.value); !v) {
      return unexpected(OrviError::invalid_tenant_id(v.error()));
    }
    if (l.chain_ts.wall_ms > latest_ms) {
      return unexpected(OrviError::input_validation(
          "chain link of " + l.event_id.to_string() + " is dated " +
          std::to_string(l.chain_ts.wall_ms) + " ms, more than " +
          std::to_string(PersistentHlcClock::kMaxAheadMs) + " ms ahead of the wall clock (" +
          std::to_string(wall_ms) + " ms)"));
    }
  }
  for (const CausalRecord& r : records) {
    if (auto v = TenantId::validate(r.tenant_id.value); !v) {
      return unexpected(OrviError::invalid_tenant_id(v.error()));
    }
    const std::uint64_t dated = std::max(r.timestamp.wall_ms, r.write_ts.wall_ms);
    if (dated > latest_ms) {
      return unexpected(OrviError::input_validation(
          "record " + r.event_id.to_string() + " is dated " + std::to_string(dated) +
          " ms, more than " + std::to_string(PersistentHlcClock::kMaxAheadMs) +
          " ms ahead of the wall clock (" + std::to_string(wall_ms) + " ms)"));
    }
    HV_TRY(check_imported_record(r));
  }

  // 2. Oldest first, so each tenant's chain is restored in its own order.
  std::stable_sort(records.begin(), records.end(), [](const CausalRecord& a, const CausalRecord& b) {
    return a.write_ts.to_packed() < b.write_ts.to_packed();
  });

  // What the import knows of each tenant's tip: the hash it last saw and the
  // chain time of the record that hash belongs to.
  struct KnownTip {
    std::optional<ChainHash> hash;
    HybridTimestamp at;
  };
  std::unordered_map<TenantId, KnownTip> known_tips;

  // The chain time of the tenant's newest chained stored copy ({0,0} when
  // it has none).
  auto newest_chained = [this](const TenantId& tenant) {
    HybridTimestamp newest{};
    auto consider = [&](const CausalRecord& r) {
      if (r.tenant_id != tenant || !r.chain_hash) return;
      const HybridTimestamp at = chain_write_ts(r);
      if (at > newest) newest = at;
    };
    for (const CausalRecord& r : slots_->active->records()) consider(r);
    for (const auto& m : slots_->frozen_snapshot()) {
      for (const CausalRecord& r : m->records()) consider(r);
    }
    visit_table_records(&tenant, [&](const CausalRecord& r) {
      consider(r);
      return true;
    });
    return newest;
  };

  // Whether a chained item at chain time `at` becomes the tenant's tip: it
  // does when the tenant has no tip, or when it is newer than every chained
  // record the tenant holds. Takes chain_mu_ for the read.
  auto tip_moves = [&](const TenantId& tenant, HybridTimestamp at) {
    std::optional<ChainHash> current;
    {
      std::lock_guard lock(chain_mu_);
      if (!cleared_tips_.count(tenant)) current = chain_tips_.tip(tenant);
    }
    auto [it, first] = known_tips.try_emplace(tenant);
    KnownTip& known = it->second;
    if (first || known.hash != current) {
      // First sight of the tenant, or a write moved its tip meanwhile.
      known.hash = current;
      known.at = current ? newest_chained(tenant) : HybridTimestamp{};
    }
    return !current || at > known.at;
  };
  auto move_tip = [&](const TenantId& tenant, const ChainHash& hash, HybridTimestamp at) {
    std::lock_guard lock(chain_mu_);
    chain_tips_.set_tip(tenant, hash);
    cleared_tips_.erase(tenant);
    KnownTip& known = known_tips[tenant];
    known.hash = hash;
    known.at = at;
  };

  // The links of records the export left out stand in the chain for them;
  // they are durable before any record that links to them is applied.
  HV_TRY_ASSIGN(std::vector<PurgedLink> adopted, adopt_chain_links(links));
  for (const PurgedLink& l : adopted) {
    clock_->observe(l.chain_ts);
    if (tip_moves(l.tenant, l.chain_ts)) move_tip(l.tenant, l.chain_hash, l.chain_ts);
  }

  ImportReport report;
  std::set<std::string> tenants;

  EmbedAhead ahead = embed_ahead(records);
  for (CausalRecord& rec : records) {
    if (get(rec.event_id)) {
      ++report.skipped_duplicates;
      continue;
    }
    if (rec.commit_ts == UNCOMMITTED_COMMIT_TS) rec.commit_ts = rec.write_ts;
    bool embedded_here = false;
    if (!rec.embedding) {
      maybe_embed(rec, &ahead);
      embedded_here = rec.embedding.has_value();
    }
    clock_->observe(rec.timestamp);
    clock_->observe(rec.write_ts);

    std::string data;
    rec.serialize(data);
    {
      std::shared_lock slot(slots_->active_mu);
      std::lock_guard stripe(tenant_stripe(rec.tenant_id.view()));

      // Another import may have applied the same id since the check above.
      bool held = slots_->active->get(rec.event_id).has_value();
      for (const auto& m : slots_->frozen_snapshot()) {
        if (held) break;
        held = m->get(rec.event_id).has_value();
      }
      if (held) {
        ++report.skipped_duplicates;
        continue;
      }
      // The insert below must not fail once the entry is logged.
      if (rec.idempotency_key) {
        if (auto owner = slots_->active->lookup_idempotency_key(*rec.idempotency_key)) {
          return unexpected(OrviError::IdempotencyConflict{*rec.idempotency_key, *owner});
        }
      }

      // Whether the tenant's tip moves to this record.
      const bool tip_to_rec = rec.chain_hash && tip_moves(rec.tenant_id, chain_write_ts(rec));

      HV_TRY(wal_->append(WalEntry::insert_of(rec, clock_->now(), std::move(data))));
      stats_->wal_appends.inc();

      if (auto ins = slots_->active->insert(rec); !ins) {
        // Keep recovery from restoring what the import reports as failed.
        append_abort_mark(rec.event_id, rec.tenant_id, rec.scope);
        return unexpected(std::move(ins).error());
      }
      search_arenas_.invalidate(rec.tenant_id);

      if (tip_to_rec) move_tip(rec.tenant_id, *rec.chain_hash, chain_write_ts(rec));
    }

    if (rec.idempotency_key) {
      std::lock_guard bl(bloom_mu_);
      idempotency_bloom_->insert(*rec.idempotency_key);
    }
    if (!dag_->contains(rec.event_id)) {
      dag_->register_event(rec.event_id, rec.caused_by, rec.timestamp);
    }
    temporal_index_.insert(rec.event_id, rec.write_ts.wall_ms);
    index_observed_time(rec);
    tag_index_.insert(rec.tenant_id.view(), rec.event_id, rec.tags);
    pinned_index_.note(rec);
    if (rec.embedding) {
      vector_index()->insert(rec.tenant_id.view(), *rec.embedding, rec.event_id,
                             rec.timestamp.wall_ms, rec.timestamp.logical);
    }
    tenants.insert(rec.tenant_id.value);
    ++report.imported;
    if (embedded_here) ++report.reembedded;

    if (active_snapshot()->is_full()) rotate_memtable(false);
  }

  report.tenants.assign(tenants.begin(), tenants.end());
  for (const std::string& t : report.tenants) {
    report.chain_feature_enabled = true;
    if (!recall_consistency_check(TenantId(t)).intact) report.chain_intact_after = false;
  }
  return report;
}

// ---------------------------------------------------------------------------
// Embedding backfill

ReembedReport StorageEngine::reembed(const TenantId& tenant_id) {
  ReembedReport report;
  report.tenant_id = tenant_id.value;
  report.embedder_active = config_.auto_embed;
  if (!config_.auto_embed) {
    report.note = reembed_disabled_note();
    return report;
  }

  const std::vector<CausalRecord> live = scan(tenant_id.view(), std::nullopt, std::nullopt,
                                              kReembedScanLimit);
  EmbedAhead ahead = embed_ahead(live);
  for (CausalRecord rec : live) {
    ++report.scanned;
    if (rec.embedding) {
      ++report.already_embedded;
      continue;
    }
    maybe_embed(rec, &ahead);
    if (!rec.embedding) {
      ++report.skipped_no_text;
      continue;
    }
    const std::vector<float>& vec = *rec.embedding;
    vector_index()->insert(tenant_id.view(), vec, rec.event_id, rec.timestamp.wall_ms,
                           rec.timestamp.logical);

    // The record is logged again with its vector; the newest memtable copy
    // changes in place, or a copy of a record held only in table files goes
    // into the active memtable.
    auto stored = update_record(
        rec.event_id,
        [&](HybridTimestamp t, const CausalRecord&) {
          std::string data;
          rec.serialize(data);
          return std::optional<WalEntry>(WalEntry::insert_of(rec, t, std::move(data)));
        },
        [&](MemTable& m) { return m.set_embedding(rec.event_id, vec); },
        [&](CausalRecord& copy) { copy.embedding = vec; });
    if (stored) {
      ++report.embedded;
    } else {
      ++report.errors;
    }
  }
  report.note = reembed_note(report.embedded, report.scanned, report.already_embedded);
  return report;
}

}  // namespace halvane
