// The POSIX file system behind a class of its own, for tests that put a
// file system in place to watch or slow one kind of call: derive, override
// that call and pass on to base().
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/fs.h"

namespace halvane::test {

class PassThroughFs : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::filesystem::path& path,
                                     const OpenOptions& options) override {
    return base().open(path, options);
  }
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return base().rename(from, to);
  }
  Result<void> remove(const std::filesystem::path& path) override { return base().remove(path); }
  Result<void> remove_dir(const std::filesystem::path& dir) override {
    return base().remove_dir(dir);
  }
  Result<std::vector<std::string>> list(const std::filesystem::path& dir) override {
    return base().list(dir);
  }
  Result<void> sync_dir(const std::filesystem::path& dir) override { return base().sync_dir(dir); }
  Result<void> create_dirs(const std::filesystem::path& dir) override {
    return base().create_dirs(dir);
  }
  Result<bool> exists(const std::filesystem::path& path) override { return base().exists(path); }
  Result<std::uint64_t> file_size(const std::filesystem::path& path) override {
    return base().file_size(path);
  }
  Result<std::unique_ptr<File>> open_unnamed(const std::filesystem::path& dir) override {
    return base().open_unnamed(dir);
  }
  Result<void> link_unnamed(File& file, const std::filesystem::path& path) override {
    return base().link_unnamed(file, path);
  }
  Result<std::unique_ptr<File>> open_scratch(const std::filesystem::path& dir) override {
    return base().open_scratch(dir);
  }

 protected:
  static FileSystem& base() { return posix_file_system(); }
};

}  // namespace halvane::test
