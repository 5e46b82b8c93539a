// A file system for fault tests, installed through the seam of core/fs.h on
// top of the real one (files live on disk as usual):
//
// - Power loss: it remembers what stable storage holds, that is the content
//   of each file as of its last fsync and the entries of each directory as of
//   its last directory sync (a new file, a rename or a removal is not durable
//   before that). cut_power() makes every changing call fail with EIO (the
//   process is "gone"); power_loss() then puts the directory tree back to
//   exactly what was durable. Directories themselves count as durable as
//   soon as they are created.
// - Injected errors: fail(op, part_of_path, errno) makes the next matching
//   calls fail. A failed write of ENOSPC writes half of its bytes first (a
//   write that fails part-way). After a failed fsync of a file, later fsyncs
//   of it report success but make nothing durable, as a kernel that dropped
//   the dirty pages would: software that retries a failed fsync and trusts
//   the retry loses data here, as it would on a real disk. A failed block
//   reservation (Op::Reserve, File::reserve) changes nothing, like a
//   fallocate refused for want of room. Scratch files (open_scratch) go
//   through it too, under the name "<dir>/(scratch)"; they are never durable.
//   cut_power_at(op, part, skip) cuts the power at a chosen call.
//
// Thread-safe: one mutex guards the bookkeeping; calls into the real file
// system happen outside it only where the bookkeeping does not depend on
// their order (writes and reads of one open file are serialized by its
// user).
#pragma once

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "temp_dir.h"

namespace halvane::test {

inline Unexpected<OrviError> fail_with(int err) { return unexpected(OrviError::io_errno(err)); }
inline Unexpected<OrviError> eio() { return fail_with(EIO); }

class FaultFs final : public FileSystem {
 public:
  enum class Op { Write, Sync, Truncate, Rename, SyncDir, Reserve };

  // Everything under `root` as it stands counts as durable.
  explicit FaultFs(std::filesystem::path root) : root_(std::move(root)) { adopt_disk(); }

  // Makes the next `count` calls of `op` on a path containing `part` fail
  // with `err` (count -1: every such call until cleared), after letting the
  // first `skip` such calls through.
  void fail(Op op, std::string part, int err, int count = 1, int skip = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back(Fault{op, std::move(part), err, count, skip});
  }
  // Cuts the power (cut_power) at the next call of `op` on a path
  // containing `part` after letting the first `skip` such calls through;
  // that call fails with EIO and changes nothing.
  void cut_power_at(Op op, std::string part, int skip = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back(Fault{op, std::move(part), EIO, 1, skip, /*cuts_power=*/true});
  }
  void clear_faults() {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
  }
  int injected() const {
    std::lock_guard<std::mutex> lock(mu_);
    return injected_;
  }

  // The File::drop_cached calls so far (len 0: to the end), in call order.
  struct DroppedRange {
    std::string path;
    std::uint64_t offset;
    std::uint64_t len;
  };
  std::vector<DroppedRange> dropped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
  }

  // From now on every changing call fails with EIO and changes nothing.
  void cut_power() {
    std::lock_guard<std::mutex> lock(mu_);
    dead_ = true;
  }
  // Puts the tree under the root back to what stable storage holds. Call
  // after every file opened through this object was closed.
  void power_loss() {
    std::lock_guard<std::mutex> lock(mu_);
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
    for (const auto& f : files) std::filesystem::remove(f, ec);
    for (const auto& [path, node] : durable_) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << node->durable;
    }
    live_ = durable_;
    for (auto& [path, node] : live_) node->lost_sync = false;
    dead_ = false;
    faults_.clear();
  }

  // ------------------------------------------------------------ FileSystem

  Result<std::unique_ptr<File>> open(const std::filesystem::path& path,
                                     const OpenOptions& options) override {
    const bool writes = options.mode != OpenMode::Read;
    std::shared_ptr<Node> node;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (writes && dead_) return eio();
      auto it = live_.find(path.string());
      if (it != live_.end()) node = it->second;
    }
    // Replace is opened readable (and emptied here) so that a sync can read
    // back what the handle holds even after the file was renamed.
    OpenOptions real = options;
    if (options.mode == OpenMode::Replace) real.mode = OpenMode::ReadWrite;
    HV_TRY_ASSIGN(std::unique_ptr<File> file, base().open(path, real));
    if (options.mode == OpenMode::Replace) HV_TRY(file->truncate(0));
    const bool readable = options.mode != OpenMode::Append;
    if (!node) {
      std::lock_guard<std::mutex> lock(mu_);
      auto [it, inserted] = live_.emplace(path.string(), std::make_shared<Node>());
      node = it->second;
    }
    return std::unique_ptr<File>(new FaultFile(*this, path.string(), std::move(file), node, readable));
  }

  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return eio();
    if (auto err = take_fault(Op::Rename, from.string() + "|" + to.string())) return fail_with(err);
    HV_TRY(base().rename(from, to));
    auto it = live_.find(from.string());
    std::shared_ptr<Node> node = it != live_.end() ? it->second : std::make_shared<Node>();
    if (it != live_.end()) live_.erase(it);
    live_[to.string()] = node;
    return {};
  }

  Result<void> remove(const std::filesystem::path& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return eio();
    HV_TRY(base().remove(path));
    live_.erase(path.string());
    return {};
  }

  Result<void> remove_dir(const std::filesystem::path& dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return eio();
    return base().remove_dir(dir);
  }

  Result<std::vector<std::string>> list(const std::filesystem::path& dir) override {
    return base().list(dir);
  }

  Result<void> sync_dir(const std::filesystem::path& dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return eio();
    if (auto err = take_fault(Op::SyncDir, dir.string())) return fail_with(err);
    HV_TRY(base().sync_dir(dir));
    const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
    auto in_dir = [&](const std::string& p) { return std::filesystem::path(p).parent_path() == d; };
    for (auto it = durable_.begin(); it != durable_.end();) {
      it = in_dir(it->first) ? durable_.erase(it) : std::next(it);
    }
    for (const auto& [path, node] : live_) {
      if (in_dir(path)) durable_[path] = node;
    }
    return {};
  }

  Result<void> create_dirs(const std::filesystem::path& dir) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (dead_) return eio();
    }
    return base().create_dirs(dir);
  }

  Result<std::unique_ptr<File>> open_scratch(const std::filesystem::path& dir) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (dead_) return eio();
    }
    HV_TRY_ASSIGN(std::unique_ptr<File> file, base().open_scratch(dir));
    return std::unique_ptr<File>(new FaultFile(*this, (dir / "(scratch)").string(), std::move(file),
                                               std::make_shared<Node>(), true));
  }

  Result<bool> exists(const std::filesystem::path& path) override { return base().exists(path); }
  Result<std::uint64_t> file_size(const std::filesystem::path& path) override {
    return base().file_size(path);
  }

 private:
  // One file's stable content; shared by every name it had.
  struct Node {
    std::string durable;
    bool lost_sync = false;  // an fsync failed: nothing becomes durable any more
    std::mutex sync_mu;      // taken before mu_ by a sync of this file
  };
  struct Fault {
    Op op;
    std::string part;
    int err;
    int count;
    int skip;  // matching calls still let through
    bool cuts_power = false;
  };

  class FaultFile final : public File {
   public:
    FaultFile(FaultFs& fs, std::string path, std::unique_ptr<File> file, std::shared_ptr<Node> node,
              bool readable)
        : fs_(fs), path_(std::move(path)), file_(std::move(file)), node_(std::move(node)),
          readable_(readable) {}

    Result<void> write(std::string_view data) override {
      int err = 0;
      {
        std::lock_guard<std::mutex> lock(fs_.mu_);
        if (fs_.dead_) return eio();
        err = fs_.take_fault(Op::Write, path_);
      }
      if (err == ENOSPC) (void)file_->write(data.substr(0, data.size() / 2));
      if (err != 0) return fail_with(err);
      return file_->write(data);
    }
    Result<std::string> read_all() override { return file_->read_all(); }
    Result<void> read_at(std::uint64_t offset, char* out, std::size_t len) override {
      return file_->read_at(offset, out, len);
    }
    Result<void> reserve(std::uint64_t len) override {
      {
        std::lock_guard<std::mutex> lock(fs_.mu_);
        if (fs_.dead_) return eio();
        if (const int err = fs_.take_fault(Op::Reserve, path_)) return fail_with(err);
      }
      return file_->reserve(len);
    }
    Result<void> sync() override { return sync_impl(false); }
    Result<void> sync_data() override { return sync_impl(true); }
    Result<void> truncate(std::uint64_t size) override {
      {
        std::lock_guard<std::mutex> lock(fs_.mu_);
        if (fs_.dead_) return eio();
        if (const int err = fs_.take_fault(Op::Truncate, path_)) return fail_with(err);
      }
      return file_->truncate(size);
    }
    Result<std::uint64_t> size() override { return file_->size(); }
    int native_handle() const override { return file_->native_handle(); }
    void drop_cached(std::uint64_t offset, std::uint64_t len) override {
      {
        std::lock_guard<std::mutex> lock(fs_.mu_);
        fs_.dropped_.push_back(DroppedRange{path_, offset, len});
      }
      file_->drop_cached(offset, len);
    }

   private:
    Result<void> sync_impl(bool data_only) {
      {
        std::lock_guard<std::mutex> lock(fs_.mu_);
        if (fs_.dead_) return eio();
        if (const int err = fs_.take_fault(Op::Sync, path_)) {
          node_->lost_sync = true;
          return fail_with(err);
        }
      }
      // Syncs of one file are serialized, so that a slower one never stores
      // an older content over a newer one.
      std::lock_guard<std::mutex> syncing(node_->sync_mu);
      HV_TRY(data_only ? file_->sync_data() : file_->sync());
      // Append handles cannot read back: a log segment is read by name (it
      // is never renamed while open).
      HV_TRY_ASSIGN(std::string content, readable_ ? file_->read_all() : base().read_file(path_));
      std::lock_guard<std::mutex> lock(fs_.mu_);
      if (!node_->lost_sync) node_->durable = std::move(content);
      return {};
    }

    FaultFs& fs_;
    const std::string path_;
    std::unique_ptr<File> file_;
    std::shared_ptr<Node> node_;
    const bool readable_;
  };

  static FileSystem& base() { return posix_file_system(); }

  // The errno of the first armed fault for `op` on `path` (0: none). Caller
  // holds mu_.
  int take_fault(Op op, const std::string& path) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->op != op || path.find(it->part) == std::string::npos) continue;
      if (it->skip > 0) {
        --it->skip;
        return 0;
      }
      const int err = it->err;
      if (it->cuts_power) dead_ = true;
      if (it->count > 0 && --it->count == 0) faults_.erase(it);
      ++injected_;
      return err;
    }
    return 0;
  }

  void adopt_disk() {
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      auto node = std::make_shared<Node>();
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      node->durable = ss.str();
      live_[it->path().string()] = node;
      durable_[it->path().string()] = node;
    }
  }

  const std::filesystem::path root_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> live_;     // names as they are now
  std::map<std::string, std::shared_ptr<Node>> durable_;  // names stable storage holds
  std::vector<Fault> faults_;
  int injected_ = 0;
  std::vector<DroppedRange> dropped_;
  bool dead_ = false;
};

// A data directory ("db" under a fresh temporary directory) on a FaultFs,
// installed while the object lives.
struct FaultyDisk {
  TempDir tmp;
  std::filesystem::path dir = tmp.path() / "db";
  FaultFs disk{dir};
  ScopedFileSystem installed{disk};
};

}  // namespace halvane::test
