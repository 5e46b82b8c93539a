/*
 * Turns the buckets of the HNSW index into one flat byte image and back, and moves that image to
 * and from disk. Writing is planned first: serialize_snapshot cuts the buckets into runs of equal
 * vector length, which fixes the record count and total size, then emits the header and records in
 * order. Both loaders end in decode_snapshot, which moves one ImageReader cursor through the
 * image, so fields must be read in the order they were put. load_snapshot_if_valid turns a failed
 * check or decode into an empty optional, while load_snapshot passes the error on.
 */
#include "vector_hnsw/persist.h"

#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "core/checked_file.h"
#include "core/file_io.h"

namespace halvane {

static_assert(std::endian::native == std::endian::little,
              "the snapshot layout is written with native little-endian stores");

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr size_t kHeaderBytes = 16;
// Tenant length, bucket id, entry count and vector length: 20 bytes, the smallest record possible.
// The decoder relies on this to bound the record count.
constexpr size_t kRecordFixedBytes = 4 + 8 + 4 + 4;  // beyond the tenant bytes
constexpr size_t kEntryFixedBytes = 16 + 8 + 2;      // beyond the vector

OrviError unexpected_eof() { return OrviError::io("unexpected end of file in " + std::string(kHnswSnapshotFileName)); }

template <class T>
void put(std::vector<uint8_t>& out, T v) {
  // Kept as an offset because resize may move the buffer. memcpy is used since fields follow the
  // tenant bytes unpadded and may be unaligned.
  const size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

void put_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// One record of the file: entries [begin, end) of a bucket, all of one length.
struct RecordRun {
  // Borrowed from the snapshot being serialised, which must stay unchanged until the runs are
  // written.
  const HnswSnapshotBucket* bucket;
  size_t begin;
  size_t end;
};

class ImageReader {
 public:
  explicit ImageReader(std::span<const uint8_t> image) : image_(image) {}

  // Cannot wrap below zero: pos_ advances only after a check that enough bytes are left.
  size_t remaining() const { return image_.size() - pos_; }

  template <class T>
  Result<T> read() {
    if (remaining() < sizeof(T)) return unexpected(unexpected_eof());
    T v;
    std::memcpy(&v, image_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }

  // The result is a view into the image, not a copy, so it must not outlive the image's bytes.
  Result<std::span<const uint8_t>> bytes(size_t n) {
    if (remaining() < n) return unexpected(unexpected_eof());
    auto s = image_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> image_;
  size_t pos_ = 0;
};

std::string bracketed_bytes(std::span<const uint8_t> b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(b[i]);
  }
  return s + "]";
}

}  // namespace

Result<std::vector<uint8_t>> serialize_snapshot(const HnswSnapshot& buckets) {
  std::vector<RecordRun> runs;
  size_t total = kHeaderBytes;
  for (const HnswSnapshotBucket& b : buckets) {
    if (b.tenant.size() > kU32Max) return unexpected(OrviError::io("hnsw snapshot: tenant id too long"));
    const size_t n = b.entries.size();
    // An empty bucket still gets a record, with zero entries and length 0, so it survives a round
    // trip.
    if (n == 0) {
      runs.push_back({&b, 0, 0});
      total += kRecordFixedBytes + b.tenant.size();
      continue;
    }
    for (size_t i = 0; i < n;) {
      const size_t len = b.entries[i].vector.size();
      if (len > kU32Max) return unexpected(OrviError::io("hnsw snapshot: vector too long"));
      // Starting at i + 1 gives each run at least one entry, so the loop always advances. Lengths
      // 3, 3, 5 give runs [0, 2) and [2, 3). The cap keeps a run's count within its u32 field.
      size_t j = i + 1;
      while (j < n && b.entries[j].vector.size() == len && j - i < kU32Max) ++j;
      runs.push_back({&b, i, j});
      // With a 3-byte tenant and two entries of 4 floats this adds 20 + 3 + 2 * (26 + 16) = 107
      // bytes.
      total += kRecordFixedBytes + b.tenant.size() + (j - i) * (kEntryFixedBytes + 4 * len);
      i = j;
    }
  }
  if (runs.size() > kU32Max) return unexpected(OrviError::io("hnsw snapshot: too many buckets"));

  std::vector<uint8_t> out;
  out.reserve(total);
  put_bytes(out, kHnswSnapshotMagic, sizeof kHnswSnapshotMagic);
  put<uint32_t>(out, kHnswSnapshotVersion);
  put<uint32_t>(out, static_cast<uint32_t>(runs.size()));
  for (const RecordRun& r : runs) {
    const HnswSnapshotBucket& b = *r.bucket;
    // An empty run has no first entry to take the length from.
    const uint32_t dim = r.begin < r.end ? static_cast<uint32_t>(b.entries[r.begin].vector.size()) : 0;
    put<uint32_t>(out, static_cast<uint32_t>(b.tenant.size()));
    put_bytes(out, b.tenant.data(), b.tenant.size());
    put<uint64_t>(out, b.bucket_id);
    put<uint32_t>(out, static_cast<uint32_t>(r.end - r.begin));
    put<uint32_t>(out, dim);
    for (size_t i = r.begin; i < r.end; ++i) {
      const HnswEntryData& e = b.entries[i];
      put_bytes(out, e.event_id.bytes.data(), e.event_id.bytes.size());
      put<uint64_t>(out, e.timestamp.wall_ms);
      put<uint16_t>(out, e.timestamp.logical);
      put_bytes(out, e.vector.data(), e.vector.size() * sizeof(float));
    }
  }
  return out;
}

Result<void> save_snapshot(const std::filesystem::path& path, const HnswSnapshot& buckets) {
  if (path.empty() || !path.has_filename()) return unexpected(OrviError::io("path has no parent"));
  HV_TRY_ASSIGN(std::vector<uint8_t> image, serialize_snapshot(buckets));

  std::filesystem::path tmp = path;
  // Replaces the last extension instead of adding one: hnsw.snap becomes hnsw.tmp.
  tmp.replace_extension("tmp");
  return checked_file::write(
      path, tmp, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
}

std::optional<HnswSnapshot> load_snapshot_if_valid(const std::filesystem::path& path) {
  auto image = checked_file::read_verified(path);
  if (!image) return std::nullopt;
  auto snap = decode_snapshot(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(image->data()), image->size()));
  if (!snap) return std::nullopt;
  return std::move(*snap);
}

Result<HnswSnapshot> decode_snapshot(std::span<const uint8_t> image) {
  ImageReader in(image);
  HV_TRY_ASSIGN(auto magic, in.bytes(sizeof kHnswSnapshotMagic));
  if (std::memcmp(magic.data(), kHnswSnapshotMagic, sizeof kHnswSnapshotMagic) != 0) {
    return unexpected(OrviError::io("invalid HNSW magic: expected ORVIHNSW, got " + bracketed_bytes(magic)));
  }
  HV_TRY_ASSIGN(uint32_t version, in.read<uint32_t>());
  if (version != kHnswSnapshotVersion) {
    return unexpected(OrviError::io("unsupported HNSW version: " + std::to_string(version)));
  }
  HV_TRY_ASSIGN(uint32_t count, in.read<uint32_t>());

  HnswSnapshot snap;
  // The declared count is only a claim, so the reservation is capped by what the bytes left could
  // hold: 100 bytes allow at most 5 records.
  snap.reserve(std::min<size_t>(count, in.remaining() / kRecordFixedBytes));
  for (uint32_t r = 0; r < count; ++r) {
    HnswSnapshotBucket b;
    HV_TRY_ASSIGN(uint32_t tenant_len, in.read<uint32_t>());
    HV_TRY_ASSIGN(auto tenant, in.bytes(tenant_len));
    b.tenant.assign(reinterpret_cast<const char*>(tenant.data()), tenant.size());
    if (auto ok = TenantId::validate(b.tenant); !ok) {
      return unexpected(OrviError::io("invalid tenant id in " + std::string(kHnswSnapshotFileName) + ": " +
                                      ok.error()));
    }
    HV_TRY_ASSIGN(b.bucket_id, in.read<uint64_t>());
    HV_TRY_ASSIGN(uint32_t n, in.read<uint32_t>());
    HV_TRY_ASSIGN(uint32_t dim, in.read<uint32_t>());
    // Widened before multiplying, so a large dim does not wrap in 32 bits. The result is at least
    // 26, so the division below never divides by zero, and dividing avoids the overflow that n *
    // entry_bytes could hit.
    const size_t entry_bytes = kEntryFixedBytes + 4 * static_cast<size_t>(dim);
    if (n > in.remaining() / entry_bytes) return unexpected(unexpected_eof());
    b.entries.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      HnswEntryData e;
      HV_TRY_ASSIGN(auto id, in.bytes(16));
      e.event_id = EventId::from_bytes(id.data());
      HV_TRY_ASSIGN(e.timestamp.wall_ms, in.read<uint64_t>());
      HV_TRY_ASSIGN(e.timestamp.logical, in.read<uint16_t>());
      HV_TRY_ASSIGN(auto floats, in.bytes(4 * static_cast<size_t>(dim)));
      e.vector.resize(dim);
      // With dim 0 the vector's data pointer may be null, which memcpy does not permit even for
      // zero bytes.
      if (dim) std::memcpy(e.vector.data(), floats.data(), floats.size());
      b.entries.push_back(std::move(e));
    }
    snap.push_back(std::move(b));
  }
  return snap;
}

Result<HnswSnapshot> load_snapshot(const std::filesystem::path& path) {
  HV_TRY_ASSIGN(const std::string image, file_io::read_file(path));
  return decode_snapshot(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.data()), image.size()));
}

}  // namespace halvane
