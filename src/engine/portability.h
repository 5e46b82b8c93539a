// Moving memory into a store outside the write path: the import of an export
// directory's records.json (StorageEngine::import_records) and the backfill
// of embeddings (StorageEngine::reembed), with their reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/result.h"
#include "trust/chain.h"

namespace halvane {

inline constexpr std::string_view kExportRecordsFileName = "records.json";
// Written last by an export: its presence marks a finished one.
inline constexpr std::string_view kExportManifestFileName = "MANIFEST.json";
// Beside records.json: the chain links of the tenant's records that the
// export leaves out, one purged-link line each (trust/chain.h); absent when
// there are none, and in exports written before it existed.
inline constexpr std::string_view kExportChainLinksFileName = "chain_links.log";

inline constexpr std::string_view kImportNote =
    "Records restored with original event_id, timestamps, and causal + chain links preserved; "
    "re-import is idempotent by event_id.";

struct ImportReport {
  std::uint64_t imported = 0;
  // Records whose event id was already stored (any state, any tenant).
  std::uint64_t skipped_duplicates = 0;
  // Imported records that arrived without an embedding and got one.
  std::uint64_t reembedded = 0;
  // Tenants of the imported records, ascending, each once.
  std::vector<std::string> tenants;
  // Every imported tenant's chain verified after the import (true when none).
  bool chain_intact_after = true;
  // At least one tenant was checked.
  bool chain_feature_enabled = false;

  // {"imported","skipped_duplicates","reembedded","tenants",
  //  "chain_intact_after","chain_feature_enabled","note"}, compact.
  std::string to_json() const;
};

struct ReembedReport {
  std::string tenant_id;
  bool embedder_active = false;
  std::uint64_t scanned = 0;
  std::uint64_t embedded = 0;
  std::uint64_t already_embedded = 0;
  std::uint64_t skipped_no_text = 0;
  std::uint64_t errors = 0;
  std::string note;

  // {"tenant_id","embedder_active","scanned","embedded","already_embedded",
  //  "skipped_no_text","errors","note"}, compact.
  std::string to_json() const;
};

// The note of a backfill that ran: "Backfilled {} of {} live records; {}
// already embedded. ...".
std::string reembed_note(std::uint64_t embedded, std::uint64_t scanned,
                         std::uint64_t already_embedded);
// The note when embedding is switched off.
std::string reembed_disabled_note();

// The lock on an export directory: exports into one directory take it
// exclusively and wait for each other, from any process; an import takes it
// shared while it reads records.json and chain_links.log, so that it never
// reads the files of two exports. An advisory flock on the directory itself,
// so the directory gets no file of it; where the file system refuses an
// exclusive flock on a directory (NFS: EBADF, ENOLCK, EOPNOTSUPP, EINVAL,
// even where it grants a shared one), a flock on the file .export.lock in
// the directory instead, made where missing and left in place. Both modes
// choose by that same test (an exclusive flock tried without waiting), so an
// import and an export always lock the same thing. flock locks belong to the
// open file, so two threads of one process wait for each other too.
inline constexpr std::string_view kExportLockFileName = ".export.lock";

class ExportDirLock {
 public:
  enum class Mode : std::uint8_t { Shared, Exclusive };
  // Asked now and then while the lock is waited for (from the waiting
  // thread); true ends the wait.
  using StopCheck = std::function<bool()>;

  // Waits for the lock on the existing directory `dir` (empty: the working
  // directory) and takes it. The wait polls the lock (a few milliseconds
  // apart, 50 at most) and asks `stop` between polls: when it answers true,
  // the wait ends with the Io error EINTR and nothing locked. Io errors carry
  // the errno of the call that failed (the directory's open, the lock file's
  // open, flock). A shared lock on the lock file creates it too where it is
  // missing (so that an export starting there waits for the import); where
  // it cannot be created (a read-only mount), the open's error.
  static Result<ExportDirLock> acquire(const std::filesystem::path& dir, Mode mode,
                                       const StopCheck& stop = {});

  ExportDirLock(ExportDirLock&& other) noexcept;
  ExportDirLock& operator=(ExportDirLock&& other) noexcept;
  ExportDirLock(const ExportDirLock&) = delete;
  ExportDirLock& operator=(const ExportDirLock&) = delete;
  // Unlocks and closes.
  ~ExportDirLock();

  // Whether the lock sits on .export.lock rather than on the directory.
  bool on_lock_file() const { return on_lock_file_; }

 private:
  // Takes over `fd`, opened by open_kept_from_forks, so its lock stays with
  // this process in a forked child too.
  ExportDirLock(int fd, bool on_lock_file);
  void release() noexcept;

  int fd_ = -1;
  bool on_lock_file_ = false;
};

// The flock(2) ExportDirLock calls (flock itself unless replaced); tests put
// another in place to play a file system that refuses locks on directories.
// Returns the one it replaces.
using FlockCall = int (*)(int fd, int operation);
FlockCall set_export_flock_call(FlockCall call);

// Why the records of an export directory could not be read.
struct ExportReadError {
  enum class Kind : std::uint8_t {
    // The file could not be read as UTF-8 text: "import_memory: reading
    // \"<path>\" failed: <error> (expected a ORVI export directory containing
    // records.json)".
    Read,
    // The text is not an array of records: "import_memory: records.json is
    // not a valid ORVI export array: <parser message>".
    Parse,
  };
  Kind kind = Kind::Read;
  std::string message;
};

// Reads <in_dir>/records.json whole and parses it as an array of records.
// Nothing else of the directory is needed: a records.json written or
// filtered by hand imports like an export's. (An export moves records.json in
// by one rename, after the chain_links.log of its own export, so the file is
// always whole and never sits beside another export's links.)
Expected<std::vector<CausalRecord>, ExportReadError> read_export_records(
    const std::filesystem::path& in_dir);

// Reads <in_dir>/chain_links.log: no links when the file is absent; a line
// that does not parse is left out (the chain check then reports the gap). A
// file that exists but cannot be read is a Read error naming it.
Expected<std::vector<PurgedLink>, ExportReadError> read_export_chain_links(
    const std::filesystem::path& in_dir);

}  // namespace halvane
