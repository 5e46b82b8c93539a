// Checks and clean-up that opening a data directory runs before it trusts
// what it finds there. Both run on the opening thread, under the data
// directory's lock, before the engine is shared.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace halvane {

class WalManager;

// Removes the temporary files that an interrupted write leaves behind: table
// files of a flush or compaction ("L0-*.sst.tmp", "L1-*.sst.tmp"), the
// manifest's, snapshots' and checkpoint's temporaries and checksum
// temporaries: every regular file named "*.tmp" in the data directory, its
// table directory "sstables" and its named-snapshot directory "snapshots".
// No temporary is ever read back, so none holds anything the store needs.
// Returns the names removed (relative to the data directory); a file that
// cannot be removed is left.
std::vector<std::string> remove_interrupted_writes(const std::filesystem::path& data_dir);

// Refuses a table directory that holds table files but no usable manifest
// (manifest.json missing, or empty or blank): opening it would show an
// empty store and lose every record only the tables hold. The one state
// that is no damage is a crash between the very first table write and the
// manifest's first write: then the log still holds every record of those
// files, and opening goes on (the next flush writes the manifest). Fails with
// an SstableError naming what it found.
Result<void> check_table_manifest(const std::filesystem::path& table_dir, const WalManager& wal);

}  // namespace halvane
