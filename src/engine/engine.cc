// The engine's structure: opening, the components and their release, the
// memtable slots, the counters and the small queries.
#include "engine/engine_internal.h"
#include "engine/open_checks.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <charconv>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/freed_memory.h"
#include "core/text_util.h"
#include "embedding/noop.h"
#include "sstable/writer.h"
#include "wal/hmac_key.h"

namespace halvane {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// SlotLock

SlotLock::SlotLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}
SlotLock::~SlotLock() { pthread_rwlock_destroy(&rw_); }
void SlotLock::lock() { pthread_rwlock_wrlock(&rw_); }
void SlotLock::unlock() { pthread_rwlock_unlock(&rw_); }
void SlotLock::lock_shared() { pthread_rwlock_rdlock(&rw_); }
void SlotLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

// ---------------------------------------------------------------------------
// Memtable slots

std::shared_ptr<MemTable> MemTableSlots::active_snapshot() {
  std::shared_lock lock(active_mu);
  return active;
}

std::vector<std::shared_ptr<MemTable>> MemTableSlots::frozen_snapshot() {
  std::shared_lock lock(frozen_mu);
  return frozen;
}

std::uint64_t MemTableSlots::total_bytes() {
  std::uint64_t total = 0;
  {
    std::shared_lock lock(frozen_mu);
    for (const auto& m : frozen) total += m->size_bytes();
  }
  return total + with_active([](const MemTable& m) { return m.size_bytes(); });
}

std::uint64_t MemTablePoolReporter::current_bytes() const {
  std::uint64_t total = slots_->active_snapshot()->size_bytes();
  std::shared_lock lock(slots_->frozen_mu);
  for (const auto& m : slots_->frozen) total += m->size_bytes();
  return total;
}

// ---------------------------------------------------------------------------
// Opening and release

StorageEngine::StorageEngine(OrviConfig config, EngineOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      data_dir_(config_.data_dir),
      slots_(std::make_shared<MemTableSlots>()),
      idempotency_bloom_(std::make_unique<BloomFilter>(
          BloomFilter::with_capacity(BloomFilter::kIdempotencyBits / 10))) {
  wal_rotation_next_.store(config_.wal_rotation_bytes);
}

StorageEngine::~StorageEngine() {
  // No flush may run once the clock and the log go: the flusher finishes the
  // flush in progress (the frozen memtables left come back from the log).
  stop_flusher();
  // The watermark is persisted and synced before anyone else can take the
  // directory (explicitly, in case another holder keeps the clock alive);
  // the log (joining its sync thread) is closed before the lock goes too.
  if (persistent_clock_) (void)persistent_clock_->sync();
  persistent_clock_.reset();
  wal_.reset();
  data_dir_lock_.reset();
}

void StorageEngine::release(StorageEngine* engine) noexcept {
  if (engine->owner_.here()) {
    delete engine;
    return;
  }
  // A copy inherited through fork(): its threads are the parent's, its
  // mutexes may be held by them, its files are the parent's. Only the
  // child's descriptor of the lock is closed (the lock stays the parent's,
  // lockfile.h); the rest stays allocated until the child exits.
  engine->data_dir_lock_.reset();
}

std::optional<std::size_t> open_files_cap() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return std::max<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 2), kMinMaxOpenFiles);
}

Result<std::size_t> max_open_files(const EngineOptions& options) {
  std::size_t wanted = kDefaultMaxOpenFiles;
  if (options.max_open_files != 0) {
    wanted = options.max_open_files;
  } else if (const char* env = std::getenv(kMaxOpenFilesEnv); env != nullptr && *env != '\0') {
    const std::string_view text(env);
    const std::optional<std::uint64_t> n = parse_decimal_u64(text);
    if (!n || *n < kMinMaxOpenFiles) {
      return unexpected(OrviError::input_validation(
          std::string(kMaxOpenFilesEnv) + " must be a whole number of at least " +
          std::to_string(kMinMaxOpenFiles) + ", got '" + std::string(text) + "'"));
    }
    wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*n, SIZE_MAX));
  }
  // Whatever was asked, the store takes at most half of what the process may
  // open, so that the host keeps descriptors of its own: a bound above the
  // process's limit would have the log keep files open until opens fail,
  // the host's among them.
  const std::optional<std::size_t> cap = open_files_cap();
  return cap ? std::min(wanted, *cap) : wanted;
}

Result<std::shared_ptr<StorageEngine>> StorageEngine::open(OrviConfig config,
                                                           EngineOptions options) {
  keep_trim_threshold();
  auto bound_from_env = [](std::string_view name, std::uint64_t& bound) {
    if (const char* raw = std::getenv(std::string(name).c_str())) {
      if (auto bytes = parse_cache_mb(std::string_view(raw))) bound = *bytes;
    }
  };
  bound_from_env(kSearchCacheEnv, options.search_cache_bytes);
  bound_from_env(kReaderCacheEnv, options.reader_cache_bytes);
  std::shared_ptr<StorageEngine> engine(new StorageEngine(std::move(config), std::move(options)),
                                        &StorageEngine::release);
  HV_TRY(engine->open_components());
  return engine;
}

Result<void> StorageEngine::open_components() {
  // The directory (mode 0700 when created here; an existing one keeps its
  // mode) and its lock.
  HV_TRY_ASSIGN(DataDirLock lock, DataDirLock::acquire(data_dir_));
  data_dir_lock_.emplace(std::move(lock));
  (void)remove_interrupted_writes(data_dir_);

  // Clock watermark.
  HV_TRY_ASSIGN(persistent_clock_, PersistentHlcClock::open(data_dir_));
  clock_ = persistent_clock_->clock();

  // The log's share of the open-file bound, and its key.
  HV_TRY_ASSIGN(const std::size_t open_files, max_open_files(options_));
  WalOptions wal_options;
  wal_options.rotation_bytes = options_.wal_segment_bytes;
  wal_options.background_sync_bytes = options_.wal_background_sync_bytes;
  wal_options.max_open_files = open_files - std::min<std::size_t>(open_files / 4, 32);
  Result<std::optional<WalHmacKey>> key = WalHmacKey::parse(config_.wal_hmac_key);
  if (!key) return unexpected(std::move(key).error());

  // Components, in their order of creation.
  txn_manager_ = std::make_shared<TransactionManager>(clock_);
  slots_->active = std::make_shared<MemTable>(config_.memtable_size_bytes);
  dag_ = std::make_shared<CausalDag>();
  stats_ = std::make_shared<EngineStats>();
  embedder_ = std::make_shared<NoOpEmbedder>(NoOpEmbedder::kDefaultDimension);
  embedding_cache_ = std::make_shared<EmbeddingCache>(
      config_.auto_embed ? config_.embedding_cache_capacity : 0,
      std::string(NoOpEmbedder::kModelId));
  vector_index_ = std::make_shared<VectorIndex>();
  policy_evaluator_ = std::make_shared<PolicyEvaluator>();
  // The snapshots start loading, and the manifest is read (and the tables
  // it names start being read) on a thread of its own while this one opens
  // the log: none of them needs the log. Recovery and seeding wait for what
  // they need.
  start_snapshot_loads();
  const fs::path table_dir = data_dir_ / "sstables";
  Result<std::optional<std::string>> text = std::optional<std::string>();
  Result<std::unique_ptr<Manifest>> manifest = std::unique_ptr<Manifest>();
  auto read_manifest = [&] {
    // The manifest is read once, for the check below and for the manifest.
    text = Manifest::read_text(table_dir);
    if (!text) return;
    manifest = Manifest::open(table_dir, *text);
    if (!manifest) return;
    manifest_ = std::move(*manifest);
    start_table_reads();
  };
  {
    std::thread reader;
    try {
      reader = std::thread(read_manifest);
    } catch (const std::system_error&) {
      read_manifest();  // no thread to be had: here, first
    }
    auto wal = WalManager::open(data_dir_ / WalManager::kDirName, std::move(*key), wal_options);
    if (reader.joinable()) reader.join();
    if (!wal) return unexpected(std::move(wal).error());
    wal_ = std::move(*wal);
  }
  // A failure of the manifest counts only once the log is open: the check
  // of a missing manifest reads the log, and the log's own failure comes
  // first.
  HV_TRY(check_table_manifest(table_dir, text, *wal_));
  if (!text) return unexpected(std::move(text).error());
  if (!manifest) return unexpected(std::move(manifest).error());
  purged_links_ = std::make_unique<PurgedLinkLog>(manifest_->dir());
  // Nothing at or below what the tables already hold may be handed out again
  // (a wall clock set back since the last run).
  if (manifest_->flushed_high_water_mark() > HybridTimestamp{}) {
    clock_->observe(manifest_->flushed_high_water_mark());
  }
  memory_accountant_ = std::make_shared<MemoryAccountant>();
  memory_accountant_->register_reporter(10, std::make_shared<MemTablePoolReporter>(slots_));
  memory_accountant_->register_reporter(0, vector_index_);
  memory_accountant_->register_reporter(5, dag_);

  HV_TRY(recover());
  HV_TRY(seed_from_sstables());
  remove_orphan_tables();
  // Reading the tables and snapshots freed far more than it kept, much of it
  // in the reader threads' arenas: give it back to the system.
  ::malloc_trim(0);
  try {
    manifest_writer_ = std::thread([this] { manifest_writer_loop(); });
    flusher_ = std::thread([this] { flusher_loop(); });
    compactor_ = std::thread([this] { compactor_loop(); });
  } catch (const std::system_error&) {
    // No thread to be had: every flush (or its compaction) runs on the
    // thread that rotates (or flushes).
  }
  return {};
}

void StorageEngine::remove_orphan_tables() {
  // Table files that no manifest entry names and whose number the manifest
  // has already given out: level-0 files merged by a compaction that was cut
  // short before it deleted them. Files numbered at or above next_seq may be
  // a flush's file whose manifest write did not happen; a later flush reuses
  // their number.
  const ManifestBody body = manifest_->body();
  std::unordered_set<std::string> live;
  for (const auto& e : body.l0) live.insert(e.filename);
  for (const auto& e : body.l1) live.insert(e.filename);
  std::error_code ec;
  fs::directory_iterator it(manifest_->dir(), ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!is_sst_file_name(name) || live.count(name)) continue;
    const std::string_view digits = std::string_view(name).substr(3, name.size() - 7);
    std::uint64_t seq = 0;
    auto [p, err] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
    if (err != std::errc() || p != digits.data() + digits.size()) continue;
    if (seq >= body.next_seq) continue;
    std::error_code rm;
    fs::remove(entry.path(), rm);
  }
}

void StorageEngine::seal_flushed_log(HybridTimestamp mark) {
  std::lock_guard slot(slots_->active_mu);
  if (slots_->active->entry_count() != 0) return;
  {
    std::shared_lock frozen(slots_->frozen_mu);
    if (!slots_->frozen.empty()) return;
  }
  (void)wal_->seal_segments_at_or_below(mark);
}

// ---------------------------------------------------------------------------
// Components

std::shared_ptr<VectorIndex> StorageEngine::vector_index() const {
  std::shared_lock lock(components_mu_);
  return vector_index_;
}

std::shared_ptr<Embedder> StorageEngine::embedder() const {
  std::shared_lock lock(components_mu_);
  return embedder_;
}

std::shared_ptr<EmbeddingCache> StorageEngine::embedding_cache() const {
  std::shared_lock lock(components_mu_);
  return embedding_cache_;
}

void StorageEngine::install_vector_index(std::shared_ptr<VectorIndex> index) {
  if (!index) return;
  std::unique_lock lock(components_mu_);
  vector_index_ = std::move(index);
}

void StorageEngine::install_embedder(std::shared_ptr<Embedder> embedder) {
  if (!embedder) return;
  std::unique_lock lock(components_mu_);
  const std::string model = embedder->model_id();
  std::shared_ptr<EmbeddingCache> old = embedding_cache_;
  if (old->owner() != model) {
    auto fresh = std::make_shared<EmbeddingCache>(old->capacity(), model);
    const bool adopt = old->owner() == kLoadedCacheOwner &&
                       (!old->dim() || *old->dim() == embedder->dimension());
    if (adopt) {
      for (std::uint64_t key : old->keys()) {  // least recently used first
        if (auto v = old->get_key(key)) fresh->insert_key(key, std::move(*v));
      }
    }
    embedding_cache_ = std::move(fresh);
  }
  embedder_ = std::move(embedder);
}

// ---------------------------------------------------------------------------
// Slots

std::shared_ptr<MemTable> StorageEngine::active_snapshot() const {
  return slots_->active_snapshot();
}

std::vector<std::shared_ptr<MemTable>> StorageEngine::frozen_snapshot() const {
  return slots_->frozen_snapshot();
}

std::uint64_t StorageEngine::total_memory_bytes() const { return slots_->total_bytes(); }

SpinMutex& StorageEngine::tenant_stripe(std::string_view tenant_id) {
  return stripe_of(tenant_id).mu;
}

StorageEngine::TenantStripe& StorageEngine::stripe_of(std::string_view tenant_id) {
  return tenant_stripes_[std::hash<std::string_view>()(tenant_id) % kTenantStripes];
}

// ---------------------------------------------------------------------------
// Counters and queries

std::uint64_t StorageEngine::total_memory_records() const {
  std::uint64_t n = 0;
  {
    std::shared_lock lock(slots_->frozen_mu);
    for (const auto& m : slots_->frozen) n += m->entry_count();
  }
  return n + active_snapshot()->entry_count();
}

std::uint64_t StorageEngine::sstable_count() const {
  return manifest_->l0().size() + manifest_->l1().size();
}

std::uint64_t StorageEngine::sstable_record_count() const {
  std::uint64_t n = 0;
  for (const auto& e : manifest_->l0()) n += e.summary ? e.summary->record_count : 0;
  for (const auto& e : manifest_->l1()) n += e.summary ? e.summary->record_count : 0;
  return n;
}

std::uint64_t StorageEngine::total_records() const {
  return total_memory_records() + sstable_record_count();
}

std::uint64_t StorageEngine::wal_partition_count() const { return wal_->partition_count(); }

bool StorageEngine::has_policy() const { return policy_evaluator_->has_global(); }

std::uint64_t StorageEngine::tenant_policy_count() const {
  return policy_evaluator_->tenant_count();
}

Result<PolicyDecision> StorageEngine::check_policy(const CausalRecord& record,
                                                   const PolicyContext& ctx) const {
  return policy_evaluator_->dry_run(record, ctx);
}

ChainCheckReport StorageEngine::recall_consistency_check(const TenantId& tenant,
                                                         std::optional<std::uint64_t> cap) {
  // Every stored copy of the tenant's records: memtables, then table files.
  StoredRecordSource source = [this, &tenant](
                                  const std::function<void(const CausalRecord&)>& visit) {
    auto visit_table = [&](const MemTable& m) {
      for (const CausalRecord& r : m.records())
        if (r.tenant_id == tenant) visit(r);
    };
    visit_table(*active_snapshot());
    for (const auto& m : frozen_snapshot()) visit_table(*m);
    visit_table_records(&tenant, [&](const CausalRecord& r) {
      if (r.tenant_id == tenant) visit(r);
      return true;
    });
  };
  const std::vector<PurgedLink> purged = purged_links_->links_of(tenant);
  return verify_tenant_chain(tenant, source, cap, purged);
}

std::vector<PurgedLink> StorageEngine::chain_links(const TenantId& tenant) {
  std::unordered_map<EventId, PurgedLink> by_id;
  auto consider = [&](const CausalRecord& r) {
    if (r.tenant_id != tenant) return;
    std::optional<PurgedLink> link = purged_link_of(r);
    if (!link) return;
    auto [it, fresh] = by_id.try_emplace(r.event_id, *link);
    if (!fresh && link->chain_ts < it->second.chain_ts) it->second = std::move(*link);
  };
  for (const CausalRecord& r : active_snapshot()->records()) consider(r);
  for (const auto& m : frozen_snapshot()) {
    for (const CausalRecord& r : m->records()) consider(r);
  }
  visit_table_records(&tenant, [&](const CausalRecord& r) {
    consider(r);
    return true;
  });
  for (PurgedLink& l : purged_links_->links_of(tenant)) by_id.try_emplace(l.event_id, std::move(l));

  std::vector<PurgedLink> out;
  out.reserve(by_id.size());
  for (auto& [id, link] : by_id) out.push_back(std::move(link));
  std::sort(out.begin(), out.end(), [](const PurgedLink& a, const PurgedLink& b) {
    return a.chain_ts != b.chain_ts ? a.chain_ts < b.chain_ts : a.event_id < b.event_id;
  });
  return out;
}

Result<std::vector<PurgedLink>> StorageEngine::adopt_chain_links(
    const std::vector<PurgedLink>& links) {
  std::unordered_map<TenantId, std::unordered_set<EventId>> known;
  std::vector<PurgedLink> added;
  for (const PurgedLink& l : links) {
    auto [it, fresh] = known.try_emplace(l.tenant);
    if (fresh) {
      for (const PurgedLink& k : purged_links_->links_of(l.tenant)) it->second.insert(k.event_id);
    }
    if (!it->second.insert(l.event_id).second || get(l.event_id)) continue;
    purged_links_->note(l);
    added.push_back(l);
  }
  HV_TRY(purged_links_->persist());
  return added;
}

void StorageEngine::index_observed_time(const CausalRecord& record) {
  if (auto t = observed_time_ms(record.payload)) {
    observed_time_index_.insert(record.tenant_id.view(), record.event_id, *t);
  }
}

}  // namespace halvane
