// dag.snap: the binary snapshot of the causal graph that drain writes and the
// next opening reads back. Little-endian, no padding, no checksum:
//   "ORVICDAG" | u32 version (1) | u64 sstable_seq | u32 node count N | N nodes
// node: 16-byte id | u64 wall_ms | u16 logical | u32 E | E ids | u32 C | C ids.
#pragma once

#include <cstdint>
#include <filesystem>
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
// write, fsync, rename over `path`. Creates missing parent directories. On
// failure the previous file at `path` is untouched.
DagSnapResult<void> save_dag(const std::filesystem::path& path,
                             std::span<const DagNodeSnapshot> nodes, std::uint64_t sstable_seq);

// Decodes bytes of a dag.snap; all or nothing. Counts are checked against the
// bytes left before anything is reserved for them; bytes after the last node
// are ignored.
DagSnapResult<std::vector<DagNodeSnapshot>> decode_dag(std::span<const std::uint8_t> bytes);

// Reads and decodes the file at `path` (nodes in file order).
DagSnapResult<std::vector<DagNodeSnapshot>> load_dag(const std::filesystem::path& path);

}  // namespace halvane
