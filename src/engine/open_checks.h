// Checks and clean-up that opening a data directory runs before it trusts
// what it finds there. Both run on the opening thread, under the data
// directory's lock, before the engine is shared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "engine/snapshots.h"  // kSnapshotDirName

namespace halvane {

class WalManager;

inline constexpr std::string_view kTableDirName = "sstables";
// Name prefix of a table directory's unnamed scratch files (a crash can
// interrupt their removal).
inline constexpr std::string_view kScratchFilePrefix = "scratch-";

// Whether a file named `name` in the data directory's subdirectory `dir`
// ("" for the data directory itself) is what an interrupted write leaves
// behind: any "*.tmp" (a table file's "L0-*.sst.tmp" / "L1-*.sst.tmp" of a
// flush or compaction, the manifest's, the snapshots', the checkpoint's and
// the checksum sidecars' temporaries), and in the table directory a
// compaction's scratch file. No temporary is ever read back, so none holds
// anything the store needs.
bool is_interrupted_write(std::string_view dir, std::string_view name);

// Removes, through the file-system seam, every file is_interrupted_write
// names in the data directory, its table directory "sstables" and its
// named-snapshot directory "snapshots". The one clean-up of opening: it runs
// once, under the data directory's lock, before anything is read. Returns
// the names removed (relative to the data directory, in name order); a file
// that cannot be removed (or a directory of such a name) is left.
std::vector<std::string> remove_interrupted_writes(const std::filesystem::path& data_dir);

// Refuses a table directory that holds table files but no usable manifest
// (manifest.json missing, or empty or blank): opening it would show an
// empty store and lose every record only the tables hold. The one state
// that is no damage is a crash between the very first table write and the
// manifest's first write: then the log still holds every record of those
// files, and opening goes on (the next flush writes the manifest). Fails with
// an SstableError naming what it found. `manifest_text` is what
// Manifest::read_text gave: nothing for a missing file; a read error leaves
// the judgement to the manifest's reader.
Result<void> check_table_manifest(const std::filesystem::path& table_dir,
                                  const Result<std::optional<std::string>>& manifest_text,
                                  const WalManager& wal);

}  // namespace halvane
