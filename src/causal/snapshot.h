// dag.snap: the binary snapshot of the causal graph that drain writes and the
// next opening reads back. Little-endian, no padding, no checksum:
//   "ORVICDAG" | u32 version (1) | u64 sstable_seq | u32 node count N | N nodes
// node: 16-byte id | u64 wall_ms | u16 logical | u32 E | E ids | u32 C | C ids.
// Its checksum lives in the sidecar "dag.snap.xxh3" (core/checked_file.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "causal/dag.h"
#include "core/result.h"

namespace halvane {

inline constexpr char kDagSnapMagic[] = "ORVICDAG";  // 8 bytes, no terminator in the file
inline constexpr std::uint32_t kDagSnapVersion = 1;
inline constexpr std::size_t kDagSnapHeaderBytes = 24;
inline constexpr std::size_t kDagNodeHeadBytes = 30;  // id, wall_ms, logical, effects count

// Why a snapshot could not be written or was refused.
struct DagSnapError {
  enum class Kind : std::uint8_t {
    Io,             // an operating-system error (os_errno set)
    UnexpectedEof,  // "failed to fill whole buffer"
    InvalidData,    // bad magic or version
    InvalidInput,   // unusable target path, or a graph the format cannot hold
  };
  Kind kind = Kind::Io;
  int os_errno = 0;
  std::string message;
};

template <class T>
using DagSnapResult = Expected<T, DagSnapError>;

// The whole file for `nodes` (in the given order). Fails only when a count
// does not fit the format's 32 bits.
DagSnapResult<std::string> serialize_dag(std::span<const DagNodeSnapshot> nodes,
                                         std::uint64_t sstable_seq);

// Writes the file through "<path with extension tmp>": create or truncate,
// write, fsync, rename over `path`, then its checksum sidecar. Creates missing
// parent directories. On failure the previous file at `path` is untouched.
DagSnapResult<void> save_dag(const std::filesystem::path& path,
                             std::span<const DagNodeSnapshot> nodes, std::uint64_t sstable_seq);

// Decodes bytes of a dag.snap; all or nothing. Counts are checked against the
// bytes left before anything is reserved for them; bytes after the last node
// are ignored.
DagSnapResult<std::vector<DagNodeSnapshot>> decode_dag(std::span<const std::uint8_t> bytes);

// The nodes of the file at `path` when its checksum sidecar matches and it
// decodes; nothing otherwise (the caller rebuilds the graph from the tables).
std::optional<std::vector<DagNodeSnapshot>> load_dag_if_valid(const std::filesystem::path& path);

// Reads and decodes the file at `path` (nodes in file order), without
// looking at a checksum.
DagSnapResult<std::vector<DagNodeSnapshot>> load_dag(const std::filesystem::path& path);

}  // namespace halvane
