// Files the store can rebuild from its durable data (snapshots of derived
// state, the checkpoint that names them), written with a checksum kept in a
// sidecar file "<name>.xxh3" beside them. The file itself keeps its format
// byte for byte; only the sidecar is new, so readers that do not know it
// still read the file. A loader takes the content only when the sidecar is
// there and matches: a damaged, torn or unmatched file reads as absent and
// its content is rebuilt, never served.
//
// Sidecar format: one line of text "xxh3-128 <32 lower-case hex digits>
// <size in decimal>\n" over the file's exact bytes.
//
// Thread-safety: the functions keep no state; two writers of the same path
// at once must be kept apart by the caller (they share the temporary files).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace halvane::checked_file {

inline constexpr std::string_view kChecksumSuffix = ".xxh3";

// "<file>.xxh3" beside the file.
std::filesystem::path checksum_path(const std::filesystem::path& file);
// The temporary the sidecar is written through: "<file>.xxh3.tmp".
std::filesystem::path checksum_temp_path(const std::filesystem::path& file);
// The sidecar's text for `bytes`.
std::string checksum_text(std::string_view bytes);

// Writes `bytes` to `tmp`, fsyncs it and renames it over `path`; then writes
// the sidecar the same way through its own temporary, and fsyncs the
// directory. A crash between the two renames leaves a file whose sidecar
// does not match: it reads as absent. Errors are OrviError::Io with the
// operating system's errno.
Result<void> write(const std::filesystem::path& path, const std::filesystem::path& tmp,
                   std::string_view bytes);

// The file's bytes when it and its sidecar can be read and the sidecar
// matches them; nothing otherwise (missing, unreadable, no sidecar, wrong
// size or checksum).
std::optional<std::string> read_verified(const std::filesystem::path& path);

}  // namespace halvane::checked_file
