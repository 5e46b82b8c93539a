#include "wal/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/file_io.h"
#include "core/side_by_side.h"
#include "wal/file_io.h"

namespace halvane {

namespace {

// An opening failure: a key mismatch is reported as such, anything else as
// the operating system's text behind `prefix`.
OrviError partition_open_error(std::string_view prefix, OrviError e) {
  if (e.is<OrviError::WalCorruption>()) return e;
  return OrviError::internal(std::string(prefix) + wal_io::error_text(e));
}

// A pass with this many partitions per thread, or more, uses more threads,
// up to kPassThreads in all.
constexpr std::size_t kPartitionsPerThread = 16;
constexpr std::size_t kPassThreads = 8;
// A sync pass waits on the device rather than on the CPU: the more
// fdatasyncs in flight, the more of them the device and the file system's
// journal serve together (a sync after writes to 20,000 tenants took about
// a third of the time with 32 threads that it took with 8). Each thread
// holds one descriptor at a time: beyond kPassThreads, the pass takes no
// more threads than half of the log's bound on open files.
constexpr std::size_t kSyncThreads = 32;

// Runs `work` (which takes its items from a shared counter) on this thread
// and, for `items` many enough, on up to `most` helper threads beside it.
template <class Work>
void run_spread(std::size_t items, const Work& work, std::size_t most = kPassThreads) {
  run_on_threads(std::min(items / kPartitionsPerThread, most), work);
}

// What the one listing of the log directory found for one partition key.
struct Found {
  std::vector<std::uint64_t> numbers;  // canonical segment numbers
  std::vector<std::string> legacy;     // other names with the key's prefix
  bool numbered = false;               // a name makes the opening open it
};

}  // namespace

WalManager::WalManager(std::shared_ptr<WalShared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<WalManager>> WalManager::open(const std::filesystem::path& wal_dir,
                                                     std::optional<WalHmacKey> key,
                                                     const WalOptions& options) {
  FileSystem& fs = file_system();
  HV_TRY_ASSIGN(const bool existed, fs.exists(wal_dir));
  HV_TRY(fs.create_dirs(wal_dir));
  if (::chmod(wal_dir.c_str(), 0700) != 0) return unexpected(OrviError::io_errno(errno));
  if (!existed) {
    // The directory entry of a new log must survive a crash with its data.
    std::filesystem::path parent = wal_dir.parent_path();
    HV_TRY(wal_io::fsync_dir(parent));
  }

  auto shared = std::make_shared<WalShared>(wal_dir, std::move(key), options);
  std::unique_ptr<WalManager> m(new WalManager(shared));
  if (options.background_sync_bytes != 0) {
    try {
      m->syncer_ = std::thread([raw = m.get()] { raw->sync_loop(); });
      shared->syncing = true;
      std::lock_guard<std::mutex> lock(shared->lists_mu);
      shared->wake_syncer = [raw = m.get()] {
        {
          std::lock_guard<std::mutex> l(raw->sync_mu_);
          raw->sync_wanted_ = true;
        }
        raw->sync_cv_.notify_one();
      };
    } catch (const std::system_error&) {
      // No thread to be had: the partitions start their writeback themselves.
    }
  }
  // The one listing: every name parsed into its partition's segment
  // numbers and legacy files.
  HV_TRY_ASSIGN(const std::vector<std::string> names, fs.list(wal_dir));
  std::map<PartitionKey, Found> found;
  for (const std::string& name : names) {
    auto parsed = parse_segment_name(name);
    if (!parsed) continue;
    Found& f = found[parsed->key];
    f.numbered = f.numbered || parsed->numbered;
    if (parsed->number) {
      f.numbers.push_back(*parsed->number);
    } else {
      f.legacy.push_back(name);
    }
  }
  // Torn tails are cut only once every partition decoded without damage, so
  // that a damaged log is left exactly as found. The partitions are read
  // side by side (each reads its own segments), then entered in key order.
  std::vector<std::pair<PartitionKey, Found>> keys;
  keys.reserve(found.size());
  for (auto& [pk, f] : found) {
    if (!f.numbered) {
      m->legacy_.emplace(pk, std::move(f.legacy));
      continue;
    }
    keys.emplace_back(pk, std::move(f));
  }
  found.clear();
  std::vector<std::optional<Result<std::shared_ptr<WalPartition>>>> parts(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto& [pk, f] = keys[i];
    parts[i] = WalPartition::make(shared, pk, f.numbers.size() + f.legacy.size());
    if (!*parts[i]) break;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  auto work = [&] {
    for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < keys.size();) {
      if (!parts[i] || !*parts[i]) {
        stop.store(true);
        break;
      }
      auto& [pk, f] = keys[i];
      rename_legacy_segments(wal_dir, pk, f.numbers, std::move(f.legacy));
      if (auto loaded = WalPartition::load(**parts[i], std::move(f.numbers), /*defer_cut=*/true); !loaded) {
        parts[i] = unexpected(std::move(loaded).error());
        stop.store(true);
      }
    }
  };
  run_spread(keys.size(), work);
  std::vector<std::shared_ptr<WalPartition>> opened;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!parts[i]) continue;  // not reached after another one failed
    auto& part = *parts[i];
    if (!part) return unexpected(partition_open_error("Failed to reopen WAL: ", std::move(part).error()));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto& part = *parts[i];
    for (const WalSegmentIssue& issue : (*part)->issues_at_open()) m->issues_.push_back(issue);
    if (!(*part)->issues_at_open().empty()) opened.push_back(*part);
    m->partition_count_.fetch_add(1);
    m->partitions_.insert(keys[i].first, std::move(*part));
  }
  for (const auto& part : opened) {
    if (auto cut = part->cut_torn_tail(); !cut) {
      return unexpected(partition_open_error("Failed to reopen WAL: ", std::move(cut).error()));
    }
  }
  return m;
}

WalManager::~WalManager() {
  // Segments still waiting for removal stay on disk: the next opening
  // collects them.
  shared_->remover.stop();
  {
    // A partition handed out by partition() may outlive the manager: it
    // stops asking for syncs first.
    std::lock_guard<std::mutex> lock(shared_->lists_mu);
    shared_->wake_syncer = nullptr;
  }
  if (syncer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(sync_mu_);
      sync_stop_ = true;
    }
    sync_cv_.notify_all();
    syncer_.join();
  }
}

void WalManager::sync_loop() {
  std::unique_lock<std::mutex> lock(sync_mu_);
  for (;;) {
    sync_cv_.wait(lock, [this] { return sync_stop_ || sync_wanted_; });
    if (sync_stop_) return;
    sync_wanted_ = false;
    lock.unlock();
    // Only the partitions that asked: sync_if_due takes each one's request.
    for (const auto& weak : shared_->take(WalShared::List::Due)) {
      const std::shared_ptr<WalPartition> p = weak.lock();
      // A failed fsync here stops the log's writes like one of sync().
      if (p != nullptr && !p->sync_if_due()) note_failure(*p);
    }
    lock.lock();
  }
}

std::shared_ptr<WalPartition> WalManager::partition(const PartitionKey& key) const {
  return partitions_.get(key).value_or(nullptr);
}

std::optional<OrviError> WalManager::failure() const {
  if (!failed_.load()) return std::nullopt;
  std::lock_guard<std::mutex> lock(fail_mu_);
  return OrviError::internal(failure_);
}

void WalManager::note_failure(const WalPartition& part) {
  if (failed_.load()) return;
  if (auto why = part.failure()) note_failure(std::move(*why));
}

void WalManager::note_failure(std::string why) {
  std::lock_guard<std::mutex> lock(fail_mu_);
  if (failed_.load()) return;
  failure_ = std::move(why);
  failed_.store(true);
}

Result<std::uint64_t> WalManager::append(WalEntry&& entry) {
  return append_group(std::span<WalEntry>(&entry, 1));
}

Result<std::uint64_t> WalManager::append_group(std::span<WalEntry> entries) {
  if (entries.empty()) {
    return unexpected(OrviError::input_validation("an empty group of log entries"));
  }
  const WalEntry& lead = entries.front();
  for (const WalEntry& e : entries.subspan(1)) {
    if (e.tenant_id != lead.tenant_id || e.scope != lead.scope) {
      return unexpected(
          OrviError::input_validation("a group of log entries spans several partitions"));
    }
  }
  HV_TRY_ASSIGN(std::shared_ptr<WalPartition> part, writable_partition(lead.tenant_id, lead.scope));
  return after_append(*part, [&] { return part->append_group(entries); });
}

Result<void> WalManager::append_frames(WalPartition& part, std::string_view frames,
                                       HybridTimestamp newest) {
  if (auto failed = failure()) return unexpected(std::move(*failed));
  return after_append(part, [&] { return part.append_frames(frames, newest); });
}

template <class Append>
auto WalManager::after_append(WalPartition& part, Append&& append) -> decltype(append()) {
  // A drain's removals wait for the next write.
  shared_->remover.resume();
  auto done = append();
  if (!done) note_failure(part);
  return done;
}

Result<std::shared_ptr<WalPartition>> WalManager::writable_partition(const TenantId& tenant,
                                                                     MemoryScope scope) {
  if (auto failed = failure()) return unexpected(std::move(*failed));
  PartitionKey key{tenant.value, scope};
  HV_TRY(key.validate());
  std::shared_ptr<WalPartition> part = partitions_.get(key).value_or(nullptr);
  if (part) return part;
  std::lock_guard<std::mutex> lock(create_mu_);
  part = partitions_.get(key).value_or(nullptr);
  if (part) return part;
  // No listing: the opening's one found every name; a key with only legacy
  // files has them renamed now.
  std::vector<std::uint64_t> numbers;
  if (auto it = legacy_.find(key); it != legacy_.end()) {
    rename_legacy_segments(shared_->dir, key, numbers, std::move(it->second));
    legacy_.erase(it);
    if (!numbers.empty()) shared_->dir_changed();
  }
  auto opened = WalPartition::open(shared_, key, std::move(numbers));
  if (!opened) {
    return unexpected(
        partition_open_error("Failed to open WAL partition: ", std::move(opened).error()));
  }
  part = *opened;
  partition_count_.fetch_add(1);
  partitions_.insert(key, part);
  return part;
}

std::vector<std::shared_ptr<WalPartition>> WalManager::snapshot() const {
  std::vector<std::shared_ptr<WalPartition>> out;
  partitions_.for_each(
      [&](const PartitionKey&, const std::shared_ptr<WalPartition>& p) { out.push_back(p); });
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a->key() < b->key(); });
  return out;
}

std::vector<std::shared_ptr<WalPartition>> WalManager::take(WalShared::List list) {
  std::vector<std::shared_ptr<WalPartition>> out;
  for (const auto& weak : shared_->take(list)) {
    if (auto p = weak.lock()) {
      p->left_list(list);
      out.push_back(std::move(p));
    }
  }
  // The same order as a walk of every partition would take.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a->key() < b->key(); });
  return out;
}

std::uint64_t WalManager::total_bytes() const {
  std::uint64_t sum = 0;
  partitions_.for_each(
      [&](const PartitionKey&, const std::shared_ptr<WalPartition>& p) { sum += p->total_bytes(); });
  return sum;
}

Result<void> WalManager::sync() {
  if (auto failed = failure()) return unexpected(std::move(*failed));
  std::vector<std::shared_ptr<WalPartition>> dirty = take(WalShared::List::Dirty);
  // Each fdatasync waits for the device; many of them (a sync after writes
  // to many tenants) go out from several threads at once, so that the device
  // serves them together (kSyncThreads).
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex first_mu;
  std::optional<OrviError> first;  // guarded by first_mu
  auto work = [&] {
    for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < dirty.size();) {
      auto synced = dirty[i]->sync();
      dirty[i]->relist(WalShared::List::Dirty);
      if (synced) continue;
      note_failure(*dirty[i]);
      stop.store(true);
      std::lock_guard<std::mutex> lock(first_mu);
      if (!first) first = std::move(synced).error();
    }
  };
  run_spread(dirty.size(), work,
             std::max(kPassThreads, std::min(kSyncThreads, shared_->budget.capacity() / 2)));
  if (first) {
    // The ones not visited keep their unsynced appends listed.
    for (std::size_t j = std::min(next.load(), dirty.size()); j < dirty.size(); ++j) {
      dirty[j]->relist(WalShared::List::Dirty);
    }
    return unexpected(std::move(*first));
  }
  // New segment names (a partition created or rotated) are durable too.
  if (auto s = shared_->sync_dir(); !s) {
    const std::string why = "WAL directory fsync failed (" + wal_io::error_text(s.error()) +
                            "); reopen the database to recover what reached the disk";
    note_failure(why);
    return unexpected(OrviError::internal(wal_io::error_text(s.error())));
  }
  return {};
}

Result<std::size_t> WalManager::gc_segments_before(HybridTimestamp mark, bool hold_removals) {
  std::vector<std::shared_ptr<WalPartition>> sealed = take(WalShared::List::Sealed);
  // The segments of the first partitions are removed here; those of the
  // rest go to the background remover, so that a pass over very many
  // partitions (a drain after writes to many tenants) returns at once.
  constexpr std::size_t kRemovedInline = 64;
  // Freeing a deleted segment's blocks can wait for the device (a file
  // system that discards what it frees): many partitions' segments are
  // deleted from a few threads at once.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> deleted{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<int> held;  // guarded by mu
  std::vector<std::string> handed;  // guarded by mu
  std::optional<OrviError> first;          // guarded by mu
  auto work = [&] {
    std::vector<int> mine;
    std::vector<std::string> to_remover;
    for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < sealed.size();) {
      auto n = sealed[i]->gc_segments_before(mark, &mine, i < kRemovedInline ? nullptr : &to_remover);
      sealed[i]->relist(WalShared::List::Sealed);
      if (n) {
        deleted.fetch_add(*n);
        continue;
      }
      stop.store(true);
      std::lock_guard<std::mutex> lock(mu);
      if (!first) first = std::move(n).error();
    }
    std::lock_guard<std::mutex> lock(mu);
    held.insert(held.end(), mine.begin(), mine.end());
    handed.insert(handed.end(), std::make_move_iterator(to_remover.begin()),
                  std::make_move_iterator(to_remover.end()));
  };
  // Handing over costs no file operation: the inline part alone is spread.
  run_spread(std::min(sealed.size(), kRemovedInline), work);
  for (std::size_t j = std::min(next.load(), sealed.size()); j < sealed.size(); ++j) {
    sealed[j]->relist(WalShared::List::Sealed);
  }
  release_collected(held);
  shared_->remover.hand(std::move(handed), hold_removals);
  if (first) return unexpected(std::move(*first));
  return deleted.load();
}

std::size_t WalManager::seal_found_at_or_below(HybridTimestamp mark) {
  std::vector<std::shared_ptr<WalPartition>> parts = take(WalShared::List::Holding);
  std::size_t sealed = 0;
  for (const auto& p : parts) {
    auto s = p->seal_found_at_or_below(mark);
    p->relist(WalShared::List::Holding);
    if (s && *s) ++sealed;
  }
  return sealed;
}

std::size_t WalManager::pending_removals() const { return shared_->remover.pending(); }

void WalManager::wait_for_removals() { shared_->remover.wait_idle(); }

Result<std::size_t> WalManager::seal_segments_at_or_below(HybridTimestamp mark,
                                                          std::uint64_t min_bytes) {
  // A partition below half a segment is not on the list of filling ones.
  const WalShared::List list = min_bytes != 0 && min_bytes >= shared_->options.rotation_bytes / 2
                                   ? WalShared::List::Filling
                                   : WalShared::List::Holding;
  std::vector<std::shared_ptr<WalPartition>> parts = take(list);
  std::size_t sealed = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto s = parts[i]->seal_if_at_or_below(mark, min_bytes);
    parts[i]->relist(list);
    if (!s) {
      note_failure(*parts[i]);
      for (std::size_t j = i + 1; j < parts.size(); ++j) parts[j]->relist(list);
      return unexpected(std::move(s.error()));
    }
    if (*s) ++sealed;
  }
  return sealed;
}

Result<std::vector<WalEntry>> WalManager::replay_all(std::optional<HybridTimestamp> above) const {
  std::vector<WalEntry> all;
  for (const auto& p : snapshot()) {
    HV_TRY_ASSIGN(std::vector<WalEntry> entries, p->read_all());
    for (WalEntry& e : entries) {
      if (!above || e.timestamp > *above) all.push_back(std::move(e));
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const WalEntry& a, const WalEntry& b) {
    return a.timestamp < b.timestamp;
  });
  return all;
}

}  // namespace halvane
