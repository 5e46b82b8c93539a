#include "wal/partition.h"

#include <fcntl.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/late_release.h"
#include "core/text_util.h"
#include "wal/file_io.h"

namespace halvane {

namespace {

constexpr std::string_view kSuffix = ".wal";

// A decimal u64: digits only after one optional leading '+', not empty.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_decimal_u64(s);
}

std::string number_text(std::uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06llu", static_cast<unsigned long long>(n));
  return buf;
}

OrviError internal_os(const OrviError& e) { return OrviError::internal(wal_io::error_text(e)); }

}  // namespace

// ---------------------------------------------------------------------------
// PartitionKey
// ---------------------------------------------------------------------------

Result<void> PartitionKey::validate() const {
  if (auto ok = TenantId::validate(tenant_id); !ok) {
    return unexpected(OrviError::invalid_tenant_id(ok.error()));
  }
  if (!enum_from_code<MemoryScope>(static_cast<std::uint8_t>(scope))) {
    return unexpected(OrviError::input_validation(
        "unknown memory scope code " + std::to_string(static_cast<unsigned>(scope))));
  }
  return {};
}

std::string PartitionKey::file_stem() const {
  std::string s = tenant_id;
  s += '_';
  s += text_name(scope);
  return s;
}

// ---------------------------------------------------------------------------
// Segment files
// ---------------------------------------------------------------------------


struct WalPartition::SegmentFile {
  SegmentFile(std::unique_ptr<File> f, std::shared_ptr<WalShared> s)
      : file(std::move(f)), shared(std::move(s)) {}
  // Closing the descriptor gives its slot back.
  ~SegmentFile() {
    file.reset();
    shared->budget.release();
  }
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;
  std::unique_ptr<File> file;
  const std::shared_ptr<WalShared> shared;
  // Offset below which the segment's cached pages were dropped after a sync;
  // the drop is made under the mutex, so a sync that finds its range dropped
  // returns only once that drop is done.
  std::mutex drop_mu;
  std::uint64_t dropped_to = 0;  // guarded by drop_mu
};

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

std::optional<SegmentName> parse_segment_name(std::string_view name) {
  if (name.size() < kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  // Tenant ids and scope names hold no dot: the prefix ends at the first.
  const std::size_t dot = name.find('.');
  if (dot == 0) return std::nullopt;
  const std::string_view stem = name.substr(0, dot);
  static constexpr std::array<std::pair<std::string_view, MemoryScope>, 4> kScopes{{
      {"_public_template", MemoryScope::PublicTemplate},
      {"_workspace", MemoryScope::Workspace},
      {"_user", MemoryScope::User},
      {"_org", MemoryScope::Org},
  }};
  SegmentName out;
  bool scoped = false;
  for (const auto& [suffix, scope] : kScopes) {
    if (stem.size() >= suffix.size() && stem.substr(stem.size() - suffix.size()) == suffix) {
      out.key = PartitionKey{std::string(stem.substr(0, stem.size() - suffix.size())), scope};
      scoped = true;
      break;
    }
  }
  if (!scoped || !TenantId::validate(out.key.tenant_id)) return std::nullopt;
  const std::size_t prefix = dot + 1;
  if (name.size() > prefix + kSuffix.size()) {
    const std::string_view middle = name.substr(prefix, name.size() - prefix - kSuffix.size());
    if (auto n = parse_number(middle)) {
      out.numbered = true;
      // Only the canonical spelling counts as a segment: a segment is always
      // opened by the name built from its number.
      if (number_text(*n) == middle) out.number = *n;
    }
  }
  return out;
}

void rename_legacy_segments(const std::filesystem::path& dir, const PartitionKey& key,
                            std::vector<std::uint64_t>& numbers, std::vector<std::string> legacy) {
  if (!legacy.empty()) {
    FileSystem& fs = file_system();
    std::sort(legacy.begin(), legacy.end());
    std::uint64_t next_free =
        numbers.empty() ? 0 : *std::max_element(numbers.begin(), numbers.end()) + 1;
    for (const std::string& name : legacy) {
      const std::filesystem::path target = dir / WalPartition::segment_file_name(key, next_free);
      auto taken = fs.exists(target);
      if (!taken || *taken) continue;
      if (!fs.rename(dir / name, target)) continue;
      numbers.push_back(next_free);
      ++next_free;
    }
  }
  std::stable_sort(numbers.begin(), numbers.end());
}

std::string WalPartition::segment_file_name(const PartitionKey& key, std::uint64_t number) {
  return key.file_stem() + "." + number_text(number) + std::string(kSuffix);
}

std::filesystem::path WalPartition::segment_path(std::uint64_t number) const {
  return shared_->dir / segment_file_name(key_, number);
}

Result<std::vector<std::uint64_t>> WalPartition::list_segments(const std::filesystem::path& dir,
                                                               const PartitionKey& key,
                                                               bool rename_legacy) {
  HV_TRY(key.validate());
  std::vector<std::uint64_t> numbers;
  FileSystem& fs = file_system();
  HV_TRY_ASSIGN(const bool dir_exists, fs.exists(dir));
  if (!dir_exists) return numbers;
  std::vector<std::string> legacy;
  HV_TRY_ASSIGN(const std::vector<std::string> names, fs.list(dir));
  for (const std::string& name : names) {
    auto parsed = parse_segment_name(name);
    if (!parsed || parsed->key != key) continue;
    if (parsed->number) {
      numbers.push_back(*parsed->number);
    } else {
      legacy.push_back(name);
    }
  }
  if (!rename_legacy) legacy.clear();
  rename_legacy_segments(dir, key, numbers, std::move(legacy));
  return numbers;
}

// ---------------------------------------------------------------------------
// Shared state
// ---------------------------------------------------------------------------

WalShared::WalShared(std::filesystem::path d, std::optional<WalHmacKey> k, const WalOptions& o)
    : dir(std::move(d)), hmac(std::move(k)), options(o), budget(o.max_open_files), remover(dir) {}

Result<void> WalShared::sync_dir() {
  const std::uint64_t changes = dir_changes.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> lock(dir_mu);
  if (dir_synced >= changes) return {};
  // Every change counted up to here is covered by this fsync.
  const std::uint64_t covered = dir_changes.load(std::memory_order_acquire);
  HV_TRY(fsync_dir());
  dir_synced = covered;
  return {};
}

Result<void> WalShared::fsync_dir() {
  // The directory's descriptor counts against the bound like any other.
  (void)budget.acquire(nullptr, true);
  auto synced = wal_io::fsync_dir(dir);
  budget.release();
  return synced;
}

void WalShared::add(List list, std::weak_ptr<WalPartition> p) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(lists_mu);
    lists[static_cast<std::size_t>(list)].push_back(std::move(p));
    if (list == List::Due) wake = wake_syncer;
  }
  if (wake) wake();
}

std::vector<std::weak_ptr<WalPartition>> WalShared::take(List list) {
  std::vector<std::weak_ptr<WalPartition>> out;
  std::lock_guard<std::mutex> lock(lists_mu);
  out.swap(lists[static_cast<std::size_t>(list)]);
  return out;
}

std::size_t WalShared::listed(List list) const {
  std::lock_guard<std::mutex> lock(lists_mu);
  return lists[static_cast<std::size_t>(list)].size();
}

void WalPartition::list_in(WalShared::List list, std::atomic<bool>& flag) {
  if (!flag.exchange(true)) shared_->add(list, weak_from_this());
}

std::atomic<bool>& WalPartition::list_flag(WalShared::List list) {
  switch (list) {
    case WalShared::List::Dirty: return in_dirty_;
    case WalShared::List::Due: return sync_due_;
    case WalShared::List::Holding: return in_holding_;
    case WalShared::List::Filling: return in_filling_;
    case WalShared::List::Sealed: break;
  }
  return in_sealed_;
}

void WalPartition::left_list(WalShared::List list) { list_flag(list).store(false); }

void WalPartition::relist(WalShared::List list) {
  bool work = false;
  {
    std::lock_guard<std::mutex> lock(writer_mu_);
    if (failed_.load()) return;
    switch (list) {
      case WalShared::List::Dirty: work = synced_size_ < active_size_; break;
      case WalShared::List::Due: work = false; break;
      case WalShared::List::Holding: work = active_max_ts_.has_value(); break;
      case WalShared::List::Filling:
        work = active_max_ts_.has_value() && active_size_ >= shared_->options.rotation_bytes / 2;
        break;
      case WalShared::List::Sealed: {
        std::lock_guard<std::mutex> meta(meta_mu_);
        work = !sealed_.empty();
        break;
      }
    }
  }
  if (work) list_in(list, list_flag(list));
}

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

WalPartition::WalPartition(std::shared_ptr<WalShared> shared, PartitionKey key)
    : shared_(std::move(shared)), key_(std::move(key)) {}

WalPartition::~WalPartition() {
  // Off the budget's list before the files go (their closing takes its lock).
  shared_->budget.forget(this);
  if (active_max_ts_) shared_->holding.fetch_sub(1, std::memory_order_relaxed);
}

Result<std::shared_ptr<WalPartition>> WalPartition::open(const std::filesystem::path& dir,
                                                         PartitionKey key,
                                                         std::optional<WalHmacKey> hmac,
                                                         const WalOptions& options,
                                                         bool defer_cut) {
  HV_TRY(key.validate());
  HV_TRY_ASSIGN(std::vector<std::uint64_t> numbers, list_segments(dir, key, true));
  auto shared = std::make_shared<WalShared>(dir, std::move(hmac), options);
  return open(std::move(shared), std::move(key), std::move(numbers), defer_cut);
}

Result<std::shared_ptr<WalPartition>> WalPartition::open(std::shared_ptr<WalShared> shared,
                                                         PartitionKey key,
                                                         std::vector<std::uint64_t> numbers,
                                                         bool defer_cut) {
  HV_TRY_ASSIGN(std::shared_ptr<WalPartition> p, make(std::move(shared), std::move(key), numbers.size()));
  HV_TRY(load(p, std::move(numbers), defer_cut));
  return p;
}

Result<std::shared_ptr<WalPartition>> WalPartition::make(std::shared_ptr<WalShared> shared,
                                                         PartitionKey key,
                                                         std::size_t segments) {
  HV_TRY(key.validate());
  BlockAllocator<WalPartition> in_pool(shared->partition_pool);
  std::shared_ptr<WalPartition> p =
      std::allocate_shared<WalPartition>(in_pool, std::move(shared), std::move(key));
  p->sealed_.reserve(segments);
  return p;
}

Result<void> WalPartition::load(const std::shared_ptr<WalPartition>& p,
                                std::vector<std::uint64_t> numbers, bool defer_cut) {
  const WalHmacKey* mac = p->hmac_key();

  std::uint64_t next_sequence = 0;
  std::uint64_t total = 0;
  std::vector<WalEntry> decoded;
  SegmentContents last;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::uint64_t n = numbers[i];
    const std::filesystem::path path = p->segment_path(n);
    // One open and read per segment (an empty one reads as nothing).
    HV_TRY_ASSIGN(SegmentContents seg, read_segment_file(path, mac));
    // Damage stops the opening before anything is cut or moved on from.
    HV_TRY(check_segment(path, seg, i + 1 == numbers.size()));
    // The largest sequence seen, not the last one in file order: concurrent
    // appends may land out of sequence order.
    if (auto s = seg.max_sequence()) next_sequence = std::max(next_sequence, *s + 1);
    if (seg.state != SegmentState::Intact) {
      p->issues_.push_back(
          WalSegmentIssue{p->key_, n, seg.state, seg.valid_bytes, seg.file_bytes, false});
    }
    total += seg.file_bytes;
    const std::optional<HybridTimestamp> newest = seg.max_timestamp();
    for (WalEntry& e : seg.entries) decoded.push_back(std::move(e));
    if (i + 1 < numbers.size()) {
      p->sealed_.push_back(Sealed{n, seg.file_bytes, newest});
    } else {
      p->active_max_ts_ = newest;
      last = std::move(seg);
    }
  }

  std::uint64_t active = 0;
  std::uint64_t active_size = 0;
  if (numbers.empty()) {
    // A new partition: its first segment, kept open for the append that
    // follows.
    if (!p->shared_->budget.acquire(p.get(), true)) {
      return unexpected(OrviError::internal("no file slot"));
    }
    bool created = false;
    auto fd = wal_io::open_segment_for_append(p->segment_path(0), created);
    if (!fd) {
      p->shared_->budget.release();
      return unexpected(std::move(fd).error());
    }
    p->active_ = std::make_shared<SegmentFile>(std::move(*fd), p->shared_);
    p->shared_->budget.touch(p.get());
    if (created) p->shared_->dir_changed();
  } else {
    active = numbers.back();
    active_size = last.file_bytes;
    p->found_untouched_ = true;
    if (last.state == SegmentState::TornTail) {
      p->issues_.back().repaired = true;
      p->pending_cut_ = last.valid_bytes;
    }
  }

  p->active_size_ = active_size;
  p->writeback_from_ = active_size;
  // What was found in the active segment may still be only in the page
  // cache (a process killed before its sync): the next sync covers it.
  p->synced_size_ = 0;
  p->active_segment_.store(active);
  p->next_sequence_.store(next_sequence);
  p->segment_bytes_.store(active_size);
  p->total_bytes_.store(total);
  p->sealed_bytes_.store(total - active_size);
  WalShared& sh = *p->shared_;
  sh.log_bytes.fetch_add(total, std::memory_order_relaxed);
  sh.sealed_bytes.fetch_add(total - active_size, std::memory_order_relaxed);
  if (p->active_max_ts_) {
    sh.holding.fetch_add(1, std::memory_order_relaxed);
    p->list_in(WalShared::List::Holding, p->in_holding_);
    if (active_size >= sh.options.rotation_bytes / 2) {
      p->list_in(WalShared::List::Filling, p->in_filling_);
    }
  }
  if (!p->sealed_.empty()) p->list_in(WalShared::List::Sealed, p->in_sealed_);
  if (active_size != 0) p->list_in(WalShared::List::Dirty, p->in_dirty_);

  std::stable_sort(decoded.begin(), decoded.end(),
                   [](const WalEntry& a, const WalEntry& b) { return a.sequence < b.sequence; });
  p->open_cache_ = std::move(decoded);
  p->has_open_cache_.store(true);
  if (!defer_cut) HV_TRY(p->cut_torn_tail());
  return {};
}

Result<void> WalPartition::cut_torn_tail() {
  std::lock_guard<std::mutex> lock(writer_mu_);
  if (!pending_cut_) return {};
  HV_TRY_ASSIGN(std::shared_ptr<SegmentFile> file, active_file_locked());
  // Cut the unfinished write off so frames appended from now on are read.
  HV_TRY(file->file->truncate(*pending_cut_));
  HV_TRY(file->file->sync());
  const std::uint64_t cut = active_size_ - *pending_cut_;
  active_size_ = *pending_cut_;
  writeback_from_ = active_size_;
  synced_size_ = active_size_;
  segment_bytes_.store(active_size_);
  subtract_total(cut);
  pending_cut_.reset();
  return {};
}

void WalPartition::drop_open_cache() {
  if (!has_open_cache_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(meta_mu_);
  open_cache_.reset();
  has_open_cache_.store(false);
}

// ---------------------------------------------------------------------------
// Open files
// ---------------------------------------------------------------------------

Result<std::shared_ptr<WalPartition::SegmentFile>> WalPartition::active_file_locked() {
  // A seal left the next segment to this first use of it.
  if (!active_made_.load()) HV_TRY(make_active_locked());
  std::shared_ptr<SegmentFile> f;
  {
    std::lock_guard<std::mutex> lock(file_mu_);
    f = active_;
  }
  if (f != nullptr) {
    shared_->budget.touch(this);
    return f;
  }
  (void)shared_->budget.acquire(this, true);
  // The segment exists (it was found or created): reopened as it is.
  auto fd = file_system().open(segment_path(active_segment_.load()),
                               OpenOptions{OpenMode::Append, 0600, /*force_mode=*/false});
  if (!fd) {
    shared_->budget.release();
    return unexpected(internal_os(fd.error()));
  }
  f = std::make_shared<SegmentFile>(std::move(*fd), shared_);
  {
    std::lock_guard<std::mutex> lock(file_mu_);
    active_ = f;
  }
  shared_->budget.touch(this);
  return f;
}

std::vector<std::shared_ptr<WalPartition::SegmentFile>> WalPartition::take_idle_files(
    std::size_t& left) {
  std::vector<std::shared_ptr<SegmentFile>> out;
  std::lock_guard<std::mutex> lock(file_mu_);
  // A file someone holds a copy of is in use: it stays.
  for (std::shared_ptr<SegmentFile>* f : {&active_, &next_}) {
    if (*f != nullptr && f->use_count() == 1) out.push_back(std::move(*f));
  }
  left = (active_ != nullptr ? 1 : 0) + (next_ != nullptr ? 1 : 0);
  return out;
}

std::size_t WalPartition::open_files() const {
  std::lock_guard<std::mutex> lock(file_mu_);
  return (active_ != nullptr ? 1 : 0) + (next_ != nullptr ? 1 : 0);
}

std::vector<std::uint64_t> WalPartition::segments() const {
  std::vector<std::uint64_t> out;
  {
    std::lock_guard<std::mutex> lock(meta_mu_);
    for (const Sealed& s : sealed_) out.push_back(s.number);
  }
  if (active_made_.load()) out.push_back(active_segment_.load());
  return out;
}

// ---------------------------------------------------------------------------
// Appending, rotation, sync
// ---------------------------------------------------------------------------

namespace {
constexpr std::uint64_t kWritebackChunk = 8ull * 1024 * 1024;
constexpr std::size_t kKeptFrameCapacity = 256 * 1024;
}  // namespace

Result<std::uint64_t> WalPartition::append(WalEntry&& entry) {
  return append_group(std::span<WalEntry>(&entry, 1));
}

Result<std::uint64_t> WalPartition::append_group(std::span<WalEntry> entries) {
  if (entries.empty()) return next_sequence_.load();
  const std::uint64_t first = reserve_sequences(entries.size());
  // Each thread frames into its own buffer, kept between appends (unless a
  // rare large group made it big) so that a frame costs no allocation.
  thread_local std::string frames;
  if (frames.capacity() > kKeptFrameCapacity) std::string().swap(frames);
  frames.clear();
  HybridTimestamp newest = entries.front().timestamp;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].sequence = first + i;
    HV_TRY(append_frame(entries[i], hmac_key(), frames));
    newest = std::max(newest, entries[i].timestamp);
  }
  HV_TRY(append_frames(frames, newest));
  return first;
}

std::uint64_t WalPartition::reserve_sequences(std::size_t n) { return next_sequence_.fetch_add(n); }

Result<void> WalPartition::frame(const WalEntry& entry, std::string& out) const {
  return append_frame(entry, hmac_key(), out);
}

Result<void> WalPartition::append_frames(std::string_view frames, HybridTimestamp newest) {
  drop_open_cache();
  const WalOptions& options = shared_->options;
  const bool background = options.background_sync_bytes != 0 && shared_->syncing;
  if (segment_bytes_.load(std::memory_order_relaxed) >= options.rotation_bytes) {
    std::lock_guard<std::mutex> lock(writer_mu_);
    if (active_size_ >= options.rotation_bytes) {
      HV_TRY(rotate_locked(/*make_next=*/true));
      // The log-sync thread syncs the directory for the new segment.
      if (background) list_in(WalShared::List::Due, sync_due_);
    }
  }
  std::unique_lock<std::mutex> lock(writer_mu_);
  if (failed_.load()) return unexpected(OrviError::internal(failure_));
  // Opened again when it was closed to make room: failing that fails this
  // append only.
  HV_TRY_ASSIGN(std::shared_ptr<SegmentFile> file, active_file_locked());
  found_untouched_ = false;
  if (auto written = file->file->write(frames); !written) {
    // Never leave part of a frame behind: it would hide every later frame of
    // this segment from replay. Cut the whole group off; when even that
    // fails, stop writing: the next opening finds the part frame at the end
    // of the newest segment and cuts it there.
    if (auto cut = file->file->truncate(active_size_); !cut) {
      fail_locked("write", written.error());
    }
    return unexpected(internal_os(written.error()));
  }
  active_size_ += frames.size();
  // Get the segment to the disk while it fills, so that sealing it (one
  // fdatasync on this thread) does not have to write 64 MiB and commit all
  // of its block allocations at once: with a log-sync thread, ask it for an
  // fdatasync every few MiB; without one, start the writeback (a hint only).
  // Durability still comes from sync and the seal's fdatasync.
  bool due = false;
  if (background) {
    if (active_size_ - writeback_from_ >= sync_step_locked()) {
      writeback_from_ = active_size_;
      due = true;
    }
  } else if (active_size_ - writeback_from_ >= kWritebackChunk) {
    if (const int fd = file->file->native_handle(); fd >= 0) {
      (void)::sync_file_range(fd, static_cast<off_t>(writeback_from_),
                              static_cast<off_t>(active_size_ - writeback_from_),
                              SYNC_FILE_RANGE_WRITE);
    }
    writeback_from_ = active_size_;
  }
  file.reset();
  segment_bytes_.store(active_size_);
  add_total(frames.size());
  if (!active_max_ts_) {
    shared_->holding.fetch_add(1, std::memory_order_relaxed);
    list_in(WalShared::List::Holding, in_holding_);
  }
  if (!active_max_ts_ || newest > *active_max_ts_) active_max_ts_ = newest;
  if (active_size_ >= options.rotation_bytes / 2) list_in(WalShared::List::Filling, in_filling_);
  list_in(WalShared::List::Dirty, in_dirty_);
  lock.unlock();
  if (due) list_in(WalShared::List::Due, sync_due_);
  return {};
}

void WalPartition::set_sync_request(std::uint64_t background_sync_bytes,
                                    std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(shared_->lists_mu);
  shared_->syncing = background_sync_bytes != 0 && wake != nullptr;
  shared_->wake_syncer = std::move(wake);
}

std::uint64_t WalPartition::sync_step_locked() const {
  // Finer in the last step before the rotation size: the seal's fdatasync,
  // on the appender's path, then finds at most this little unsynced (plus
  // what a sync under way still writes) instead of up to a whole step.
  const std::uint64_t step = shared_->options.background_sync_bytes;
  if (active_size_ + step >= shared_->options.rotation_bytes) {
    return std::max<std::uint64_t>(step / 4, 1);
  }
  return step;
}

Result<void> WalPartition::sync_if_due() {
  if (!sync_due_.exchange(false)) return {};
  HV_TRY(sync());
  // Only a partition that fills up gets its next segment ready: it is the
  // one about to rotate.
  if (segment_bytes_.load() >= shared_->options.rotation_bytes / 2) prepare_next_segment();
  return {};
}

void WalPartition::prepare_next_segment() {
  if (shared_->options.rotation_bytes == 0) return;
  {
    std::lock_guard<std::mutex> lock(file_mu_);
    if (next_ != nullptr) return;
  }
  // Optional: without a free slot (short of waiting) nothing is prepared.
  if (!shared_->budget.acquire(this, false)) return;
  auto file = file_system().open_unnamed(shared_->dir);
  if (!file || *file == nullptr) {
    shared_->budget.release();
    return;
  }
  auto next = std::make_shared<SegmentFile>(std::move(*file), shared_);
  const int fd = next->file->native_handle();
  if (fd < 0) return;
#ifdef __linux__
  // FALLOC_FL_KEEP_SIZE: the size stays 0, so the segment reads as empty
  // until frames are appended, whatever a crash interrupts.
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0,
                  static_cast<off_t>(shared_->options.rotation_bytes)) != 0) {
    return;
  }
#else
  return;
#endif
  {
    std::lock_guard<std::mutex> lock(file_mu_);
    if (next_ != nullptr) return;
    next_ = std::move(next);
  }
  shared_->budget.touch(this);
}

bool WalPartition::link_prepared_segment(std::uint64_t number) {
  std::shared_ptr<SegmentFile> next;
  {
    std::lock_guard<std::mutex> lock(file_mu_);
    next = std::move(next_);
  }
  if (next == nullptr) return false;
  // Made for this partition's directory: it takes the name the rotation
  // would have created. Closing the unnamed descriptor afterwards keeps the
  // reserved blocks with the file.
  return file_system().link_unnamed(*next->file, segment_path(number)).has_value();
}

void WalPartition::fail_locked(std::string_view what, const OrviError& cause) {
  if (failed_.load()) return;
  failure_ = "WAL partition " + key_.file_stem() + " refuses writes after a failed " +
             std::string(what) + " (" + wal_io::error_text(cause) +
             "); reopen the database to recover what reached the disk";
  failed_.store(true);
}

std::optional<std::string> WalPartition::failure() const {
  if (!failed_.load()) return std::nullopt;
  std::lock_guard<std::mutex> lock(writer_mu_);
  return failure_;
}

Result<void> WalPartition::rotate_locked(bool make_next, bool sync_sealed) {
  // After a failed fsync a retry reports success for pages the kernel
  // dropped: a segment started then would make the damaged one look sealed
  // (an older segment ending torn refuses the next opening).
  if (failed_.load()) return unexpected(OrviError::internal(failure_));
  // No file yet since the last seal: nothing to seal.
  if (!active_made_.load()) return make_next ? make_active_locked() : Result<void>{};
  const std::uint64_t k = active_segment_.load();
  // A segment with everything in it synced has nothing to seal (an
  // fdatasync of a clean file still flushes the device's cache: a drain
  // sealing many idle partitions would pay one per open file); one closed
  // before its sync is opened again for it: the fdatasync covers what was
  // written through the descriptor closed before.
  if (sync_sealed && synced_size_ < active_size_) {
    HV_TRY_ASSIGN(std::shared_ptr<SegmentFile> old, active_file_locked());
    if (auto s = old->file->sync_data(); !s) {
      // A failed fsync may have dropped the data it could not write while
      // the pages now count as clean: a retry would report success for lost
      // bytes.
      fail_locked("fsync", s.error());
      return unexpected(internal_os(s.error()));
    }
  }
  {
    // The sealed segment's descriptor goes (once a sync still using it is
    // done): its slot is for the next one. Closed after file_mu_ is let go:
    // closing gives the slot back under the budget's lock, which is taken
    // before file_mu_ (a budget making room takes idle files under it).
    std::shared_ptr<SegmentFile> sealed;
    {
      std::lock_guard<std::mutex> lock(file_mu_);
      sealed = std::move(active_);
    }
  }
  {
    std::lock_guard<std::mutex> meta(meta_mu_);
    sealed_.push_back(Sealed{k, active_size_, active_max_ts_});
  }
  add_sealed(active_size_);
  list_in(WalShared::List::Sealed, in_sealed_);
  if (active_max_ts_) shared_->holding.fetch_sub(1, std::memory_order_relaxed);
  active_max_ts_.reset();
  found_untouched_ = false;
  // Segment k + 1 is the active one from here on; its file is made now for
  // an append that rotates, and by the next append after a seal (an idle
  // partition sealed by a drain makes no file).
  active_size_ = 0;
  writeback_from_ = 0;
  synced_size_ = 0;
  segment_bytes_.store(0);
  active_made_.store(false);
  active_segment_.store(k + 1);
  if (make_next) HV_TRY(make_active_locked());
  return {};
}

Result<void> WalPartition::make_active_locked() {
  if (active_made_.load()) return {};
  if (failed_.load()) return unexpected(OrviError::internal(failure_));
  if (unsynced_sealed_) {
    // The segment before was sealed without an fdatasync: once a newer one
    // exists it must read whole after a crash, or be gone.
    (void)shared_->budget.acquire(this, true);
    auto old = file_system().open(segment_path(*unsynced_sealed_),
                                  OpenOptions{OpenMode::Read, 0600, /*force_mode=*/false});
    if (old) {
      auto s = (*old)->sync_data();
      old->reset();
      shared_->budget.release();
      if (!s) {
        fail_locked("fsync", s.error());
        return unexpected(internal_os(s.error()));
      }
    } else {
      shared_->budget.release();
      const auto* io = old.error().get_if<OrviError::Io>();
      if (io == nullptr || io->os_code != ENOENT) return unexpected(internal_os(old.error()));
      // Collected meanwhile: its removal is made durable instead.
      shared_->dir_changed();
      if (auto d = shared_->sync_dir(); !d) return unexpected(internal_os(d.error()));
    }
    unsynced_sealed_.reset();
  }
  const std::uint64_t n = active_segment_.load();
  const bool linked = link_prepared_segment(n);
  (void)shared_->budget.acquire(this, true);  // waiting: always gets its slot
  bool created = false;
  auto fd = wal_io::open_segment_for_append(segment_path(n), created);
  if (!fd) {
    shared_->budget.release();
    return unexpected(internal_os(fd.error()));
  }
  auto next = std::make_shared<SegmentFile>(std::move(*fd), shared_);
  // The new segment's name must be durable before any of its entries is
  // reported synced: sync() syncs the directory whenever a segment was
  // created since. With a log-sync thread that is left to it (asked for a
  // pass here), so that the appender does not wait for a second device
  // flush; without one it is done here.
  if (created || linked) shared_->dir_changed();
  auto size = next->file->size();
  if (!size) return unexpected(internal_os(size.error()));
  {
    std::lock_guard<std::mutex> lock(file_mu_);
    active_ = std::move(next);
  }
  shared_->budget.touch(this);
  active_size_ = *size;
  writeback_from_ = *size;
  synced_size_ = *size;
  segment_bytes_.store(*size);
  active_made_.store(true);
  // After the new file is let go: the directory's descriptor may need its
  // slot.
  if (shared_->options.background_sync_bytes == 0 || !shared_->syncing) {
    (void)shared_->sync_dir();
  } else {
    list_in(WalShared::List::Due, sync_due_);
  }
  return {};
}

Result<bool> WalPartition::seal_if_at_or_below(HybridTimestamp mark, std::uint64_t min_bytes) {
  std::lock_guard<std::mutex> lock(writer_mu_);
  if (!active_max_ts_ || *active_max_ts_ > mark || active_size_ < min_bytes) return false;
  HV_TRY(rotate_locked(/*make_next=*/false));
  return true;
}

Result<bool> WalPartition::seal_found_at_or_below(HybridTimestamp mark) {
  std::lock_guard<std::mutex> lock(writer_mu_);
  if (!found_untouched_ || pending_cut_ || !active_max_ts_ || *active_max_ts_ > mark) return false;
  const std::uint64_t k = active_segment_.load();
  HV_TRY(rotate_locked(/*make_next=*/false, /*sync_sealed=*/false));
  unsynced_sealed_ = k;
  return true;
}

Result<void> WalPartition::sync() {
  std::shared_ptr<SegmentFile> file;
  std::uint64_t synced_to = 0;
  std::uint64_t segment = 0;
  {
    std::lock_guard<std::mutex> lock(writer_mu_);
    if (failed_.load()) return unexpected(OrviError::internal(failure_));
    if (synced_size_ < active_size_) {
      // A segment closed to make room is reopened for its fdatasync.
      auto opened = active_file_locked();
      if (!opened) return unexpected(std::move(opened).error());
      file = std::move(*opened);
      synced_to = active_size_;
      segment = active_segment_.load();
    }
  }
  if (file != nullptr) {
    // Outside the writer lock: appends go on while the disk works. A
    // rotation meanwhile seals (and syncs) this file itself before
    // replacing it.
    auto s = file->file->sync_data();
    if (s) drop_synced_pages(*file, synced_to);
    // The file is let go before the writer lock is taken: a writer waiting
    // for a slot of the budget under that lock may need it.
    file.reset();
    std::lock_guard<std::mutex> lock(writer_mu_);
    if (!s) {
      fail_locked("fsync", s.error());
      return unexpected(internal_os(s.error()));
    }
    if (segment == active_segment_.load() && synced_to > synced_size_) synced_size_ = synced_to;
  }
  if (auto s = shared_->sync_dir(); !s) {
    std::lock_guard<std::mutex> lock(writer_mu_);
    fail_locked("directory fsync", s.error());
    return unexpected(internal_os(s.error()));
  }
  return {};
}

void WalPartition::drop_synced_pages(SegmentFile& segment, std::uint64_t synced_to) {
  static const std::uint64_t page = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::uint64_t>(n) : std::uint64_t{4096};
  }();
  // Whole pages only: the page the next append goes on stays, or that append
  // would read it back from the disk first.
  const std::uint64_t end = synced_to / page * page;
  // The kernel skips pages it still holds at that moment (a per-CPU batch
  // not yet on its lists, a writeback under way), and a skipped run of them
  // would stay cached until collection: each drop starts this far below
  // where the last one ended, so the next one frees what an earlier one
  // could not. Pages already gone cost it next to nothing.
  constexpr std::uint64_t kRedropBytes = 2ull << 20;
  std::lock_guard<std::mutex> lock(segment.drop_mu);
  const std::uint64_t from =
      segment.dropped_to > kRedropBytes ? segment.dropped_to - kRedropBytes : 0;
  if (from >= end) return;
  // Clean after the fdatasync, so the kernel frees them here rather than
  // when collection unlinks the segment. A hint: a failure changes nothing.
  segment.file->drop_cached(from, end - from);
  segment.dropped_to = std::max(segment.dropped_to, end);
}

std::uint64_t WalPartition::sealed_bytes() const { return sealed_bytes_.load(); }

void WalPartition::add_total(std::uint64_t bytes) {
  total_bytes_.fetch_add(bytes);
  shared_->log_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void WalPartition::subtract_total(std::uint64_t bytes) {
  std::uint64_t cur = total_bytes_.load();
  while (!total_bytes_.compare_exchange_weak(cur, cur > bytes ? cur - bytes : 0)) {
  }
  shared_->log_bytes.fetch_sub(std::min(cur, bytes), std::memory_order_relaxed);
}

void WalPartition::add_sealed(std::uint64_t bytes) {
  sealed_bytes_.fetch_add(bytes);
  shared_->sealed_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void WalPartition::subtract_sealed(std::uint64_t bytes) {
  std::uint64_t cur = sealed_bytes_.load();
  while (!sealed_bytes_.compare_exchange_weak(cur, cur > bytes ? cur - bytes : 0)) {
  }
  shared_->sealed_bytes.fetch_sub(std::min(cur, bytes), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Collection and reading
// ---------------------------------------------------------------------------

namespace {
// Segments handed to the releaser by one collecting thread of a pass, at
// most (a pass runs on up to 8 threads): the releaser holds their
// descriptors until it is past them, and a pass over many partitions
// unlinks the rest at once.
constexpr std::size_t kMaxLateReleases = 2;
}  // namespace

Result<std::size_t> WalPartition::gc_segments_before(HybridTimestamp mark,
                                                     std::vector<int>* held,
                                                     std::vector<std::string>* handed) {
  drop_open_cache();
  std::vector<Sealed> sealed;
  {
    std::lock_guard<std::mutex> meta(meta_mu_);
    sealed = sealed_;
  }
  std::size_t deleted = 0;
  // Descriptors of the unlinked segments, closed on the releasing thread.
  std::vector<int> own_held;
  std::vector<int>& keep = held != nullptr ? *held : own_held;
  for (const Sealed& s : sealed) {
    // A sealed segment with no decodable entry is never deleted.
    if (!s.newest || *s.newest > mark) continue;
    if (handed != nullptr) {
      handed->push_back(segment_file_name(key_, s.number));
    } else if (!remove_collected(s.number, keep)) {
      continue;
    }
    subtract_total(s.bytes);
    subtract_sealed(s.bytes);
    ++deleted;
    std::lock_guard<std::mutex> meta(meta_mu_);
    std::erase_if(sealed_, [&](const Sealed& x) { return x.number == s.number; });
  }
  if (held == nullptr) release_collected(own_held);
  return deleted;
}

bool WalPartition::remove_collected(std::uint64_t number, std::vector<int>& keep) {
  const std::filesystem::path path = segment_path(number);
  // The segment's blocks are freed on the releasing thread, not here; a
  // reader that has it open (a backup copying the directory) keeps it whole
  // until it closes it. A few per pass, so that what the releaser holds
  // stays bounded.
  const int hold = keep.size() < kMaxLateReleases ? hold_for_release(path) : -1;
  if (auto removed = file_system().remove(path); !removed) {
    release_now(hold);
    const auto* io = removed.error().get_if<OrviError::Io>();
    return io != nullptr && io->os_code == ENOENT;
  }
  if (hold >= 0) keep.push_back(hold);
  return true;
}

void release_collected(std::vector<int>& held) {
  for (const int fd : held) release_later(fd);
  held.clear();
}

Result<std::vector<WalEntry>> WalPartition::read_all() const {
  std::vector<std::uint64_t> numbers;
  {
    std::lock_guard<std::mutex> lock(meta_mu_);
    if (open_cache_) {
      std::vector<WalEntry> out = std::move(*open_cache_);
      open_cache_.reset();
      has_open_cache_.store(false);
      return out;
    }
    for (const Sealed& s : sealed_) numbers.push_back(s.number);
  }
  if (active_made_.load()) numbers.push_back(active_segment_.load());
  std::vector<WalEntry> out;
  for (std::uint64_t n : numbers) {
    const std::filesystem::path path = segment_path(n);
    auto read = read_segment_file(path, hmac_key());
    if (!read) {
      // Collected between the listing and the read: nothing to replay.
      const auto* io = read.error().get_if<OrviError::Io>();
      if (io != nullptr && io->os_code == ENOENT) continue;
      return unexpected(std::move(read).error());
    }
    SegmentContents& seg = *read;
    // The segment being appended to may end in a frame still being written.
    HV_TRY(check_segment(path, seg, n == numbers.back()));
    for (WalEntry& e : seg.entries) out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WalEntry& a, const WalEntry& b) { return a.sequence < b.sequence; });
  return out;
}

}  // namespace halvane
