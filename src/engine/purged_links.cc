#include "engine/purged_links.h"

#include "core/fs.h"

namespace halvane {

namespace fs = std::filesystem;

namespace {

// Appends `text` to the file, fsyncs it, and fsyncs the directory when the
// file was created here.
Result<void> append_durably(const fs::path& path, std::string_view text) {
  FileSystem& files = file_system();
  auto existed = files.exists(path);
  if (!existed) return unexpected(std::move(existed).error());
  auto file = files.open(path, OpenOptions{OpenMode::Append});
  if (!file) return unexpected(std::move(file).error());
  // A line feed first, so that a line torn by a crash during an earlier
  // append cannot swallow the first of these lines (blank lines are skipped).
  auto size = (*file)->size();
  if (!size) return unexpected(std::move(size).error());
  if (*size > 0) HV_TRY((*file)->write("\n"));
  HV_TRY((*file)->write(text));
  HV_TRY((*file)->sync());
  if (!*existed) return files.sync_dir(path.parent_path());
  return {};
}

}  // namespace

void PurgedLinkLog::note(const CausalRecord& record) {
  if (auto link = purged_link_of(record)) note(std::move(*link));
}

void PurgedLinkLog::note(PurgedLink link) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(link));
}

Result<void> PurgedLinkLog::persist() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return {};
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

std::vector<PurgedLink> PurgedLinkLog::all() {
  std::lock_guard lock(mu_);
  load_locked();
  return *loaded_;
}

void PurgedLinkLog::load_locked() {
  if (loaded_) return;
  auto text = file_system().read_file(dir_ / std::string(kFileName));
  loaded_ = text ? parse_purged_links(*text) : std::vector<PurgedLink>{};
}

}  // namespace halvane
