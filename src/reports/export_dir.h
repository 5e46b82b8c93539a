// Writing an export into the folder a caller names. The folder is shared:
// with earlier exports, with other exports and imports (from this process or
// others) and with the user's own files. So an export
//  - waits for the folder's lock (ExportDirLock, engine/portability.h),
//    with a stop test so that a caller can give up waiting;
//  - builds the whole bundle in a staging directory inside the folder and
//    swaps it in name by name, so that a failure puts back what was there
//    and a crash never leaves files of two exports side by side;
//  - replaces only what an export wrote: MANIFEST.json, records.json and
//    chain_links.log at the top, and in lineage/ the files that read as an
//    export's lineage files (is_export_lineage_file), plus any file at a
//    path the new export writes. Everything else stays.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/engine.h"
#include "reports/export.h"

namespace halvane {

// Whether a file name in lineage/ is one an export gives its lineage files:
// a label (eight lower-case hexadecimal digits, or a whole id in its
// lower-case hyphenated text form) followed by ".md".
bool is_export_lineage_name(std::string_view name);

// How many leading bytes of a lineage file is_export_lineage_file needs at
// most: the header with the longest label and tenant id.
std::size_t export_lineage_head_size();

// Whether a file of lineage/ named `name` whose content starts with `head`
// (its first export_lineage_head_size() bytes, or all of a shorter file) is
// an export's: its name is an export's (is_export_lineage_name) and its
// content starts with the header an export writes there (the heading naming
// that same label, a tenant line with a valid tenant id, the projection
// line), or holds nothing of its own: empty, or zero bytes, which is what a
// power cut can leave of a lineage file an export wrote (they are not
// synced; where the head is all zero bytes, the export reads the rest of the
// file too and takes it only when that is all zero bytes as well). Any other
// file is the user's, whatever its name.
bool is_export_lineage_file(std::string_view name, std::string_view head);

// Whether a name in the folder is that of an export's staging directory:
// ".export-staging-" and an id in its lower-case hyphenated text form.
bool is_export_staging_name(std::string_view name);

// Creates `out_dir` (empty: the working directory) with its missing parents
// and takes its lock exclusively, waiting while another export into it, from
// this process or another, holds the lock or an import reads from it.
// `stop` is asked between polls of the lock; when it answers true the wait
// ends with "export: lock ... failed: Interrupted system call (os error 4)"
// and nothing is written. Errors: "export: create_dir \"<dir>\" failed: <os
// error>", "export: lock \"<dir>\" failed: <os error>".
Expected<ExportDirLock, std::string> lock_export_dir(const std::string& out_dir,
                                                     const ExportDirLock::StopCheck& stop = {});

// Runs a step of an export that needs no interpreter: the look at lineage/
// before the swap and the removal of the files the export replaced. The
// binding runs it with the interpreter lock released. Empty: run in place.
using ExportUnlockedRunner = std::function<void(const std::function<void()>& step)>;

// Writes the bundle as the export in `out_dir`, whose lock (lock_export_dir)
// the caller holds. Afterwards the folder's export files (see the top of
// this header) are exactly the bundle's, nothing of an earlier export
// stays, and every other entry, in lineage/ too, is untouched. A lineage/
// that is missing, or holds nothing but files the export replaces, is
// replaced whole (one rename each way); otherwise its export files are
// replaced one by one; one the export emptied and writes nothing into is
// removed.
//
// The bundle is built whole in a staging directory inside `out_dir`
// (".export-staging-<uuid>"; the files import_memory reads are synced), the
// replaced files present are moved into its old/ (MANIFEST.json first, then
// records.json, then the rest) and the bundle's moved in (lineage files,
// chain_links.log, records.json, and MANIFEST.json last), with directory
// syncs in between, so that even after a crash any records.json sits with
// its own export's chain_links.log (or none when that export has none) and
// MANIFEST.json only with its own export. A failure undoes every move, so
// `out_dir` is left as it was. A process killed in between leaves perhaps no
// export in `out_dir` and the earlier one (or part of it) in the staging
// directory's old/; never files of two exports side by side. Those staging
// directories are removed only once a later export stands, so a failure
// loses nothing of them either; an entry a user put into lineage/ in the
// instant an export moved it aside goes back into lineage/ first, and a
// staging directory holding one that cannot go back stays.
//
// Errors, each naming the path in `out_dir` (or the staging directory) it
// concerns: "export: create_dir \"<dir>\" failed: <os error>" (also for a
// lineage that is not a directory, a symlink to one included, while the
// bundle has lineage files; nothing is changed then), "export: write
// \"<path>\" failed: <os error>" and "export: sync \"<path>\" failed: <os
// error>"; replaced files that could not be put back are kept in the
// staging directory, named at the end of the message. Through the
// file-system seam, except the creation of `out_dir` itself and its lock.
Expected<void, std::string> write_export_bundle(const std::string& out_dir,
                                                const ExportDirLock& held,
                                                const ExportBundle& bundle,
                                                const ExportUnlockedRunner& run_unlocked = {});

// lock_export_dir, then write_export_bundle under that lock.
Expected<void, std::string> write_export_bundle(const std::string& out_dir,
                                                const ExportBundle& bundle);

}  // namespace halvane
