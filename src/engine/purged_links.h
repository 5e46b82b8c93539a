// sstables/purged_links.log: the chain links of records that compaction
// removed for good (tombstones past their retention), and those an import
// brought of records its export left out, so that the chain check still
// finds every link and reports the chain intact. Append-only text, one
// line per link (trust/chain.h: purged_link_line); a store without the file
// has purged nothing, or was written before the file existed.
//
// Thread-safety: every member may be called from any thread; one mutex
// guards the pending links, the loaded links and the file's appends.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"
#include "trust/chain.h"

namespace halvane {

class PurgedLinkLog {
 public:
  static constexpr std::string_view kFileName = "purged_links.log";

  explicit PurgedLinkLog(std::filesystem::path table_dir) : dir_(std::move(table_dir)) {}

  // Keeps the link of a record a compaction is dropping, until persist.
  void note(const CausalRecord& record);
  // Keeps a link given as it is (one an import carries), until persist.
  void note(PurgedLink link);
  // Appends the noted links to the file and fsyncs it (and the directory
  // when the file is new); the compaction goes on only after this succeeded,
  // so no record leaves the tables before its link is durable.
  Result<void> persist();
  // The persisted links of one tenant.
  std::vector<PurgedLink> links_of(const TenantId& tenant);
  // Every persisted link.
  std::vector<PurgedLink> all();

 private:
  void load_locked();

  const std::filesystem::path dir_;
  std::mutex mu_;
  std::vector<PurgedLink> pending_;
  std::optional<std::vector<PurgedLink>> loaded_;
};

}  // namespace halvane
