#include "sstable/atomic_write.h"

#include "core/fs.h"

namespace halvane {

namespace fs = std::filesystem;

namespace {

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

SstError sst_io_error(const OrviError& e) {
  if (const auto* io = e.get_if<OrviError::Io>(); io != nullptr && io->os_code != 0) {
    return SstError::io(io->os_code);
  }
  if (const auto* io = e.get_if<OrviError::Io>()) return SstError::io(io->message);
  return SstError::io(e.message());
}

SstResult<void> atomic_write(const fs::path& target, std::string_view data) {
  return atomic_write(target, std::span<const std::string_view>(&data, 1));
}

SstResult<void> atomic_write(const fs::path& target, std::span<const std::string_view> pieces) {
  fs::path parent;
  if (!parent_of(target, &parent)) return unexpected(SstError::io("path has no parent"));
  // The directory sync is part of it: without it the new name may not
  // survive a crash, while callers go on to drop what the file now holds
  // (log segments, older tables).
  if (auto replaced = file_system().replace_file(target, parent / temp_name(target), pieces);
      !replaced) {
    return unexpected(sst_io_error(replaced.error()));
  }
  return {};
}

}  // namespace halvane
