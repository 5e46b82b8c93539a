#include "wal/partition.h"

#include <fcntl.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "core/late_release.h"
#include "wal/file_io.h"

namespace halvane {

namespace {

constexpr std::string_view kSuffix = ".wal";

// A decimal u64: digits only after one optional leading '+', not empty.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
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
  explicit SegmentFile(std::unique_ptr<File> f) : file(std::move(f)) {}
  std::unique_ptr<File> file;
  // Offset below which the segment's cached pages were dropped after a sync;
  // the drop is made under the mutex, so a sync that finds its range dropped
  // returns only once that drop is done.
  std::mutex drop_mu;
  std::uint64_t dropped_to = 0;  // guarded by drop_mu
};

std::string WalPartition::segment_file_name(const PartitionKey& key, std::uint64_t number) {
  return key.file_stem() + "." + number_text(number) + std::string(kSuffix);
}

std::filesystem::path WalPartition::segment_path(std::uint64_t number) const {
  return dir_ / segment_file_name(key_, number);
}

Result<std::vector<std::uint64_t>> WalPartition::list_segments(const std::filesystem::path& dir,
                                                               const PartitionKey& key,
                                                               bool rename_legacy) {
  HV_TRY(key.validate());
  std::vector<std::uint64_t> numbers;
  FileSystem& fs = file_system();
  HV_TRY_ASSIGN(const bool dir_exists, fs.exists(dir));
  if (!dir_exists) return numbers;
  const std::string prefix = key.file_stem() + ".";
  std::vector<std::string> legacy;
  HV_TRY_ASSIGN(const std::vector<std::string> names, fs.list(dir));
  for (const std::string& name : names) {
    if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.size() < kSuffix.size() ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    if (name.size() > prefix.size() + kSuffix.size()) {
      const std::string_view middle = std::string_view(name).substr(
          prefix.size(), name.size() - prefix.size() - kSuffix.size());
      // Only the canonical spelling counts as a segment: a segment is always
      // opened by the name built from its number.
      if (auto n = parse_number(middle); n && number_text(*n) == middle) {
        numbers.push_back(*n);
        continue;
      }
    }
    legacy.push_back(name);
  }
  if (!legacy.empty() && rename_legacy) {
    std::sort(legacy.begin(), legacy.end());
    std::uint64_t next_free =
        numbers.empty() ? 0 : *std::max_element(numbers.begin(), numbers.end()) + 1;
    for (const std::string& name : legacy) {
      const std::filesystem::path target = dir / segment_file_name(key, next_free);
      auto taken = fs.exists(target);
      if (!taken || *taken) continue;
      if (!fs.rename(dir / name, target)) continue;
      numbers.push_back(next_free);
      ++next_free;
    }
  }
  std::stable_sort(numbers.begin(), numbers.end());
  return numbers;
}

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

WalPartition::WalPartition(std::filesystem::path dir, PartitionKey key,
                           std::optional<WalHmacKey> hmac, const WalOptions& options)
    : dir_(std::move(dir)), key_(std::move(key)), hmac_(std::move(hmac)), options_(options) {}

WalPartition::~WalPartition() = default;

Result<std::shared_ptr<WalPartition>> WalPartition::open(const std::filesystem::path& dir,
                                                         PartitionKey key,
                                                         std::optional<WalHmacKey> hmac,
                                                         const WalOptions& options,
                                                         bool defer_cut) {
  HV_TRY(key.validate());
  HV_TRY_ASSIGN(std::vector<std::uint64_t> numbers, list_segments(dir, key, true));
  std::shared_ptr<WalPartition> p(
      new WalPartition(dir, std::move(key), std::move(hmac), options));
  const WalHmacKey* mac = p->hmac_ ? &*p->hmac_ : nullptr;

  std::uint64_t next_sequence = 0;
  std::vector<WalEntry> decoded;
  SegmentState last_state = SegmentState::Intact;
  std::uint64_t last_valid = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::uint64_t n = numbers[i];
    const std::filesystem::path path = p->segment_path(n);
    HV_TRY_ASSIGN(SegmentContents seg, read_segment_file(path, mac));
    // Damage stops the opening before anything is cut or moved on from.
    HV_TRY(check_segment(path, seg, i + 1 == numbers.size()));
    // The largest sequence seen, not the last one in file order: concurrent
    // appends may land out of sequence order.
    if (auto s = seg.max_sequence()) next_sequence = std::max(next_sequence, *s + 1);
    p->sealed_max_[n] = seg.max_timestamp();
    if (seg.state != SegmentState::Intact) {
      p->issues_.push_back(
          WalSegmentIssue{p->key_, n, seg.state, seg.valid_bytes, seg.file_bytes, false});
    }
    last_state = seg.state;
    last_valid = seg.valid_bytes;
    for (WalEntry& e : seg.entries) decoded.push_back(std::move(e));
  }

  const std::uint64_t active = numbers.empty() ? 0 : numbers.back();
  bool created = false;
  auto fd = wal_io::open_segment_for_append(p->segment_path(active), created);
  if (!fd) return unexpected(std::move(fd).error());
  if (!numbers.empty() && last_state == SegmentState::TornTail) {
    p->issues_.back().repaired = true;
    p->pending_cut_ = last_valid;
  }
  if (created) p->dir_dirty_.store(true);
  HV_TRY_ASSIGN(std::uint64_t active_size, (*fd)->size());

  p->active_ = std::make_shared<SegmentFile>(std::move(*fd));
  p->active_size_ = active_size;
  p->writeback_from_ = active_size;
  if (auto it = p->sealed_max_.find(active); it != p->sealed_max_.end()) {
    p->active_max_ts_ = it->second;
    p->sealed_max_.erase(it);
  }
  p->active_segment_.store(active);
  p->next_sequence_.store(next_sequence);
  p->segment_bytes_.store(active_size);

  std::uint64_t total = 0;
  auto listed = list_segments(dir, p->key_, false);
  if (listed) {
    for (std::uint64_t n : *listed) {
      if (auto size = file_system().file_size(p->segment_path(n))) total += *size;
    }
  } else {
    total = active_size;
  }
  p->total_bytes_.store(total);
  p->sealed_bytes_.store(total > active_size ? total - active_size : 0);

  std::stable_sort(decoded.begin(), decoded.end(),
                   [](const WalEntry& a, const WalEntry& b) { return a.sequence < b.sequence; });
  p->open_cache_ = std::move(decoded);
  p->has_open_cache_.store(true);
  if (!defer_cut) HV_TRY(p->cut_torn_tail());
  return p;
}

Result<void> WalPartition::cut_torn_tail() {
  std::lock_guard<std::mutex> lock(writer_mu_);
  if (!pending_cut_) return {};
  // Cut the unfinished write off so frames appended from now on are read.
  HV_TRY(active_->file->truncate(*pending_cut_));
  HV_TRY(active_->file->sync());
  const std::uint64_t cut = active_size_ - *pending_cut_;
  active_size_ = *pending_cut_;
  writeback_from_ = active_size_;
  segment_bytes_.store(active_size_);
  subtract_total(cut);
  pending_cut_.reset();
  return {};
}

void WalPartition::drop_open_cache() {
  if (!has_open_cache_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(open_cache_mu_);
  open_cache_.reset();
  has_open_cache_.store(false);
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
    HV_TRY(append_frame(entries[i], hmac_ ? &*hmac_ : nullptr, frames));
    newest = std::max(newest, entries[i].timestamp);
  }
  HV_TRY(append_frames(frames, newest));
  return first;
}

std::uint64_t WalPartition::reserve_sequences(std::size_t n) { return next_sequence_.fetch_add(n); }

Result<void> WalPartition::frame(const WalEntry& entry, std::string& out) const {
  return append_frame(entry, hmac_ ? &*hmac_ : nullptr, out);
}

Result<void> WalPartition::append_frames(std::string_view frames, HybridTimestamp newest) {
  drop_open_cache();
  if (segment_bytes_.load(std::memory_order_relaxed) >= options_.rotation_bytes) {
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> lock(writer_mu_);
      if (active_size_ >= options_.rotation_bytes) {
        HV_TRY(rotate_locked());
        // The log-sync thread syncs the directory for the new segment.
        if (background_sync_bytes_ != 0 && !sync_due_.exchange(true)) wake = sync_wake_;
      }
    }
    if (wake) wake();
  }
  std::unique_lock<std::mutex> lock(writer_mu_);
  if (failed_.load()) return unexpected(OrviError::internal(failure_));
  if (auto written = active_->file->write(frames); !written) {
    // Never leave part of a frame behind: it would hide every later frame of
    // this segment from replay. Cut the whole group off; when even that
    // fails, stop writing: the next opening finds the part frame at the end
    // of the newest segment and cuts it there.
    if (auto cut = active_->file->truncate(active_size_); !cut) {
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
  std::function<void()> wake;
  if (background_sync_bytes_ != 0) {
    if (active_size_ - writeback_from_ >= sync_step_locked()) {
      writeback_from_ = active_size_;
      if (!sync_due_.exchange(true)) wake = sync_wake_;
    }
  } else if (active_size_ - writeback_from_ >= kWritebackChunk) {
    if (const int fd = active_->file->native_handle(); fd >= 0) {
      (void)::sync_file_range(fd, static_cast<off_t>(writeback_from_),
                              static_cast<off_t>(active_size_ - writeback_from_),
                              SYNC_FILE_RANGE_WRITE);
    }
    writeback_from_ = active_size_;
  }
  segment_bytes_.store(active_size_);
  total_bytes_.fetch_add(frames.size());
  if (total_sum_ != nullptr) total_sum_->fetch_add(frames.size(), std::memory_order_relaxed);
  if (!active_max_ts_ || newest > *active_max_ts_) active_max_ts_ = newest;
  lock.unlock();
  if (wake) wake();
  return {};
}

void WalPartition::set_sync_request(std::uint64_t background_sync_bytes,
                                    std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(writer_mu_);
  background_sync_bytes_ = wake ? background_sync_bytes : 0;
  sync_wake_ = std::move(wake);
}

std::uint64_t WalPartition::sync_step_locked() const {
  // Finer in the last step before the rotation size: the seal's fdatasync,
  // on the appender's path, then finds at most this little unsynced (plus
  // what a sync under way still writes) instead of up to a whole step.
  if (active_size_ + background_sync_bytes_ >= options_.rotation_bytes) {
    return std::max<std::uint64_t>(background_sync_bytes_ / 4, 1);
  }
  return background_sync_bytes_;
}

Result<void> WalPartition::sync_if_due() {
  if (!sync_due_.exchange(false)) return {};
  HV_TRY(sync());
  if (segment_bytes_.load() >= options_.rotation_bytes / 2) prepare_next_segment();
  return {};
}

void WalPartition::prepare_next_segment() {
  if (options_.rotation_bytes == 0) return;
  {
    std::lock_guard<std::mutex> lock(next_mu_);
    if (next_ != nullptr) return;
  }
  auto file = file_system().open_unnamed(dir_);
  if (!file || *file == nullptr) return;
  const int fd = (*file)->native_handle();
  if (fd < 0) return;
#ifdef __linux__
  // FALLOC_FL_KEEP_SIZE: the size stays 0, so the segment reads as empty
  // until frames are appended, whatever a crash interrupts.
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(options_.rotation_bytes)) != 0) {
    return;
  }
#else
  return;
#endif
  std::lock_guard<std::mutex> lock(next_mu_);
  if (next_ == nullptr) next_ = std::move(*file);
}

bool WalPartition::link_prepared_segment(std::uint64_t number) {
  std::unique_ptr<File> next;
  {
    std::lock_guard<std::mutex> lock(next_mu_);
    next = std::move(next_);
  }
  if (next == nullptr) return false;
  // Made for this partition's directory: it takes the name the rotation
  // would have created. Closing the unnamed descriptor afterwards keeps the
  // reserved blocks with the file.
  return file_system().link_unnamed(*next, segment_path(number)).has_value();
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

Result<void> WalPartition::rotate_locked() {
  // After a failed fsync a retry reports success for pages the kernel
  // dropped: a segment started then would make the damaged one look sealed
  // (an older segment ending torn refuses the next opening).
  if (failed_.load()) return unexpected(OrviError::internal(failure_));
  const std::uint64_t k = active_segment_.load();
  if (auto s = active_->file->sync_data(); !s) {
    // A failed fsync may have dropped the data it could not write while the
    // pages now count as clean: a retry would report success for lost bytes.
    fail_locked("fsync", s.error());
    return unexpected(internal_os(s.error()));
  }
  (void)link_prepared_segment(k + 1);
  bool created = false;
  auto fd = wal_io::open_segment_for_append(segment_path(k + 1), created);
  if (!fd) return unexpected(internal_os(fd.error()));
  // The new segment's name must be durable before any of its entries is
  // reported synced: sync() syncs the directory first whenever a segment
  // was created since. With a log-sync thread that is left to it (the
  // rotation asks it for a pass), so that the appender that seals does not
  // wait for a second device flush; without one it is done here.
  if (background_sync_bytes_ != 0) {
    dir_dirty_.store(true);
  } else if (wal_io::fsync_dir(dir_)) {
    dir_dirty_.store(false);
  } else {
    dir_dirty_.store(true);
  }
  auto size = (*fd)->size();
  if (!size) return unexpected(internal_os(size.error()));
  {
    std::lock_guard<std::mutex> meta(meta_mu_);
    sealed_max_[k] = active_max_ts_;
  }
  active_ = std::make_shared<SegmentFile>(std::move(*fd));
  sealed_bytes_.fetch_add(active_size_);
  active_size_ = *size;
  writeback_from_ = *size;
  active_max_ts_.reset();
  segment_bytes_.store(*size);
  active_segment_.store(k + 1);
  return {};
}

Result<bool> WalPartition::seal_if_at_or_below(HybridTimestamp mark, std::uint64_t min_bytes) {
  std::lock_guard<std::mutex> lock(writer_mu_);
  if (!active_max_ts_ || *active_max_ts_ > mark || active_size_ < min_bytes) return false;
  HV_TRY(rotate_locked());
  return true;
}

Result<void> WalPartition::sync() {
  std::shared_ptr<SegmentFile> file;
  std::uint64_t synced_to = 0;
  {
    std::lock_guard<std::mutex> lock(writer_mu_);
    if (failed_.load()) return unexpected(OrviError::internal(failure_));
    file = active_;
    synced_to = active_size_;
  }
  // Outside the writer lock: appends go on while the disk works. A rotation
  // meanwhile seals (and syncs) this file itself before replacing it.
  if (auto s = file->file->sync_data(); !s) {
    std::lock_guard<std::mutex> lock(writer_mu_);
    fail_locked("fsync", s.error());
    return unexpected(internal_os(s.error()));
  }
  drop_synced_pages(*file, synced_to);
  if (dir_dirty_.exchange(false)) {
    if (auto s = wal_io::fsync_dir(dir_); !s) {
      dir_dirty_.store(true);
      std::lock_guard<std::mutex> lock(writer_mu_);
      fail_locked("directory fsync", s.error());
      return unexpected(internal_os(s.error()));
    }
  }
  return {};
}

void WalPartition::drop_synced_pages(SegmentFile& segment, std::uint64_t synced_to) {
  const int fd = segment.file->native_handle();
  if (fd < 0) return;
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
  (void)::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(end - from),
                        POSIX_FADV_DONTNEED);
  segment.dropped_to = std::max(segment.dropped_to, end);
}

std::uint64_t WalPartition::sealed_bytes() const { return sealed_bytes_.load(); }

void WalPartition::subtract_total(std::uint64_t bytes) {
  std::uint64_t cur = total_bytes_.load();
  while (!total_bytes_.compare_exchange_weak(cur, cur > bytes ? cur - bytes : 0)) {
  }
  if (total_sum_ != nullptr) total_sum_->fetch_sub(std::min(cur, bytes), std::memory_order_relaxed);
}

void WalPartition::count_total_in(std::shared_ptr<std::atomic<std::uint64_t>> sum) {
  sum->fetch_add(total_bytes_.load(), std::memory_order_relaxed);
  total_sum_ = std::move(sum);
}

// ---------------------------------------------------------------------------
// Collection and reading
// ---------------------------------------------------------------------------

Result<std::size_t> WalPartition::gc_segments_before(HybridTimestamp mark) {
  drop_open_cache();
  const std::uint64_t active = active_segment_.load();
  auto listed = list_segments(dir_, key_, false);
  if (!listed) {
    return unexpected(OrviError::internal("WAL GC: " + wal_io::error_text(listed.error())));
  }
  std::size_t deleted = 0;
  // Descriptors of the unlinked segments, closed on the releasing thread.
  std::vector<int> held_segments;
  for (std::uint64_t n : *listed) {
    if (n >= active) break;
    std::optional<HybridTimestamp> newest;
    bool known = false;
    {
      std::lock_guard<std::mutex> meta(meta_mu_);
      if (auto it = sealed_max_.find(n); it != sealed_max_.end()) {
        newest = it->second;
        known = true;
      }
    }
    const std::filesystem::path path = segment_path(n);
    if (!known) {
      auto seg = read_segment_file(path, hmac_ ? &*hmac_ : nullptr);
      if (!seg) continue;
      // Damage is evidence: never collected.
      if (!check_segment(path, *seg, false)) continue;
      newest = seg->max_timestamp();
      std::lock_guard<std::mutex> meta(meta_mu_);
      sealed_max_[n] = newest;
    }
    // A sealed segment with no decodable entry is never deleted.
    if (!newest || *newest > mark) continue;
    const std::uint64_t size = file_system().file_size(path).value_or(0);
    // The segment's blocks are freed on the releasing thread, not here; a
    // reader that has it open (a backup copying the directory) keeps it
    // whole until it closes it.
    const int held = hold_for_release(path);
    if (!file_system().remove(path)) {
      release_now(held);
      continue;
    }
    if (held >= 0) held_segments.push_back(held);
    subtract_total(size);
    sealed_bytes_.fetch_sub(std::min(size, sealed_bytes_.load()));
    ++deleted;
    std::lock_guard<std::mutex> meta(meta_mu_);
    sealed_max_.erase(n);
  }
  for (const int fd : held_segments) release_later(fd);
  return deleted;
}

Result<std::vector<WalEntry>> WalPartition::read_all() const {
  if (has_open_cache_.load()) {
    std::lock_guard<std::mutex> lock(open_cache_mu_);
    if (open_cache_) {
      std::vector<WalEntry> out = std::move(*open_cache_);
      open_cache_.reset();
      has_open_cache_.store(false);
      return out;
    }
  }
  HV_TRY_ASSIGN(std::vector<std::uint64_t> numbers, list_segments(dir_, key_, false));
  std::vector<WalEntry> out;
  for (std::uint64_t n : numbers) {
    const std::filesystem::path path = segment_path(n);
    auto read = read_segment_file(path, hmac_ ? &*hmac_ : nullptr);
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
