// checkpoint.json: what the last drain saved, read back by the next opening.
// Pretty JSON with eleven fields in a fixed order; written through the
// sibling "checkpoint.tmp", made durable before the log it covers is
// collected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace halvane::checkpoint {

inline constexpr std::string_view kFileName = "checkpoint.json";
inline constexpr std::string_view kTempFileName = "checkpoint.tmp";

struct CheckpointManifest {
  std::uint64_t checkpoint_id = 0;
  std::uint64_t sstable_seq = 0;
  bool hnsw_saved = false;
  bool dag_saved = false;
  bool embedding_cache_saved = false;
  std::uint64_t hwm_wall_ms = 0;
  std::uint16_t hwm_logical = 0;
  std::uint64_t frozen_flushed = 0;
  std::uint64_t dag_node_count = 0;
  std::uint64_t hnsw_entry_count = 0;
  std::uint64_t embedding_cache_size = 0;

  // Pretty JSON, fields in declaration order, no trailing line feed.
  std::string to_json() const;
  // The object form (every field required, unknown keys ignored, a repeated
  // key refused) or the array of the eleven values.
  static JsonResult<CheckpointManifest> parse(std::string_view text);

  bool operator==(const CheckpointManifest&) const = default;
};

// Nothing when the file's metadata cannot be read (absent); the manifest when
// it reads and decodes; an Io error when it cannot be read or does not
// decode.
Result<std::optional<CheckpointManifest>> load_manifest(const std::filesystem::path& data_dir);

// The checkpoint when checkpoint.json and its checksum sidecar
// "checkpoint.json.xxh3" are there, match and decode; nothing otherwise. The
// snapshots it names are loaded only then.
std::optional<CheckpointManifest> load_manifest_if_valid(const std::filesystem::path& data_dir);

// Writes checkpoint.tmp, fsyncs it, renames it over checkpoint.json, writes
// its checksum sidecar the same way and fsyncs the directory. Failures:
// Internal "checkpoint manifest: {}".
Result<void> save_manifest(const std::filesystem::path& data_dir, const CheckpointManifest& m);

}  // namespace halvane::checkpoint
