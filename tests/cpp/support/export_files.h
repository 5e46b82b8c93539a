// What the export tests share: records with fixed ids, and the files of a
// bundle or a directory tree as a map from relative path (directories with
// a trailing '/') to content.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/record.h"
#include "reports/export.h"
#include "support/engine_fixture.h"

namespace halvane::testing {

inline const TenantId kAcme("acme");

// A record with a fixed id (its first eight digits `prefix`), write time
// `write_ms` and timestamp `ts_ms`.
inline CausalRecord rec(const std::string& prefix, std::uint64_t write_ms, std::uint64_t ts_ms = 0,
                 std::vector<EventId> parents = {}) {
  CausalRecord r = CausalRecord::make_new(kAcme, MemoryScope::User, MemoryType::LongTerm,
                                          note(prefix));
  r.event_id = *EventId::parse(prefix + "-0000-7000-8000-000000000000");
  r.write_ts = HybridTimestamp{write_ms, 0};
  r.timestamp = HybridTimestamp{ts_ms == 0 ? write_ms : ts_ms, 0};
  r.caused_by = std::move(parents);
  return r;
}

inline const std::string* file_of(const ExportBundle& b, const std::string& path) {
  for (const auto& [p, c] : b.files) {
    if (p == path) return &c;
  }
  return nullptr;
}

inline std::vector<std::string> paths_of(const ExportBundle& b) {
  std::vector<std::string> out;
  for (const auto& f : b.files) out.push_back(f.first);
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry under `dir` (directories with a trailing '/'), with the
// content of each file.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = read_file(e.path());
    }
  }
  return out;
}

// The tree a bundle leaves on disk, with `others` beside it.
inline std::map<std::string, std::string> tree_of(const ExportBundle& b,
                                           std::map<std::string, std::string> others = {}) {
  for (const auto& [path, content] : b.files) {
    others[path] = content;
    if (path.find('/') != std::string::npos) others[path.substr(0, path.find('/') + 1)] = "";
  }
  return others;
}

}  // namespace halvane::testing
