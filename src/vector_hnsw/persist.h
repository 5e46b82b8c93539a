// hnsw.snap: the vectors of the time-bucketed HNSW index (not its graphs),
// saved by a clean shutdown and read back, all or nothing, at the next open.
//
// Layout, little-endian, no padding: "ORVIHNSW", u32 version 1, u32 record
// count, then the records. A record: u32 tenant length, the tenant bytes, u64
// bucket id, u32 entry count n, u32 vector length dim, then n entries of
// 16-byte event id, u64 wall_ms, u16 logical and dim floats. Its checksum
// lives in the sidecar "hnsw.snap.xxh3" (core/checked_file.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "vector_hnsw/bucketed.h"

namespace halvane {

inline constexpr char kHnswSnapshotMagic[8] = {'O', 'R', 'V', 'I', 'H', 'N', 'S', 'W'};
inline constexpr uint32_t kHnswSnapshotVersion = 1;
inline constexpr const char* kHnswSnapshotFileName = "hnsw.snap";

// The file image of `buckets`, in their order. A record declares one vector
// length for all its entries, so a bucket whose vectors differ in length is
// written as several records with the same tenant and bucket id, one per run
// of equal lengths, keeping the entries in order (the reader recomputes
// buckets from the timestamps). Fails only on counts beyond the format's u32
// fields.
Result<std::vector<uint8_t>> serialize_snapshot(const HnswSnapshot& buckets);

// Serialises and writes `path` through the sibling temporary file with the
// extension "tmp" (fsync, then rename over `path`), then its checksum
// sidecar. Creates missing parent directories. A failure leaves the temporary
// file behind.
Result<void> save_snapshot(const std::filesystem::path& path, const HnswSnapshot& buckets);

// Decodes a whole file image. Every failure rejects the whole file: a short
// or damaged image, a wrong magic or version, a tenant id that breaks the
// tenant rules. Counts are checked against the bytes left before anything is
// reserved; bytes after the last record are ignored.
Result<HnswSnapshot> decode_snapshot(std::span<const uint8_t> image);

// The snapshot at `path` when its checksum sidecar matches and it decodes;
// nothing otherwise (the caller rebuilds the vectors from the tables).
std::optional<HnswSnapshot> load_snapshot_if_valid(const std::filesystem::path& path);

// Reads and decodes `path` without looking at a checksum (a missing or
// unreadable file is an I/O error).
Result<HnswSnapshot> load_snapshot(const std::filesystem::path& path);

}  // namespace halvane
