/*
 * Keeps the chain links of purged records, so that a tenant's chain can still be checked across
 * the gaps they leave. note() queues a link in memory, persist() appends the queue to the file and
 * then to the loaded list, and links_of() answers from that list alone. One mutex guards both the
 * queue and the list.
 */
#include "storage/purged_links.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.h"

namespace halvane {

namespace fs = std::filesystem;

namespace {

// Appends `text` to the file, fsyncs it, and fsyncs the directory when the
// file was created here.
Result<void> append_durably(const fs::path& path, std::string_view text) {
  std::error_code ec;
  // Asked before open(), because O_CREAT would create the file and hide that it was new.
  const bool existed = fs::exists(path, ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(OrviError::io_errno(errno));
  auto written = file_io::write_all(fd, text);
  if (written) written = file_io::fsync_fd(fd);
  ::close(fd);
  if (!written) return written;
  if (!existed) return file_io::fsync_dir(path.parent_path());
  return {};
}

}  // namespace

void PurgedLinkLog::note(const CausalRecord& record) {
  // The link is made before the lock is taken, since finding its time can mean hashing the
  // payload.
  auto link = purged_link_of(record);
  if (!link) return;
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(*link));
}

Result<void> PurgedLinkLog::persist() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return {};
  // Loading has to come before the append: a later read would already hold the new lines, and the
  // insert below would list them twice.
  load_locked();
  std::string text;
  for (const PurgedLink& l : pending_) text += purged_link_line(l);
  if (auto ok = append_durably(dir_ / std::string(kFileName), text); !ok) {
    pending_.clear();
    return ok;
  }
  loaded_->insert(loaded_->end(), pending_.begin(), pending_.end());
  pending_.clear();
  return {};
}

std::vector<PurgedLink> PurgedLinkLog::links_of(const TenantId& tenant) {
  std::lock_guard lock(mu_);
  load_locked();
  std::vector<PurgedLink> out;
  for (const PurgedLink& l : *loaded_) {
    if (l.tenant == tenant) out.push_back(l);
  }
  return out;
}

void PurgedLinkLog::load_locked() {
  if (loaded_) return;
  auto text = file_io::read_file(dir_ / std::string(kFileName));
  loaded_ = text ? parse_purged_links(*text) : std::vector<PurgedLink>{};
}

}  // namespace halvane
