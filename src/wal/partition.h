// One log partition: the run of numbered segment files of one (tenant,
// scope) pair in the log directory. The highest-numbered segment is active
// and receives every new frame; the lower ones are sealed.
//
// Segment file name: "<tenant>_<scope>.<number, zero-padded to 6>.wal".
#pragma once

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

#include "core/error.h"
#include "core/fs.h"
#include "core/types.h"
#include "wal/entry.h"
#include "wal/hmac_key.h"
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

class WalPartition {
 public:
  // The segment file name of `number` for `key` (key assumed valid).
  static std::string segment_file_name(const PartitionKey& key, std::uint64_t number);

  // The partition's segment numbers, ascending. With `rename_legacy`, files
  // named with the partition's prefix and ".wal" but no canonical number
  // (such as the unnumbered "<tenant>_<scope>.wal" of older stores) are first
  // renamed to the next free numbers.
  static Result<std::vector<std::uint64_t>> list_segments(const std::filesystem::path& dir,
                                                          const PartitionKey& key,
                                                          bool rename_legacy = true);

  // Opens the partition: decodes every segment (the next sequence number is
  // one above the largest found), cuts a torn tail of the newest segment back
  // to its last whole frame, and opens that segment for appending (creating
  // segment 0 for a new key). Fails with Io, with the tenant/scope
  // validation error, or with WalCorruption (naming the segment and the
  // offset) when a segment is damaged or was written under another key
  // setting (see check_segment); then no file was changed. With `defer_cut`
  // the torn tail is only cut by cut_torn_tail(), which must run before the
  // first append (the manager cuts once every partition opened cleanly).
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
  // of the active segment (rotating first when that segment is full). No
  // fsync. Errors are Internal with the operating system's text. A write
  // that fails leaves no part of its frame behind; when it cannot be cut
  // back, the partition fails (see failure()).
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
  const WalHmacKey* hmac_key() const { return hmac_ ? &*hmac_ : nullptr; }
  Result<void> append_frames(std::string_view frames, HybridTimestamp newest);
  // Forces the active segment (and new segment names) to stable storage.
  // A failed fsync is never retried as if it could succeed: the partition
  // fails, and every later append and sync reports the failure. The whole
  // pages it made durable then leave the page cache: the log is read back
  // only by an opening, and freeing them here (on the log-sync thread, a
  // few MiB at a time) spares the collection that unlinks the segment from
  // freeing a whole segment's pages at once.
  Result<void> sync();
  // Why the partition refuses writes, or nothing while it works.
  std::optional<std::string> failure() const;
  // Has `wake` called (outside the writer lock) each time
  // `background_sync_bytes` more bytes were appended to the active segment;
  // the caller then runs sync_if_due. Set before the partition is shared.
  void set_sync_request(std::uint64_t background_sync_bytes, std::function<void()> wake);
  // sync() when an append asked for it since the last call; otherwise
  // nothing. Run by the log-sync thread, which also prepares the next
  // segment here (prepare_next_segment).
  Result<void> sync_if_due();
  // Deletes sealed segments whose newest entry is at or below `mark`;
  // returns how many. Internal "WAL GC: ..." when listing fails.
  Result<std::size_t> gc_segments_before(HybridTimestamp mark);
  // Seals the active segment (as a rotation does) when it holds at least
  // one entry and `min_bytes` bytes and its newest entry is at or below
  // `mark`, so that a later gc_segments_before(mark) can delete it; returns
  // whether it did.
  Result<bool> seal_if_at_or_below(HybridTimestamp mark, std::uint64_t min_bytes = 0);
  // Every decodable entry of every segment, ordered by sequence. The first
  // call after opening, before any append or collection, hands over the
  // entries the opening decoded instead of decoding every segment again.
  Result<std::vector<WalEntry>> read_all() const;

  const PartitionKey& key() const { return key_; }
  const std::filesystem::path& directory() const { return dir_; }
  std::filesystem::path segment_path(std::uint64_t number) const;
  std::uint64_t active_segment() const { return active_segment_.load(); }
  std::uint64_t next_sequence() const { return next_sequence_.load(); }
  // Bytes in the active segment / in all segments / in sealed segments only.
  std::uint64_t segment_bytes() const { return segment_bytes_.load(); }
  std::uint64_t total_bytes() const { return total_bytes_.load(); }
  std::uint64_t sealed_bytes() const;
  const std::vector<WalSegmentIssue>& issues_at_open() const { return issues_; }
  // Keeps `sum` (the log's total over its partitions) up to date with this
  // partition's total from now on: adds the current total at once, then
  // every append, torn-tail cut and collection. Call once, before the
  // partition is shared; the partition keeps `sum` alive (it may outlive
  // the manager that owns the sum).
  void count_total_in(std::shared_ptr<std::atomic<std::uint64_t>> sum);

 private:
  struct SegmentFile;

  WalPartition(std::filesystem::path dir, PartitionKey key, std::optional<WalHmacKey> hmac,
               const WalOptions& options);
  Result<void> rotate_locked();
  // Bytes appended between background sync requests. Caller holds writer_mu_.
  std::uint64_t sync_step_locked() const;
  // Once the active segment is half full, makes the file of the next one
  // ahead of its rotation: unnamed (a process killed meanwhile leaves
  // nothing), with its blocks reserved for a whole segment without changing
  // its size. Block allocation can wait for the disk (ext4 reads allocation
  // bitmaps under the inode's block-map lock); done here, on another inode,
  // it keeps the appends off that lock, both their own allocation and the
  // writeback's one of the segment they append to. Nothing is prepared where
  // the file system makes no unnamed file or reserves no blocks.
  void prepare_next_segment();
  // The prepared next segment, named segment_path(number); false when none
  // was prepared or it could not be named (the rotation then creates the
  // file itself). Caller holds writer_mu_.
  bool link_prepared_segment(std::uint64_t number);
  // Enters the failed state (first cause wins). Caller holds writer_mu_.
  void fail_locked(std::string_view what, const OrviError& cause);
  void drop_open_cache();
  void subtract_total(std::uint64_t bytes);
  // Drops the cached whole pages of `segment` below `synced_to`, an offset
  // an fdatasync just made durable, from where the last drop ended.
  static void drop_synced_pages(SegmentFile& segment, std::uint64_t synced_to);

  const std::filesystem::path dir_;
  const PartitionKey key_;
  const std::optional<WalHmacKey> hmac_;
  const WalOptions options_;

  // The writer lock: frame writes, the fsync and handle swap of rotation,
  // and the handle copy of sync.
  mutable std::mutex writer_mu_;
  std::shared_ptr<SegmentFile> active_;          // guarded by writer_mu_
  std::uint64_t active_size_ = 0;                // guarded by writer_mu_
  // Offset of the active segment up to which writeback was started (or a
  // background sync requested).
  std::uint64_t writeback_from_ = 0;             // guarded by writer_mu_
  std::optional<HybridTimestamp> active_max_ts_; // guarded by writer_mu_
  // After a failed fsync, or a failed write that could not be cut back, the
  // partition refuses appends and syncs until it is opened again.
  std::atomic<bool> failed_{false};              // written under writer_mu_
  std::string failure_;                          // guarded by writer_mu_
  // Where open() found a torn tail that is still to be cut.
  std::optional<std::uint64_t> pending_cut_;     // guarded by writer_mu_

  std::atomic<std::uint64_t> active_segment_{0};
  std::atomic<std::uint64_t> next_sequence_{0};
  std::atomic<std::uint64_t> segment_bytes_{0};
  std::atomic<std::uint64_t> total_bytes_{0};
  // The log-wide sum this partition's total is counted in (count_total_in);
  // set once, before the partition is shared.
  std::shared_ptr<std::atomic<std::uint64_t>> total_sum_;
  // Bytes of the sealed segments: grows by the whole segment when it is
  // sealed (under writer_mu_), shrinks when collection deletes one, so it
  // never shows a frame still being appended.
  std::atomic<std::uint64_t> sealed_bytes_{0};
  // A segment file was created or renamed and the directory not yet synced.
  std::atomic<bool> dir_dirty_{false};

  // Background sync (set_sync_request): the chunk size, the wake-up, and
  // whether an append asked for a sync that has not run yet.
  std::uint64_t background_sync_bytes_ = 0;
  std::function<void()> sync_wake_;
  std::atomic<bool> sync_due_{false};

  // The next segment's file made by prepare_next_segment, not yet named.
  // next_mu_ is taken after writer_mu_ when both are held, and is never
  // held across the reservation.
  std::mutex next_mu_;
  std::unique_ptr<File> next_;  // guarded by next_mu_

  // Newest timestamp of each sealed segment (nothing: no entry), so that
  // collection need not decode sealed segments again. Guarded by meta_mu_;
  // taken after writer_mu_ when both are held.
  mutable std::mutex meta_mu_;
  std::map<std::uint64_t, std::optional<HybridTimestamp>> sealed_max_;

  std::vector<WalSegmentIssue> issues_;  // set at open, then read-only

  // The entries decoded by the opening, kept for the recovery's replay
  // until anything changes the segments.
  mutable std::mutex open_cache_mu_;
  mutable std::optional<std::vector<WalEntry>> open_cache_;
  mutable std::atomic<bool> has_open_cache_{false};
};

}  // namespace halvane
