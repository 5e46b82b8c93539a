/*
 * Turns a causal graph into the bytes of a snapshot file and back. Saving encodes the whole graph
 * in memory before handing the buffer to the checked file writer, so a graph that cannot be
 * encoded never touches the disk. Loading has two routes into the same decoder: one demands a
 * matching checksum and reduces every failure to an empty result, the other skips the checksum and
 * reports the error. The encoder and decoder each spell out the layout, so a change to field order
 * or width in one must be mirrored in the other.
 */
#include "causal/snapshot.h"

#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/checked_file.h"
#include "core/file_io.h"

namespace halvane {
namespace {

// Counts are stored in 32 bits; serialize_dag checks against this limit because its narrowing
// casts would otherwise drop the high bits silently.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

[[maybe_unused]] DagSnapError os_error(int err) {
  return DagSnapError{DagSnapError::Kind::Io, err, os_error_text(err)};
}

// An I/O failure of the shared file helpers, with its errno and text.
DagSnapError io_error(const OrviError& e) {
  const OrviError::Io& io = *e.get_if<OrviError::Io>();
  return DagSnapError{DagSnapError::Kind::Io, io.os_code, io.message};
}

DagSnapError eof_error() {
  return DagSnapError{DagSnapError::Kind::UnexpectedEof, 0, "failed to fill whole buffer"};
}

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_id(std::string& out, const EventId& id) {
  out.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
}

// Starts at the highest byte and works down to p[0], so the host's byte order does not matter: the
// bytes 34 12 (hex) with n = 2 give 0x12, then 0x1234. The caller must have n readable bytes, and
// n is at most 8.
std::uint64_t get_le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads `count` ids at `pos`, after checking they fit in what is left.
bool read_ids(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint64_t count,
              std::vector<EventId>& out) {
  // pos must not be past the end, or this unsigned subtraction wraps. Dividing what is left avoids
  // the overflow that count * 16 could meet: with 40 bytes left, 40 / 16 = 2, so a count of 3 is
  // refused.
  const std::size_t left = bytes.size() - pos;
  if (count > left / 16) return false;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    out.push_back(EventId::from_bytes(bytes.data() + pos));
    pos += 16;
  }
  return true;
}

}  // namespace

DagSnapResult<std::string> serialize_dag(std::span<const DagNodeSnapshot> nodes,
                                         std::uint64_t sstable_seq) {
  if (nodes.size() > kMaxCount) {
    return unexpected(DagSnapError{DagSnapError::Kind::InvalidInput, 0,
                                   "too many nodes for dag.snap: " +
                                       std::to_string(nodes.size())});
  }
  // This pass checks every node before any output is built and adds up the size, so the buffer can
  // be reserved once. A node with 1 effect and 2 causes adds 30 + 4 + 16 * 3 = 82 bytes, the 4
  // being its causes count.
  std::size_t total = kDagSnapHeaderBytes;
  for (const DagNodeSnapshot& n : nodes) {
    if (n.effects.size() > kMaxCount || n.causes.size() > kMaxCount) {
      return unexpected(DagSnapError{DagSnapError::Kind::InvalidInput, 0,
                                     "too many links on one node for dag.snap: " +
                                         n.event_id.to_string()});
    }
    total += kDagNodeHeadBytes + 4 + 16 * (n.effects.size() + n.causes.size());
  }
  std::string out;
  out.reserve(total);
  out.append(kDagSnapMagic, 8);
  put_u32(out, kDagSnapVersion);
  put_u64(out, sstable_seq);
  put_u32(out, static_cast<std::uint32_t>(nodes.size()));
  for (const DagNodeSnapshot& n : nodes) {
    put_id(out, n.event_id);
    put_u64(out, n.wall_ms);
    put_u16(out, n.logical);
    put_u32(out, static_cast<std::uint32_t>(n.effects.size()));
    for (const EventId& e : n.effects) put_id(out, e);
    put_u32(out, static_cast<std::uint32_t>(n.causes.size()));
    for (const EventId& c : n.causes) put_id(out, c);
  }
  return out;
}

DagSnapResult<void> save_dag(const std::filesystem::path& path,
                             std::span<const DagNodeSnapshot> nodes, std::uint64_t sstable_seq) {
  HV_TRY_ASSIGN(std::string data, serialize_dag(nodes, sstable_seq));
  if (path.empty() || !path.has_filename()) {
    return unexpected(DagSnapError{DagSnapError::Kind::InvalidInput, 0, "path has no parent"});
  }
  std::filesystem::path tmp = path;
  // Replaces the last extension instead of adding one: dag.snap goes through dag.tmp in the same
  // directory, so the rename stays within one file system.
  tmp.replace_extension("tmp");
  if (auto written = checked_file::write(path, tmp, data); !written) {
    return unexpected(io_error(written.error()));
  }
  return {};
}

// The size checks grow with the fields read (8, 12, then 24 bytes), so a truncated header whose
// magic or version is already wrong is reported as InvalidData, not as a short read. The sequence
// number in bytes 12 to 19 is passed over.
DagSnapResult<std::vector<DagNodeSnapshot>> decode_dag(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return unexpected(eof_error());
  if (std::memcmp(bytes.data(), kDagSnapMagic, 8) != 0) {
    std::string got = "[";
    for (int i = 0; i < 8; ++i) {
      if (i > 0) got += ", ";
      got += std::to_string(bytes[i]);
    }
    got += "]";
    return unexpected(DagSnapError{DagSnapError::Kind::InvalidData, 0,
                                   "invalid DAG magic: expected ORVICDAG, got " + got});
  }
  if (bytes.size() < 12) return unexpected(eof_error());
  const auto version = static_cast<std::uint32_t>(get_le(bytes.data() + 8, 4));
  if (version != kDagSnapVersion) {
    return unexpected(DagSnapError{DagSnapError::Kind::InvalidData, 0,
                                   "unsupported DAG version: " + std::to_string(version)});
  }
  if (bytes.size() < kDagSnapHeaderBytes) return unexpected(eof_error());
  const std::uint64_t count = get_le(bytes.data() + 20, 4);

  std::size_t pos = kDagSnapHeaderBytes;
  // Every node takes at least 34 bytes: a count the rest cannot hold is damage.
  if (count > (bytes.size() - pos) / (kDagNodeHeadBytes + 4)) return unexpected(eof_error());
  std::vector<DagNodeSnapshot> nodes;
  nodes.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    // The bound on count above assumes nodes without links; the links of earlier nodes may have
    // used up that room, so each head is checked again.
    if (bytes.size() - pos < kDagNodeHeadBytes) return unexpected(eof_error());
    DagNodeSnapshot n;
    n.event_id = EventId::from_bytes(bytes.data() + pos);
    n.wall_ms = get_le(bytes.data() + pos + 16, 8);
    n.logical = static_cast<std::uint16_t>(get_le(bytes.data() + pos + 24, 2));
    const std::uint64_t effects = get_le(bytes.data() + pos + 26, 4);
    pos += kDagNodeHeadBytes;
    if (!read_ids(bytes, pos, effects, n.effects)) return unexpected(eof_error());
    if (bytes.size() - pos < 4) return unexpected(eof_error());
    const std::uint64_t causes = get_le(bytes.data() + pos, 4);
    pos += 4;
    if (!read_ids(bytes, pos, causes, n.causes)) return unexpected(eof_error());
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// A matching checksum only shows that the bytes are the ones written, so decode_dag still has to
// accept the magic, version and counts.
std::optional<std::vector<DagNodeSnapshot>> load_dag_if_valid(const std::filesystem::path& path) {
  auto data = checked_file::read_verified(path);
  if (!data) return std::nullopt;
  auto nodes = decode_dag(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
  if (!nodes) return std::nullopt;
  return std::move(*nodes);
}

DagSnapResult<std::vector<DagNodeSnapshot>> load_dag(const std::filesystem::path& path) {
  auto data = file_io::read_file(path);
  if (!data) return unexpected(io_error(data.error()));
  return decode_dag(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
}

}  // namespace halvane
