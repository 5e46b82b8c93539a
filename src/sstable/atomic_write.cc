#include "sstable/atomic_write.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace halvane {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);  // the result of closing is not examined
    fd_ = -1;
  }

 private:
  int fd_;
};

// The directory to create and sync; empty optional when the path has no parent.
bool parent_of(const fs::path& target, fs::path* parent) {
  if (target.empty() || target == target.root_path()) return false;
  fs::path p = target.parent_path();
  if (p.empty()) p = ".";
  *parent = p;
  return true;
}

std::string temp_name(const fs::path& target) {
  fs::path name = target.filename();
  std::string s = name.string();
  if (s.empty() || s == "." || s == "..") s = "tmp";
  return s + ".tmp";
}

}  // namespace

fs::path atomic_write_temp_path(const fs::path& target) {
  fs::path parent;
  if (!parent_of(target, &parent)) parent = ".";
  return parent / temp_name(target);
}

SstResult<void> atomic_write(const fs::path& target, std::span<const uint8_t> data) {
  return atomic_write(target,
                      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

SstResult<void> atomic_write(const fs::path& target, std::string_view data) {
  fs::path parent;
  if (!parent_of(target, &parent)) return unexpected(SstError::io("path has no parent"));

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return unexpected(SstError::io(ec.value()));

  const fs::path tmp = parent / temp_name(target);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return unexpected(SstError::io(errno));

  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(SstError::io(errno));
    }
    if (n == 0) return unexpected(SstError::io("failed to write whole buffer"));
    p += n;
    left -= static_cast<size_t>(n);
  }
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return unexpected(SstError::io(errno));
  }
  fd.close();

  if (::rename(tmp.c_str(), target.c_str()) != 0) return unexpected(SstError::io(errno));

  // Make the rename itself durable; a failure here does not undo the success.
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

}  // namespace halvane
