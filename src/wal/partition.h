// One log partition: the run of numbered segment files of one (tenant,
// scope) pair in the log directory. The highest-numbered segment is active
// and receives every new frame; the lower ones are sealed.
//
// Segment file name: "<tenant>_<scope>.<number, zero-padded to 6>.wal".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/block_pool.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/types.h"
#include "wal/entry.h"
#include "wal/file_budget.h"
#include "wal/hmac_key.h"
#include "wal/remover.h"
#include "wal/segment.h"

namespace halvane {

struct PartitionKey {
  std::string tenant_id;
  MemoryScope scope = MemoryScope::User;

  // Tenant-id rules and a known scope: checked before any path is built
  // from the key. InvalidTenantId or InputValidation.
  Result<void> validate() const;
  // "<tenant>_<scope>", the stem shared by the partition's segment names.
  std::string file_stem() const;

  friend bool operator==(const PartitionKey&, const PartitionKey&) = default;
  friend auto operator<=>(const PartitionKey&, const PartitionKey&) = default;
};

struct PartitionKeyHash {
  std::size_t operator()(const PartitionKey& k) const noexcept {
    return std::hash<std::string>()(k.tenant_id) * 31 + static_cast<std::size_t>(k.scope);
  }
};

struct WalOptions {
  // A new segment is started when the active one holds this many bytes.
  std::uint64_t rotation_bytes = 64ull * 1024 * 1024;
  // When not 0, the manager runs a log-sync thread that fdatasyncs a
  // partition's active segment whenever this many bytes were appended to it
  // since the last such request, so that sealing a full segment (the
  // fdatasync on the append that rotates it) finds little left to write;
  // in the last such stretch before rotation_bytes, every quarter of this.
  // That thread also makes the next segment's file ahead of the rotation
  // and syncs the directory after one. When 0, the appender only starts
  // the segment's writeback every 8 MiB and syncs the directory itself.
  std::uint64_t background_sync_bytes = 0;
  // The most descriptors the log holds open at once (active segments and
  // next segments prepared ahead, whatever the number of partitions); idle
  // partitions' files are closed, least recently used first, and reopened
  // when next used.
  std::size_t max_open_files = 224;
};

// A segment that did not decode to its end when the partition was opened.
struct WalSegmentIssue {
  PartitionKey key;
  std::uint64_t segment = 0;
  SegmentState state = SegmentState::Intact;
  std::uint64_t valid_bytes = 0;  // end of the last whole frame
  std::uint64_t file_bytes = 0;   // size when found
  // Torn tail of the newest segment cut back to valid_bytes.
  bool repaired = false;
};

class WalPartition;

// A name of the log directory read as a segment name: its partition, and
// its number when the number is spelled as segment_file_name spells it.
// Any other name with the partition's prefix ("<tenant>_<scope>.") and
// ".wal" is a legacy file, renamed to the next free number when the
// partition is opened.
struct SegmentName {
  PartitionKey key;
  std::optional<std::uint64_t> number;
  // A decimal number, canonical or not: the opening of the log opens a
  // partition for every key that has such a name.
  bool numbered = false;
};
// Nothing for a name that belongs to no valid partition.
std::optional<SegmentName> parse_segment_name(std::string_view name);
// Renames `legacy` (names of `key`'s legacy files) in name order to the free
// numbers after the largest of `numbers`, adding each one renamed; a failed
// rename, or a target that exists, leaves the file alone. Sorts `numbers`.
void rename_legacy_segments(const std::filesystem::path& dir, const PartitionKey& key,
                            std::vector<std::uint64_t>& numbers, std::vector<std::string> legacy);

// What the partitions of one log share with its manager: the directory, the
// key and the options, the bound on open files, the log-wide sums, the
// directory's sync state, and the lists of partitions that have work (so
// that passes over the log visit those, not every partition that exists).
// Shared by the manager and the partitions; thread-safe.
struct WalShared {
  WalShared(std::filesystem::path d, std::optional<WalHmacKey> k, const WalOptions& o);

  const std::filesystem::path dir;
  const std::optional<WalHmacKey> hmac;
  const WalOptions options;
  WalFileBudget budget;
  // Removes the segments collection hands over (see
  // WalPartition::gc_segments_before); stopped by the manager's destructor.
  SegmentRemover remover;
  // A log-sync thread runs (WalOptions::background_sync_bytes); set before
  // any partition is opened.
  bool syncing = false;

  // Every partition's total bytes, and sealed bytes, summed.
  std::atomic<std::uint64_t> log_bytes{0};
  std::atomic<std::uint64_t> sealed_bytes{0};
  // Partitions whose active segment holds at least one entry.
  std::atomic<std::uint64_t> holding{0};

  // The directory: a segment created or renamed counts a change; sync_dir
  // makes every change counted before it durable (one directory fsync for
  // any number of them).
  void dir_changed() { dir_changes.fetch_add(1, std::memory_order_acq_rel); }
  Result<void> sync_dir();
  // One fsync of the directory (its descriptor taking a slot of the budget).
  Result<void> fsync_dir();
  std::atomic<std::uint64_t> dir_changes{0};
  std::mutex dir_mu;
  std::uint64_t dir_synced = 0;  // guarded by dir_mu

  // Partitions with work, each listed at most once (its own flag tells):
  // appended to since their last sync; asking the log-sync thread for a
  // pass; whose active segment holds entries; whose active segment is at
  // least half full; holding sealed segments.
  enum class List : std::uint8_t { Dirty, Due, Holding, Filling, Sealed };
  static constexpr std::size_t kLists = 5;
  void add(List list, std::weak_ptr<WalPartition> p);
  std::vector<std::weak_ptr<WalPartition>> take(List list);
  std::size_t listed(List list) const;
  mutable std::mutex lists_mu;
  std::array<std::vector<std::weak_ptr<WalPartition>>, kLists> lists;  // guarded by lists_mu
  // Wakes the log-sync thread (set while it runs). Guarded by lists_mu.
  std::function<void()> wake_syncer;

  // Where the partitions (with their shared pointers' counts) are
  // allocated: a new tenant's partition lives as long as the log, and would
  // otherwise sit among the records of the memtable written beside it.
  const std::shared_ptr<BlockPool> partition_pool = std::make_shared<BlockPool>();
};

// Releases (late_release.h) the descriptors of unlinked segments that
// collection handed over: the background thread closes them, and the kernel
// frees their blocks there.
void release_collected(std::vector<int>& held);

class WalPartition : public std::enable_shared_from_this<WalPartition> {
 public:
  // The segment file name of `number` for `key` (key assumed valid).
  static std::string segment_file_name(const PartitionKey& key, std::uint64_t number);

  // The partition's segment numbers, ascending, read from the directory.
  // With `rename_legacy`, files named with the partition's prefix and ".wal"
  // but no canonical number (such as the unnumbered "<tenant>_<scope>.wal" of
  // older stores) are first renamed to the next free numbers. The log itself
  // lists its directory once, when it is opened (WalManager::open); this is
  // for tools and tests.
  static Result<std::vector<std::uint64_t>> list_segments(const std::filesystem::path& dir,
                                                          const PartitionKey& key,
                                                          bool rename_legacy = true);

  // Opens the partition whose segments are `segments` (ascending, as the
  // log's listing found them): decodes every segment (the next sequence
  // number is one above the largest found), and notes a torn tail of the
  // newest segment to be cut back to its last whole frame. No segment stays
  // open: the active one is opened when it is first written or synced. With
  // no segment, segment 0 is created (and stays open for the append that
  // follows). Fails with Io, with the tenant/scope validation error, or
  // with WalCorruption (naming the segment and the offset) when a segment is
  // damaged or was written under another key setting (see check_segment);
  // then no file was changed. With `defer_cut` the torn tail is only cut by
  // cut_torn_tail(), which must run before the first append (the manager
  // cuts once every partition opened cleanly).
  static Result<std::shared_ptr<WalPartition>> open(std::shared_ptr<WalShared> shared,
                                                    PartitionKey key,
                                                    std::vector<std::uint64_t> segments,
                                                    bool defer_cut = false);
  // open() in two steps, for the log's opening, which makes every partition
  // object first (on one thread, so that what lives on is not scattered
  // among what the reading frees) and then reads their segments side by
  // side: the partition, with room for `segments` sealed ones (nothing
  // read); then what open() reads and decides, on any thread.
  static Result<std::shared_ptr<WalPartition>> make(std::shared_ptr<WalShared> shared,
                                                    PartitionKey key, std::size_t segments);
  static Result<void> load(const std::shared_ptr<WalPartition>& p,
                           std::vector<std::uint64_t> segments, bool defer_cut);
  // A partition of its own (its own bound on open files, no log-sync
  // thread): lists `dir` for its segments, then as above.
  static Result<std::shared_ptr<WalPartition>> open(const std::filesystem::path& dir,
                                                    PartitionKey key,
                                                    std::optional<WalHmacKey> hmac,
                                                    const WalOptions& options = {},
                                                    bool defer_cut = false);
  // Cuts the torn tail found by open() (if any) and syncs the segment.
  Result<void> cut_torn_tail();

  ~WalPartition();
  WalPartition(const WalPartition&) = delete;
  WalPartition& operator=(const WalPartition&) = delete;

  // Frames the entry under the next sequence number and writes it at the end
  // of the active segment (rotating first when that segment is full; opening
  // it first when it was closed). No fsync. Errors are Internal with the
  // operating system's text. A write that fails leaves no part of its frame
  // behind; when it cannot be cut back, the partition fails (see failure()).
  // A segment that cannot be opened fails this call only.
  // The entry is not moved from: its caller may take its buffers back.
  Result<std::uint64_t> append(WalEntry&& entry);
  // Appends `entries` as one group: consecutive sequence numbers (the first
  // is returned), the frames in the given order, one write(2) for all of
  // them. Either every frame of the group is in the segment or none is: a
  // failed write is cut back whole (or fails the partition, as for append).
  // Entries are not moved from; their `sequence` is set.
  Result<std::uint64_t> append_group(std::span<WalEntry> entries);
  // The parts of append_group, for a caller that frames entries on several
  // threads: the first of `n` consecutive sequence numbers (taken whether or
  // not their frames are ever written); the frame of an entry (its sequence
  // set) appended to `out`; and the write of frames laid back to back, whose
  // newest entry is at `newest` (all written, or cut back whole).
  std::uint64_t reserve_sequences(std::size_t n);
  Result<void> frame(const WalEntry& entry, std::string& out) const;
  const WalHmacKey* hmac_key() const { return shared_->hmac ? &*shared_->hmac : nullptr; }
  Result<void> append_frames(std::string_view frames, HybridTimestamp newest);
  // Forces what was appended to the active segment (and new segment names)
  // to stable storage; nothing to do when everything appended is known
  // synced. A closed segment is reopened by name for its fdatasync, which
  // covers what was written through the descriptor closed before. A failed
  // fsync is never retried as if it could succeed: the partition fails, and
  // every later append and sync reports the failure. The whole pages it made
  // durable then leave the page cache: the log is read back only by an
  // opening, and freeing them here (on the log-sync thread, a few MiB at a
  // time) spares the collection that unlinks the segment from freeing a
  // whole segment's pages at once.
  Result<void> sync();
  // Why the partition refuses writes, or nothing while it works.
  std::optional<std::string> failure() const;
  // For a partition opened on its own (no manager, no log-sync thread):
  // has `wake` called, outside the writer lock, each time
  // `background_sync_bytes` (that of the partition's options) more bytes
  // were appended; the caller then runs sync_if_due. Set before the
  // partition is shared.
  void set_sync_request(std::uint64_t background_sync_bytes, std::function<void()> wake);
  // sync() when an append asked for it since the last call; otherwise
  // nothing. Run by the log-sync thread, which also prepares the next
  // segment here (prepare_next_segment).
  Result<void> sync_if_due();
  // Deletes sealed segments whose newest entry is at or below `mark`;
  // returns how many. With `held`, the descriptors kept for late release
  // (late_release.h) are handed over there, for the caller to release;
  // without, the partition releases them itself. With `handed`, nothing is
  // removed here: the segments' file names are appended there for the
  // caller to give to the background remover (WalShared::remover); the
  // partition no longer lists or counts them either way.
  Result<std::size_t> gc_segments_before(HybridTimestamp mark,
                                         std::vector<int>* held = nullptr,
                                         std::vector<std::string>* handed = nullptr);
  // Seals the active segment when it holds at least one entry and
  // `min_bytes` bytes and its newest entry is at or below `mark`, so that a
  // later gc_segments_before(mark) can delete it; returns whether it did.
  // The segment is fdatasynced (unless known synced) and closed; the next
  // segment's file is made only when the partition is next appended to, so
  // sealing an idle partition creates no file.
  Result<bool> seal_if_at_or_below(HybridTimestamp mark, std::uint64_t min_bytes = 0);
  // For the opening, once recovery has read the log: seals the active
  // segment found at opening, when nothing was appended to it since and its
  // newest entry is at or below `mark` (the tables hold all of it), without
  // an fdatasync; the first append after that makes it durable (or its
  // removal, when collection removed it meanwhile) before the next segment
  // is made. Returns whether it sealed.
  Result<bool> seal_found_at_or_below(HybridTimestamp mark);
  // Whether the active segment's file exists (false between a seal and the
  // next append).
  bool active_made() const { return active_made_.load(); }
  // Every decodable entry of every segment, ordered by sequence. The first
  // call after opening, before any append or collection, hands over the
  // entries the opening decoded instead of decoding every segment again.
  Result<std::vector<WalEntry>> read_all() const;

  const PartitionKey& key() const { return key_; }
  const std::filesystem::path& directory() const { return shared_->dir; }
  std::filesystem::path segment_path(std::uint64_t number) const;
  std::uint64_t active_segment() const { return active_segment_.load(); }
  std::uint64_t next_sequence() const { return next_sequence_.load(); }
  // Bytes in the active segment / in all segments / in sealed segments only.
  std::uint64_t segment_bytes() const { return segment_bytes_.load(); }
  std::uint64_t total_bytes() const { return total_bytes_.load(); }
  std::uint64_t sealed_bytes() const;
  // The numbers of the partition's segments, ascending (the active one last).
  std::vector<std::uint64_t> segments() const;
  // Descriptors the partition holds open now (0, 1, or 2 with a prepared
  // next segment).
  std::size_t open_files() const;
  const std::vector<WalSegmentIssue>& issues_at_open() const { return issues_; }

  // For a pass over one of the shared lists: clears the partition's flag
  // for `list` once it was taken off; relist puts it back on when it still
  // has that kind of work (an unsynced append, entries in its active
  // segment, a half-full active segment, sealed segments).
  void left_list(WalShared::List list);
  void relist(WalShared::List list);

 private:
  struct SegmentFile;
  std::atomic<bool>& list_flag(WalShared::List list);
  struct Sealed {
    std::uint64_t number = 0;
    std::uint64_t bytes = 0;
    std::optional<HybridTimestamp> newest;  // nothing: no entry
  };
  friend class WalFileBudget;
  template <class>
  friend class BlockAllocator;  // allocates partitions in WalShared::partition_pool

  WalPartition(std::shared_ptr<WalShared> shared, PartitionKey key);
  // The active segment's file, opened (taking a slot of the budget) when it
  // was closed. Caller holds writer_mu_.
  Result<std::shared_ptr<SegmentFile>> active_file_locked();
  // Under the budget's lock: the files nobody uses, taken off the
  // partition for the caller to close; `left` tells how many stay open.
  std::vector<std::shared_ptr<SegmentFile>> take_idle_files(std::size_t& left);
  // Seals the active segment (fdatasynced first unless `sync_sealed` is
  // false or it is known synced) and moves to the next number; with
  // `make_next` the next segment's file is made now, otherwise by the next
  // append (make_active_locked). Caller holds writer_mu_.
  Result<void> rotate_locked(bool make_next, bool sync_sealed = true);
  // Makes the file of the active segment after a seal that left it to the
  // next append. Caller holds writer_mu_.
  Result<void> make_active_locked();
  // Removes a collected segment's file (its descriptor kept in `keep` for
  // late release while `keep` is short); false when it is still there.
  bool remove_collected(std::uint64_t number, std::vector<int>& keep);
  // Bytes appended between background sync requests. Caller holds writer_mu_.
  std::uint64_t sync_step_locked() const;
  // Lists the partition where it has work (the flag tells whether it is).
  void list_in(WalShared::List list, std::atomic<bool>& flag);
  // Once the active segment is half full, makes the file of the next one
  // ahead of its rotation: unnamed (a process killed meanwhile leaves
  // nothing), with its blocks reserved for a whole segment without changing
  // its size. Block allocation can wait for the disk (ext4 reads allocation
  // bitmaps under the inode's block-map lock); done here, on another inode,
  // it keeps the appends off that lock, both their own allocation and the
  // writeback's one of the segment they append to. Nothing is prepared where
  // the file system makes no unnamed file or reserves no blocks, nor when
  // the bound on open files leaves no slot free without waiting.
  void prepare_next_segment();
  // The prepared next segment, named segment_path(number); false when none
  // was prepared or it could not be named (the rotation then creates the
  // file itself). Caller holds writer_mu_.
  bool link_prepared_segment(std::uint64_t number);
  // Enters the failed state (first cause wins). Caller holds writer_mu_.
  void fail_locked(std::string_view what, const OrviError& cause);
  void drop_open_cache();
  void add_total(std::uint64_t bytes);
  void subtract_total(std::uint64_t bytes);
  void add_sealed(std::uint64_t bytes);
  void subtract_sealed(std::uint64_t bytes);
  // Drops the cached whole pages of `segment` below `synced_to`, an offset
  // an fdatasync just made durable, from where the last drop ended.
  static void drop_synced_pages(SegmentFile& segment, std::uint64_t synced_to);

  const std::shared_ptr<WalShared> shared_;
  const PartitionKey key_;

  // The writer lock: frame writes, the fsync and handle swap of rotation,
  // and the opening of a closed segment.
  mutable std::mutex writer_mu_;
  std::uint64_t active_size_ = 0;                // guarded by writer_mu_
  // Offset of the active segment up to which writeback was started (or a
  // background sync requested).
  std::uint64_t writeback_from_ = 0;             // guarded by writer_mu_
  // Offset of the active segment known durable (by a sync, or because the
  // segment was found on disk at opening and nothing was appended since).
  std::uint64_t synced_size_ = 0;                // guarded by writer_mu_
  std::optional<HybridTimestamp> active_max_ts_; // guarded by writer_mu_
  // After a failed fsync, or a failed write that could not be cut back, the
  // partition refuses appends and syncs until it is opened again.
  std::atomic<bool> failed_{false};              // written under writer_mu_
  std::string failure_;                          // guarded by writer_mu_
  // Where open() found a torn tail that is still to be cut.
  std::optional<std::uint64_t> pending_cut_;     // guarded by writer_mu_
  // The active segment was found at opening and nothing was appended to it
  // since (seal_found_at_or_below may seal it without an fdatasync).
  bool found_untouched_ = false;                 // guarded by writer_mu_
  // A segment sealed without an fdatasync (seal_found_at_or_below): made
  // durable, or its removal durable, before the next segment is made.
  std::optional<std::uint64_t> unsynced_sealed_; // guarded by writer_mu_

  // The open files: the active segment (null while closed) and the next
  // segment prepared ahead. file_mu_ guards the two pointers only; it is
  // taken after writer_mu_ and after the budget's lock, and nothing else is
  // taken under it: the last copy of a file is never dropped under it, since
  // closing gives the slot back under the budget's lock. A copy of a pointer
  // keeps its file open (and its slot taken) while it is used.
  mutable std::mutex file_mu_;
  std::shared_ptr<SegmentFile> active_;  // guarded by file_mu_
  std::shared_ptr<SegmentFile> next_;    // guarded by file_mu_
  // The budget's list links (WalFileBudget); guarded by its lock, except
  // lru_linked_ and lru_stamp_, read without it.
  WalPartition* lru_prev_ = nullptr;
  WalPartition* lru_next_ = nullptr;
  std::atomic<bool> lru_linked_{false};
  std::atomic<std::uint64_t> lru_stamp_{0};

  std::atomic<std::uint64_t> active_segment_{0};
  // The active segment's file exists; false after a seal that left the next
  // segment to the next append. Written under writer_mu_.
  std::atomic<bool> active_made_{true};
  std::atomic<std::uint64_t> next_sequence_{0};
  std::atomic<std::uint64_t> segment_bytes_{0};
  std::atomic<std::uint64_t> total_bytes_{0};
  // Bytes of the sealed segments: grows by the whole segment when it is
  // sealed (under writer_mu_), shrinks when collection deletes one, so it
  // never shows a frame still being appended.
  std::atomic<std::uint64_t> sealed_bytes_{0};

  // Whether the partition is on each of the shared lists.
  std::atomic<bool> in_dirty_{false};
  std::atomic<bool> sync_due_{false};
  std::atomic<bool> in_holding_{false};
  std::atomic<bool> in_filling_{false};
  std::atomic<bool> in_sealed_{false};

  // The sealed segments, ascending, with their sizes and newest timestamps
  // (so that collection need not decode them again), and the entries
  // decoded by the opening, kept for the recovery's replay until anything
  // changes the segments. Guarded by meta_mu_; taken after writer_mu_ when
  // both are held.
  mutable std::mutex meta_mu_;
  std::vector<Sealed> sealed_;
  mutable std::optional<std::vector<WalEntry>> open_cache_;
  mutable std::atomic<bool> has_open_cache_{false};

  std::vector<WalSegmentIssue> issues_;  // set at open, then read-only
};

}  // namespace halvane
