/*
 * Stores each named snapshot as one small JSON file and uses the time and tenant in it to undo
 * later writes. Creation checks its arguments, stamps the snapshot from the engine's clock and
 * saves it through a temporary file and a rename. Rollback loads the file, takes its timestamp as
 * the cut and soft-deletes what that tenant wrote after it. The file helpers report SnapshotError,
 * which the two engine operations turn into OrviError. Saving and loading validate the id before
 * any path is built from it.
 */
#include "engine/snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/file_io.h"
#include "core/fs.h"
#include "engine/config.h"
#include "engine/engine_internal.h"

namespace halvane {

namespace fs = std::filesystem;

namespace {

// The position of a name here is the index that parse() switches on and the bit it tests in
// `seen`, so a reordering has to be made in both places, and in to_json() to keep the written key
// order the same.
constexpr std::string_view kFields[] = {"snapshot_id",        "name",
                                        "description",        "created_at_wall_ms",
                                        "created_at_logical", "tenant_id",
                                        "record_count"};
// Index of "description" in kFields, the one key that may be missing.
constexpr std::size_t kDescriptionField = 2;
const JsonStructSpec kSpec{"struct NamedSnapshot", "struct NamedSnapshot with 7 elements", kFields, 7};

SnapshotError os_error(int err) {
  return SnapshotError{SnapshotError::Kind::Os, os_error_text(err)};
}

SnapshotError invalid_input(std::string message) {
  return SnapshotError{SnapshotError::Kind::InvalidInput, std::move(message)};
}

// The errno of a failure of the file-system seam; a write that accepted
// nothing carries none and is reported as EIO.
int os_code_of(const OrviError& e) {
  const auto* io = e.get_if<OrviError::Io>();
  return io != nullptr && io->os_code != 0 ? io->os_code : EIO;
}

// The whole file as text; a file that is not UTF-8 is an InvalidData error.
SnapshotResult<std::string> read_text(const fs::path& path) {
  auto read = file_io::read_file(path);
  if (!read) return unexpected(os_error(os_code_of(read.error())));
  std::string text = std::move(*read);
  if (!is_valid_utf8(text)) {
    return unexpected(
        SnapshotError{SnapshotError::Kind::InvalidData, "stream did not contain valid UTF-8"});
  }
  return text;
}

// Whether the name's extension (the text after its last dot, that dot not
// being the name's first character) is exactly "json".
bool has_json_extension(std::string_view name) {
  // Only the last dot counts: "a.tmp.json" passes, while ".json" (dot at 0), "a.json.tmp" and
  // "a.JSON" do not.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  if (name == "..") return false;
  return name.substr(dot + 1) == "json";
}

SnapshotResult<void> write_all(const fs::path& path, std::string_view text) {
  auto file = file_system().open(path, OpenOptions{OpenMode::Replace});
  if (!file) return unexpected(os_error(os_code_of(file.error())));
  if (auto written = (*file)->write(text); !written) return unexpected(os_error(os_code_of(written.error())));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// NamedSnapshot

std::string NamedSnapshot::to_json() const {
  std::string out;
  JsonWriter w(out, /*pretty=*/true);
  w.begin_object();
  w.key("snapshot_id").string(snapshot_id);
  w.key("name").string(name);
  w.key("description");
  if (description) {
    w.string(*description);
  } else {
    // The key is written even without a description, so the file has all seven keys; parse() reads
    // the null back as an absent description.
    w.null();
  }
  w.key("created_at_wall_ms").u64(created_at_wall_ms);
  w.key("created_at_logical").u64(created_at_logical);
  w.key("tenant_id").string(tenant_id);
  w.key("record_count").u64(record_count);
  w.end_object();
  return out;
}

// Decodes in two stages: the callback stores each value by its field index, then the bits gathered
// in `seen` show which keys were missing. The caller gets either a complete snapshot or an error,
// never a partly filled one.
JsonResult<NamedSnapshot> NamedSnapshot::parse(std::string_view text) {
  NamedSnapshot s;
  JsonReader r(text);
  std::uint64_t seen = 0;
  HV_TRY(json_read_struct(r, kSpec, seen, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    switch (i) {
      case 0: return rr.read_string_field(s.snapshot_id);
      case 1: return rr.read_string_field(s.name);
      case 2: {
        // A null has to be tried before the string, since both are accepted here and
        // read_string_field is used only for the second.
        HV_TRY_ASSIGN(bool is_null, rr.read_null());
        if (is_null) {
          s.description.reset();
          return {};
        }
        std::string d;
        HV_TRY(rr.read_string_field(d));
        s.description = std::move(d);
        return {};
      }
      case 3: {
        HV_TRY_ASSIGN(s.created_at_wall_ms, rr.read_u64());
        return {};
      }
      case 4: {
        HV_TRY_ASSIGN(s.created_at_logical, rr.read_u16());
        return {};
      }
      case 5: return rr.read_string_field(s.tenant_id);
      // Index 6, record_count: the spec has seven fields, so no other index is left for this
      // branch.
      default: {
        HV_TRY_ASSIGN(s.record_count, rr.read_u64());
        return {};
      }
    }
  }));
  for (std::size_t i = 0; i < 7; ++i) {
    // With seven fields, seen = 0b1111011 (bit 2 clear) passes without a description, while
    // 0b1111101 (bit 1 clear) fails and names "name" as the missing field.
    if (i == kDescriptionField) continue;
    if (!((seen >> i) & 1u)) return unexpected(r.error(json_msg_missing_field(kFields[i])));
  }
  // Runs after the field checks, so a text with both a missing field and trailing content reports
  // the missing field.
  HV_TRY(r.finish());
  return s;
}

// ---------------------------------------------------------------------------
// Files

SnapshotResult<void> validate_snapshot_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxSnapshotIdBytes) {
    return unexpected(invalid_input("snapshot_id must be 1-256 characters"));
  }
  // The character loop would refuse these two as well; testing them first gives them their own
  // message.
  if (id == "." || id == "..") return unexpected(invalid_input("invalid snapshot_id"));
  // The id becomes a file name in snapshot_path(). With '/' and '.' both refused, it can neither
  // name another directory nor bring an extension of its own. The test is per byte, so the bytes
  // of a non-ASCII letter fail too.
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) {
      return unexpected(invalid_input(
          "snapshot_id may only contain alphanumeric characters, hyphens, and underscores"));
    }
  }
  return {};
}

fs::path snapshot_path(const fs::path& data_dir, std::string_view id) {
  return data_dir / kSnapshotDirName / (std::string(id) + ".json");
}

// Works in three steps: collect the names, decode the files that qualify, then sort. The directory
// is closed before the first file is read, so the early return on a read failure has no handle to
// release.
SnapshotResult<std::vector<NamedSnapshot>> list_snapshots(const fs::path& data_dir) {
  std::vector<NamedSnapshot> out;
  const fs::path dir = data_dir / kSnapshotDirName;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return unexpected(os_error(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end;
    // clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved at once because closedir may overwrite errno.
      const int err = errno;
      if (err != 0) {
        ::closedir(d);
        return unexpected(os_error(err));
      }
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // The name is copied because the entry's buffer may be reused by the next readdir.
    names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    if (!has_json_extension(name)) continue;
    auto text = read_text(dir / name);
    if (!text) return unexpected(std::move(text).error());
    auto parsed = NamedSnapshot::parse(*text);
    // One undecodable file does not hide the other snapshots. A file that cannot be read, or is
    // not UTF-8, has already ended the call above.
    if (!parsed) continue;
    out.push_back(std::move(*parsed));
  }
  // Only the wall time is compared, so two snapshots of the same millisecond keep the directory's
  // order even when their logical counters differ.
  std::stable_sort(out.begin(), out.end(), [](const NamedSnapshot& a, const NamedSnapshot& b) {
    return a.created_at_wall_ms > b.created_at_wall_ms;
  });
  return out;
}

// Has three outcomes: an error, an empty optional when there is no such file, or the snapshot.
// Unlike list_snapshots(), a file that does not decode is an error here, since the caller asked
// for that one.
SnapshotResult<std::optional<NamedSnapshot>> load_snapshot(const fs::path& data_dir,
                                                           std::string_view id) {
  HV_TRY(validate_snapshot_id(id));
  const fs::path path = snapshot_path(data_dir, id);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::optional<NamedSnapshot>();
  HV_TRY_ASSIGN(std::string text, read_text(path));
  auto parsed = NamedSnapshot::parse(text);
  if (!parsed) {
    return unexpected(
        SnapshotError{SnapshotError::Kind::InvalidData, parsed.error().to_string()});
  }
  return std::optional<NamedSnapshot>(std::move(*parsed));
}

std::optional<std::string> check_snapshot_name(std::string_view name) {
  if (name.size() > kMaxSnapshotNameBytes) return std::string("snapshot name must be <= 256 chars");
  return std::nullopt;
}

std::optional<std::string> check_snapshot_description(const std::optional<std::string>& description) {
  if (description && description->size() > kMaxSnapshotDescriptionBytes) {
    return std::string("snapshot description must be <= 1024 chars");
  }
  return std::nullopt;
}

std::string new_snapshot_id() {
  // The prefix (5 bytes) and the hyphenated UUID (36) make 41 bytes of letters, digits and
  // hyphens, which validate_snapshot_id() accepts.
  return std::string(kSnapshotIdPrefix) + EventId::random_v4().to_string();
}

SnapshotResult<void> save_snapshot(const fs::path& data_dir, const NamedSnapshot& s) {
  HV_TRY(validate_snapshot_id(s.snapshot_id));
  const fs::path dir = data_dir / kSnapshotDirName;
  if (auto made = file_system().create_dirs(dir); !made) return unexpected(os_error(os_code_of(made.error())));
  const std::string text = s.to_json();
  const fs::path target = snapshot_path(data_dir, s.snapshot_id);
  // The temporary file sits in the target's own directory, so the rename stays within one file
  // system. Its extension is not "json", so list_snapshots() passes over it if it is left behind.
  const fs::path tmp = dir / (s.snapshot_id + ".tmp");
  HV_TRY(write_all(tmp, text));
  if (auto renamed = file_system().rename(tmp, target); !renamed) {
    (void)file_system().remove(tmp);
    return unexpected(os_error(os_code_of(renamed.error())));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Engine operations

Result<std::string> StorageEngine::create_snapshot(const TenantId& tenant_id, std::string_view name,
                                                   const std::optional<std::string>& description) {
  if (auto bad = check_snapshot_name(name)) return unexpected(OrviError::input_validation(*bad));
  if (auto bad = check_snapshot_description(description)) {
    return unexpected(OrviError::input_validation(*bad));
  }
  if (auto valid = TenantId::validate(tenant_id.view()); !valid) {
    return unexpected(OrviError::invalid_tenant_id(valid.error()));
  }
  // One clock reading supplies both the wall and the logical part; together they form the cut a
  // later rollback uses.
  const HybridTimestamp at = clock_->now();
  NamedSnapshot s;
  s.snapshot_id = new_snapshot_id();
  s.name = std::string(name);
  s.description = description;
  s.created_at_wall_ms = at.wall_ms;
  s.created_at_logical = at.logical;
  s.tenant_id = tenant_id.str();
  s.record_count = total_memory_records() + sstable_record_count();
  if (auto saved = save_snapshot(data_dir_, s); !saved) {
    return unexpected(OrviError::internal("failed to save snapshot: " + saved.error().message));
  }
  return s.snapshot_id;
}

Result<std::uint64_t> StorageEngine::rollback_to_snapshot(std::string_view snapshot_id) {
  auto loaded = load_snapshot(data_dir_, snapshot_id);
  if (!loaded) return unexpected(OrviError::internal("load snapshot: " + loaded.error().message));
  // The outer result holds a load error, the inner optional a missing file; each gets its own
  // message.
  if (!*loaded) return unexpected(OrviError::internal("snapshot not found"));
  const NamedSnapshot& snap = **loaded;
  // The tenant comes from a file, and parse() accepts any string there, so it is checked again
  // before use.
  if (auto valid = TenantId::validate(snap.tenant_id); !valid) {
    return unexpected(OrviError::invalid_tenant_id(valid.error()));
  }
  const HybridTimestamp cut = snap.created_at();
  const TenantId tenant(snap.tenant_id);

  // The rollback deletes what was visible when it started: records a writer
  // commits after this reading are left alone, so the work is bounded by
  // what the tenant held then. The records are gathered in one pass; each
  // is then deleted unless already deleted (by another rollback, say), and
  // only the deletions this call made are counted. A record whose newest
  // copy was read from the table files is deleted from that copy, with no
  // point read, while no other change of a stored record intervenes.
  std::uint64_t changes = record_changes_.load();
  const HybridTimestamp start = clock_->now();
  const LaterRecords later = later_records(tenant, cut, start);
  std::uint64_t deleted = 0;
  std::uint64_t failures = 0;
  // Sorts each outcome: an error counts as a failure and does not stop the loop, an empty value
  // means there was nothing left to delete, and a timestamp counts as a deletion.
  auto tally = [&](const Result<std::optional<HybridTimestamp>>& r) {
    changes += 2;  // one change_record, begun and ended
    if (!r) {
      ++failures;
    } else if (*r) {
      ++deleted;
    }
    // The memtables fill with the marked copies as with writes.
    maybe_rotate_after_write();
  };
  for (const EventId& id : later.in_memtables) tally(soft_delete_if_live(id, nullptr));
  for (const CausalRecord* r : later.in_tables) {
    // Built afresh for each record, because tally() advances `changes` after every deletion. The
    // expected count thus includes this call's own changes, those of the memtable loop above among
    // them, and only somebody else's change makes it differ.
    const KnownCopy known{r, changes};
    tally(soft_delete_if_live(r->event_id, &known));
  }
  // Failures are only logged; the call still succeeds and returns the number of records it did
  // delete.
  if (failures > 0) {
    std::fprintf(stderr, "orvi: rollback: %llu soft-delete failures (records may be in SSTables)\n",
                 static_cast<unsigned long long>(failures));
  }
  return deleted;
}

}  // namespace halvane
