#include "wal/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <system_error>

#include "core/file_io.h"
#include "wal/file_io.h"

namespace halvane {

namespace {

bool is_decimal_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// The partition a segment file name belongs to, or nothing for names that
// are not well-formed segment names of a valid tenant and known scope.
std::optional<PartitionKey> partition_of(std::string_view name) {
  if (!file_io::is_valid_utf8(name)) return std::nullopt;
  const std::size_t ext_dot = name.rfind('.');
  if (ext_dot == std::string_view::npos || ext_dot == 0 || name.substr(ext_dot + 1) != "wal")
    return std::nullopt;
  const std::string_view stem = name.substr(0, ext_dot);
  const std::size_t num_dot = stem.rfind('.');
  if (num_dot == std::string_view::npos) return std::nullopt;
  if (!is_decimal_u64(stem.substr(num_dot + 1))) return std::nullopt;
  const std::string_view base = stem.substr(0, num_dot);
  static constexpr std::array<std::pair<std::string_view, MemoryScope>, 4> kSuffixes{{
      {"_public_template", MemoryScope::PublicTemplate},
      {"_workspace", MemoryScope::Workspace},
      {"_user", MemoryScope::User},
      {"_org", MemoryScope::Org},
  }};
  for (const auto& [suffix, scope] : kSuffixes) {
    if (base.size() >= suffix.size() && base.substr(base.size() - suffix.size()) == suffix) {
      PartitionKey key{std::string(base.substr(0, base.size() - suffix.size())), scope};
      if (!TenantId::validate(key.tenant_id)) return std::nullopt;
      return key;
    }
  }
  return std::nullopt;
}

// An opening failure: a key mismatch is reported as such, anything else as
// the operating system's text behind `prefix`.
OrviError partition_open_error(std::string_view prefix, OrviError e) {
  if (e.is<OrviError::WalCorruption>()) return e;
  return OrviError::internal(std::string(prefix) + wal_io::error_text(e));
}

}  // namespace

WalManager::WalManager(std::filesystem::path dir, std::optional<WalHmacKey> key,
                       const WalOptions& options)
    : dir_(std::move(dir)), key_(std::move(key)), options_(options) {}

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

  std::unique_ptr<WalManager> m(new WalManager(wal_dir, std::move(key), options));
  if (options.background_sync_bytes != 0) {
    try {
      m->syncer_ = std::thread([raw = m.get()] { raw->sync_loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: the partitions start their writeback themselves.
    }
  }
  std::set<PartitionKey> handled;
  HV_TRY_ASSIGN(const std::vector<std::string> names, fs.list(wal_dir));
  std::vector<PartitionKey> found;
  for (const std::string& name : names) {
    auto pk = partition_of(name);
    if (pk && handled.insert(*pk).second) found.push_back(std::move(*pk));
  }
  // Torn tails are cut only once every partition decoded without damage, so
  // that a damaged log is left exactly as found.
  std::vector<std::shared_ptr<WalPartition>> opened;
  for (PartitionKey& pk : found) {
    auto part = WalPartition::open(m->dir_, pk, m->key_, m->options_, /*defer_cut=*/true);
    if (!part) return unexpected(partition_open_error("Failed to reopen WAL: ", std::move(part).error()));
    for (const WalSegmentIssue& issue : (*part)->issues_at_open()) m->issues_.push_back(issue);
    opened.push_back(*part);
    m->attach(**part);
    m->partitions_.insert(pk, std::move(*part));
  }
  for (const auto& part : opened) {
    if (auto cut = part->cut_torn_tail(); !cut) {
      return unexpected(partition_open_error("Failed to reopen WAL: ", std::move(cut).error()));
    }
  }
  return m;
}

WalManager::~WalManager() {
  if (!syncer_.joinable()) return;
  // A partition handed out by partition() may outlive the manager: it stops
  // asking for syncs first.
  for (const auto& p : snapshot()) p->set_sync_request(0, nullptr);
  {
    std::lock_guard<std::mutex> lock(sync_mu_);
    sync_stop_ = true;
  }
  sync_cv_.notify_all();
  syncer_.join();
}

void WalManager::attach(WalPartition& part) {
  part.count_total_in(log_bytes_);
  partition_count_.fetch_add(1);
  if (!syncer_.joinable()) return;
  part.set_sync_request(options_.background_sync_bytes, [this] { wake_syncer(); });
}

void WalManager::wake_syncer() {
  {
    std::lock_guard<std::mutex> lock(sync_mu_);
    sync_wanted_ = true;
  }
  sync_cv_.notify_one();
}

void WalManager::sync_loop() {
  std::unique_lock<std::mutex> lock(sync_mu_);
  for (;;) {
    sync_cv_.wait(lock, [this] { return sync_stop_ || sync_wanted_; });
    if (sync_stop_) return;
    sync_wanted_ = false;
    lock.unlock();
    for (const auto& p : snapshot()) {
      // A failed fsync here stops the log's writes like one of sync().
      if (!p->sync_if_due()) note_failure(*p);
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
  if (auto why = part.failure()) {
    std::lock_guard<std::mutex> lock(fail_mu_);
    if (failed_.load()) return;
    failure_ = std::move(*why);
    failed_.store(true);
  }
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
  // The append that seals a segment sees the active number move past the
  // one it read before.
  const std::uint64_t segment = part.active_segment();
  auto done = append();
  if (!done) note_failure(part);
  if (part.active_segment() != segment) seal_events_.fetch_add(1, std::memory_order_release);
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
  auto opened = WalPartition::open(dir_, key, key_, options_);
  if (!opened) {
    return unexpected(
        partition_open_error("Failed to open WAL partition: ", std::move(opened).error()));
  }
  part = *opened;
  attach(*part);
  partitions_.insert(key, part);
  seal_events_.fetch_add(1, std::memory_order_release);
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

std::uint64_t WalManager::total_bytes() const {
  std::uint64_t sum = 0;
  partitions_.for_each(
      [&](const PartitionKey&, const std::shared_ptr<WalPartition>& p) { sum += p->total_bytes(); });
  return sum;
}

std::uint64_t WalManager::collectable_bytes() const {
  const std::uint64_t events = seal_events_.load(std::memory_order_acquire);
  if (collect_seen_.load(std::memory_order_acquire) == events) {
    return collect_sum_.load(std::memory_order_relaxed);
  }
  std::lock_guard lock(collect_mu_);
  // Read before the walk: an event during the walk leaves the sum stale
  // for the next call to redo.
  const std::uint64_t now = seal_events_.load(std::memory_order_acquire);
  if (collect_seen_.load(std::memory_order_relaxed) == now) {
    return collect_sum_.load(std::memory_order_relaxed);
  }
  std::uint64_t sum = 0;
  partitions_.for_each([&](const PartitionKey&, const std::shared_ptr<WalPartition>& p) {
    sum += p->sealed_bytes();
  });
  collect_sum_.store(sum, std::memory_order_relaxed);
  collect_seen_.store(now, std::memory_order_release);
  return sum;
}

Result<void> WalManager::sync() {
  if (auto failed = failure()) return unexpected(std::move(*failed));
  for (const auto& p : snapshot()) {
    if (auto synced = p->sync(); !synced) {
      note_failure(*p);
      return synced;
    }
  }
  return {};
}

Result<std::size_t> WalManager::gc_segments_before(HybridTimestamp mark) {
  std::size_t deleted = 0;
  Result<std::size_t> out = [&]() -> Result<std::size_t> {
    for (const auto& p : snapshot()) {
      HV_TRY_ASSIGN(std::size_t n, p->gc_segments_before(mark));
      deleted += n;
    }
    return deleted;
  }();
  seal_events_.fetch_add(1, std::memory_order_release);
  return out;
}

Result<std::size_t> WalManager::seal_segments_at_or_below(HybridTimestamp mark,
                                                          std::uint64_t min_bytes) {
  std::size_t sealed = 0;
  Result<void> failed;
  for (const auto& p : snapshot()) {
    auto s = p->seal_if_at_or_below(mark, min_bytes);
    if (!s) {
      note_failure(*p);
      failed = unexpected(std::move(s.error()));
      break;
    }
    if (*s) ++sealed;
  }
  // What collection can free changed with every seal.
  if (sealed != 0) seal_events_.fetch_add(1, std::memory_order_release);
  if (!failed) return unexpected(std::move(failed.error()));
  return sealed;
}

Result<std::vector<WalEntry>> WalManager::replay_all() const {
  std::vector<WalEntry> all;
  for (const auto& p : snapshot()) {
    HV_TRY_ASSIGN(std::vector<WalEntry> entries, p->read_all());
    all.insert(all.end(), std::make_move_iterator(entries.begin()),
               std::make_move_iterator(entries.end()));
  }
  std::stable_sort(all.begin(), all.end(), [](const WalEntry& a, const WalEntry& b) {
    return a.timestamp < b.timestamp;
  });
  return all;
}

}  // namespace halvane
