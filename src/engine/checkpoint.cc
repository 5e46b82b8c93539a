/*
 * Converts the checkpoint manifest to and from JSON and stores it in the data directory. Saving
 * serializes first, then hands the text to checked_file::write with the final and temporary paths.
 * Reading has two routes through the same parse(): load_manifest skips the checksum and reports a
 * manifest that does not decode as an error, while load_manifest_if_valid requires the checksum
 * and turns every reported failure into an empty result.
 */
#include "engine/checkpoint.h"

#include "core/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/checked_file.h"
#include "core/file_io.h"

namespace halvane::checkpoint {

namespace fs = std::filesystem;

namespace {

// A name's position here is also the index that the switch in parse() receives and the bit tested
// in `seen`. A new field therefore needs a case of its own, a line in to_json() and the count of
// 11 raised in the spec and in the loop; without the case, its value would fall into the default
// branch and overwrite embedding_cache_size.
constexpr std::string_view kFields[] = {
    "checkpoint_id",  "sstable_seq",    "hnsw_saved",     "dag_saved",
    "embedding_cache_saved", "hwm_wall_ms", "hwm_logical", "frozen_flushed",
    "dag_node_count", "hnsw_entry_count", "embedding_cache_size"};

const JsonStructSpec kSpec{"struct CheckpointManifest", "struct CheckpointManifest with 11 elements",
                           kFields, 11};

OrviError save_error(const std::string& text) {
  return OrviError::internal("checkpoint manifest: " + text);
}

}  // namespace

std::string CheckpointManifest::to_json() const {
  std::string out;
  JsonWriter w(out, /*pretty=*/true);
  w.begin_object();
  w.key("checkpoint_id").u64(checkpoint_id);
  w.key("sstable_seq").u64(sstable_seq);
  w.key("hnsw_saved").boolean(hnsw_saved);
  w.key("dag_saved").boolean(dag_saved);
  w.key("embedding_cache_saved").boolean(embedding_cache_saved);
  w.key("hwm_wall_ms").u64(hwm_wall_ms);
  w.key("hwm_logical").u64(hwm_logical);
  w.key("frozen_flushed").u64(frozen_flushed);
  w.key("dag_node_count").u64(dag_node_count);
  w.key("hnsw_entry_count").u64(hnsw_entry_count);
  w.key("embedding_cache_size").u64(embedding_cache_size);
  w.end_object();
  return out;
}

JsonResult<CheckpointManifest> CheckpointManifest::parse(std::string_view text) {
  CheckpointManifest m;
  JsonReader r(text);
  std::uint64_t seen = 0;
  HV_TRY(json_read_struct(r, kSpec, seen, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    switch (i) {
      case 0: { HV_TRY_ASSIGN(m.checkpoint_id, rr.read_u64()); break; }
      case 1: { HV_TRY_ASSIGN(m.sstable_seq, rr.read_u64()); break; }
      case 2: { HV_TRY_ASSIGN(m.hnsw_saved, rr.read_bool()); break; }
      case 3: { HV_TRY_ASSIGN(m.dag_saved, rr.read_bool()); break; }
      case 4: { HV_TRY_ASSIGN(m.embedding_cache_saved, rr.read_bool()); break; }
      case 5: { HV_TRY_ASSIGN(m.hwm_wall_ms, rr.read_u64()); break; }
      case 6: { HV_TRY_ASSIGN(m.hwm_logical, rr.read_u16()); break; }
      case 7: { HV_TRY_ASSIGN(m.frozen_flushed, rr.read_u64()); break; }
      case 8: { HV_TRY_ASSIGN(m.dag_node_count, rr.read_u64()); break; }
      case 9: { HV_TRY_ASSIGN(m.hnsw_entry_count, rr.read_u64()); break; }
      default: { HV_TRY_ASSIGN(m.embedding_cache_size, rr.read_u64()); break; }
    }
    return {};
  }));
  // Bit i of `seen` stands for kFields[i]: an object without dag_saved leaves bit 3 clear, and the
  // error names that field. With several missing, the first in table order is reported.
  for (std::size_t i = 0; i < 11; ++i) {
    if (!((seen >> i) & 1u)) return unexpected(r.error(json_msg_missing_field(kFields[i])));
  }
  HV_TRY(r.finish());
  return m;
}

Result<std::optional<CheckpointManifest>> load_manifest(const fs::path& data_dir) {
  const fs::path path = data_dir / kFileName;
  std::error_code ec;
  (void)fs::status(path, ec);
  // A status call that fails for another reason, such as a denied permission, also counts as no
  // manifest; only a failed read or decode after this point is an error.
  if (ec || !fs::exists(path, ec)) return std::optional<CheckpointManifest>();
  HV_TRY_ASSIGN(const std::string text, file_system().read_file(path));
  auto parsed = CheckpointManifest::parse(text);
  if (!parsed) return unexpected(OrviError::Io{0, parsed.error().to_string()});
  return std::optional<CheckpointManifest>(std::move(*parsed));
}

Result<void> save_manifest(const fs::path& data_dir, const CheckpointManifest& m) {
  const std::string text = m.to_json();
  const fs::path tmp = data_dir / kTempFileName;
  const fs::path target = data_dir / kFileName;
  // The renames (file and checksum) are made durable before the log the
  // checkpoint makes redundant goes.
  if (auto written = checked_file::write(target, tmp, text); !written) {
    return unexpected(save_error(written.error().get_if<OrviError::Io>()->message));
  }
  return {};
}

std::optional<CheckpointManifest> load_manifest_if_valid(const fs::path& data_dir) {
  // Parsing uses the very text that passed the checksum, so the file is not read again between the
  // check and its use.
  auto text = checked_file::read_verified(data_dir / kFileName);
  if (!text) return std::nullopt;
  auto parsed = CheckpointManifest::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace halvane::checkpoint
