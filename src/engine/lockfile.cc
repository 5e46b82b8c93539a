#include "engine/lockfile.h"

#include "core/fs.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json.h"
#include "engine/config.h"

namespace halvane {
namespace {

constexpr std::array<std::string_view, 5> kLockFields{"format_version", "pid", "hostname",
                                                      "open_ts_ms", "version"};
constexpr JsonStructSpec kLockSpec{"struct LockMetadata", "struct LockMetadata with 5 elements",
                                   kLockFields, 5};

// A holder rewrites LOCK right after taking the lock; an opener refused in
// that instant may find the file empty. Retry the read briefly before falling
// back to the "unreadable" placeholders.
constexpr int kHolderReadAttempts = 20;
constexpr auto kHolderReadPause = std::chrono::milliseconds(5);

// The descriptors of the directory locks this process holds. A child made by
// fork() shares the locked open file of each with its parent; right after
// the fork the child's descriptors are pointed at /dev/null instead, so the
// lock stays with the process that took it and goes when that process
// unlocks or dies, whatever the child does and however long it lives. The
// child's DataDirLock objects then close /dev/null when they go.
class HeldLocks {
 public:
  static HeldLocks& instance() {
    static HeldLocks* held = [] {
      auto* h = new HeldLocks;  // never destroyed: fork handlers use it
      ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
      return h;
    }();
    return *held;
  }
  void remove(int fd) {
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
  }
  // Holding mu_ keeps before_fork() waiting: no fork between the open and
  // the registration.
  int open_and_add(const std::function<int()>& open) {
    std::lock_guard lock(mu_);
    const int fd = open();
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

 private:
  static void before_fork() { instance().mu_.lock(); }
  static void after_fork_in_parent() { instance().mu_.unlock(); }
  static void after_fork_in_child() {
    HeldLocks& h = instance();
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      for (const int fd : h.fds_) (void)::dup3(null_fd, fd, O_CLOEXEC);
      (void)::close(null_fd);
      h.fds_.clear();
    }
    h.mu_.unlock();
  }

  std::mutex mu_;
  std::vector<int> fds_;  // guarded by mu_
};

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto text = file_system().read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

unsigned __int128 wall_clock_ms_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<unsigned __int128>(ms);
}

}  // namespace

std::string LockMetadata::to_pretty_json() const {
  std::string out;
  JsonWriter w(out, /*pretty=*/true);
  w.begin_object();
  w.key("format_version").u64(format_version);
  w.key("pid").u64(pid);
  w.key("hostname").string(hostname);
  // Milliseconds since the epoch fit 64 bits for the next half-billion years.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  w.key("open_ts_ms").u64(open_ts_ms > kMax ? kMax : static_cast<std::uint64_t>(open_ts_ms));
  w.key("version").string(version);
  w.end_object();
  return out;
}

std::optional<LockMetadata> LockMetadata::parse(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  LockMetadata m;
  JsonReader r(text);
  std::vector<bool> seen;
  auto ok = json_read_struct(r, kLockSpec, seen, [&](std::size_t i, JsonReader& rd) -> JsonResult<void> {
    switch (i) {
      case 0: {
        HV_TRY_ASSIGN(m.format_version, rd.read_u32());
        return {};
      }
      case 1: {
        HV_TRY_ASSIGN(m.pid, rd.read_u32());
        return {};
      }
      case 2:
        return rd.read_string_field(m.hostname);
      case 3: {
        HV_TRY_ASSIGN(std::uint64_t ts, rd.read_u64());
        m.open_ts_ms = ts;
        return {};
      }
      default:
        return rd.read_string_field(m.version);
    }
  });
  if (!ok || !r.finish()) return std::nullopt;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (!seen[i]) return std::nullopt;
  }
  if (!seen[0]) m.format_version = kLockFormatVersion;
  return m;
}

std::string lock_hostname_from_env() {
  if (auto h = utf8_env("HOSTNAME")) return *h;
  if (auto h = utf8_env("HOST")) return *h;
  return "unknown";
}

void drop_lock_from_forks(int fd) { HeldLocks::instance().remove(fd); }
int open_kept_from_forks(const std::function<int()>& open) {
  return HeldLocks::instance().open_and_add(open);
}

Result<bool> create_private_dir(const std::filesystem::path& path) {
  // "data/" names the directory "data".
  const std::filesystem::path dir =
      path.has_filename() || !path.has_parent_path() ? path : path.parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return false;
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return unexpected(OrviError::io_errno(ec.value()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Lost a race with another creator: the directory is not ours.
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return false;
    return unexpected(OrviError::io_errno(err == EEXIST ? ENOTDIR : err));
  }
  // The creation mask may have taken bits away; the directory is ours.
  if (::chmod(dir.c_str(), 0700) != 0) return unexpected(OrviError::io_errno(errno));
  return true;
}

std::optional<LockMetadata> DataDirLock::read_existing_meta(
    const std::filesystem::path& lock_path) {
  auto text = read_whole_file(lock_path);
  if (!text) return std::nullopt;
  return LockMetadata::parse(*text);
}

Result<DataDirLock> DataDirLock::acquire(const std::filesystem::path& data_dir) {
  HV_TRY(create_private_dir(data_dir));
  std::filesystem::path path = data_dir / kLockFileName;
  const std::string dir_text = data_dir.string();

  // Opened and registered for the fork handler in one step (see
  // open_kept_from_forks).
  std::unique_ptr<File> file;
  std::optional<OrviError> open_failed;
  const int fd = open_kept_from_forks([&] {
    auto opened =
        file_system().open(path, OpenOptions{OpenMode::ReadWrite, 0600, /*force_mode=*/true});
    if (!opened) {
      open_failed = std::move(opened.error());
      return -1;
    }
    file = std::move(*opened);
    return file->native_handle();
  });
  if (open_failed) return unexpected(std::move(*open_failed));
  if (fd < 0) return unexpected(OrviError::io("the file system offers no lockable handle"));
  // From here on the handle owns the file: an early return closes it, which
  // also drops the lock once taken.
  DataDirLock lock(std::move(path), std::move(file));

  if (auto meta = read_existing_meta(lock.path_); meta && meta->format_version >= 2) {
    return unexpected(
        OrviError::IncompatibleLockVersion{dir_text, kLockFormatVersion, meta->format_version});
  }

  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) return unexpected(OrviError::io_errno(err));
    std::optional<LockMetadata> holder;
    for (int attempt = 0; attempt < kHolderReadAttempts; ++attempt) {
      holder = read_existing_meta(lock.path_);
      if (holder) break;
      std::this_thread::sleep_for(kHolderReadPause);
    }
    if (holder) {
      return unexpected(OrviError::LockHeldByProcess{dir_text, holder->pid, holder->hostname,
                                                     holder->version, holder->open_ts_ms});
    }
    return unexpected(
        OrviError::LockHeldByProcess{dir_text, 0, "unreadable", "unreadable", 0});
  }

  LockMetadata meta;
  meta.format_version = kLockFormatVersion;
  meta.pid = static_cast<std::uint32_t>(::getpid());
  meta.hostname = lock_hostname_from_env();
  meta.open_ts_ms = wall_clock_ms_since_epoch();
  meta.version = std::string(kHalvaneVersion);
  const std::string text = meta.to_pretty_json();

  // Nothing has moved the file position from 0: the record goes to the start.
  HV_TRY(lock.file_->truncate(0));
  HV_TRY(lock.file_->write(text));
  return lock;
}

DataDirLock::DataDirLock(std::filesystem::path path, std::unique_ptr<File> file)
    : path_(std::move(path)), file_(std::move(file)), owner_pid_(::getpid()) {}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), owner_pid_(other.owner_pid_) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    owner_pid_ = other.owner_pid_;
  }
  return *this;
}

DataDirLock::~DataDirLock() { release(); }

void DataDirLock::release() noexcept {
  if (!file_) return;
  // A forked child that drops its copy only closes its descriptor (already
  // pointed at /dev/null by HeldLocks): the lock belongs to the open file
  // description it shares with the owner.
  if (::getpid() == owner_pid_) {
    ::flock(file_->native_handle(), LOCK_UN);
    drop_lock_from_forks(file_->native_handle());
  }
  file_.reset();
}

}  // namespace halvane
