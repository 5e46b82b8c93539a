#include "sstable/stream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <lz4.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "sstable/frame.h"
#include "sstable/pax.h"

namespace halvane {

namespace {

using namespace sst_frame;

// The whole file at `path`.
SstResult<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(SstError::io(errno));
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return unexpected(SstError::io(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::array<uint8_t, 8> magic_at(std::string_view file, size_t pos) {
  std::array<uint8_t, 8> m{};
  for (size_t i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(file[pos + i]);
  return m;
}

bool is_magic(std::string_view file, size_t pos) {
  return file.compare(pos, 8, std::string_view(kMagic, 8)) == 0;
}

// The decoded text of a row-layout body: never more room than the block can
// expand to, whatever the (unchecked) announced length says.
SstResult<std::string> lz4_text(std::string_view block, uint64_t announced) {
  if (block.size() > static_cast<size_t>(INT_MAX)) {
    return unexpected(SstError::decompress("block of " + std::to_string(block.size()) +
                                           " bytes exceeds the decoder's limit"));
  }
  const uint64_t expand = block.size() > (UINT64_MAX - 64) / 256 ? UINT64_MAX
                                                                  : block.size() * 256 + 64;
  const uint64_t capacity =
      std::min<uint64_t>({announced, expand, static_cast<uint64_t>(INT_MAX)});
  std::string text;
  try {
    text.resize(static_cast<size_t>(capacity));
  } catch (const std::bad_alloc&) {
    return unexpected(SstError::decompress("cannot allocate " + std::to_string(capacity) +
                                           " bytes for the decoded block"));
  }
  const int n = LZ4_decompress_safe(block.data(), text.data(), static_cast<int>(block.size()),
                                    static_cast<int>(capacity));
  if (n < 0) {
    return unexpected(SstError::decompress(
        "malformed block, or it decodes to more than " + std::to_string(announced) +
        " bytes (decoder error at input byte " + std::to_string(-static_cast<int64_t>(n) - 1) +
        ")"));
  }
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

SstResult<void> sst_for_each_record(const std::filesystem::path& path,
                                    const SstRecordVisitor& visit) {
  HV_TRY_ASSIGN(std::string file, read_file(path));
  return sst_for_each_record_in(file, visit);
}

SstResult<void> sst_for_each_record_in(std::string_view file, const SstRecordVisitor& visit) {
  const uint64_t size = file.size();
  if (size < kMinFileSize) return unexpected(SstError::unexpected_eof(size));
  if (!is_magic(file, 0)) return unexpected(SstError::invalid_magic(magic_at(file, 0)));
  const uint32_t version = get_u32(file.data() + 8);
  if (version != kRowVersion && version != kPaxVersion) {
    return unexpected(SstError::version_mismatch(kRowVersion, version));
  }
  const uint32_t header_count = get_u32(file.data() + 12);
  const bool row = version == kRowVersion;
  const uint64_t header = row ? kRowHeader : kPaxHeader;
  const uint64_t body_len = get_u64(file.data() + (row ? 40 : 32));
  if (body_len > UINT64_MAX - header - kTrailer || size < body_len + header + kTrailer) {
    const uint64_t end = body_len > UINT64_MAX - header ? UINT64_MAX : body_len + header;
    return unexpected(SstError::unexpected_eof(end));
  }
  if (!is_magic(file, size - 8)) return unexpected(SstError::invalid_magic(magic_at(file, size - 8)));
  const std::string_view body = file.substr(header, body_len);
  const uint32_t stored = get_u32(file.data() + size - kTrailer);
  const uint32_t computed = crc32_ieee(body.data(), body.size());
  if (stored != computed) return unexpected(SstError::checksum_mismatch(stored, computed));

  uint64_t seen = 0;
  auto counted = [&](CausalRecord&& r) -> SstResult<void> {
    ++seen;
    return visit(std::move(r));
  };
  if (row) {
    if (header_count != 0) {
      HV_TRY_ASSIGN(std::string text, lz4_text(body, get_u64(file.data() + 32)));
      JsonReader r(text);
      // A visitor error is carried out of the reader's callback here.
      std::optional<SstError> failed;
      auto parsed = [&]() -> JsonResult<void> {
        if (r.peek_nonws() < 0) return unexpected(r.peek_error("EOF while parsing a value"));
        HV_TRY(r.read_array("a sequence", [&](JsonReader& rr) -> JsonResult<void> {
          HV_TRY_ASSIGN(CausalRecord rec, CausalRecord::deserialize(rr));
          if (auto v = counted(std::move(rec)); !v) {
            failed = std::move(v).error();
            return unexpected(rr.error("visit stopped"));
          }
          return {};
        }));
        return r.finish();
      }();
      if (failed) return unexpected(std::move(*failed));
      if (!parsed) return unexpected(SstError::json(parsed.error().to_string()));
    }
  } else {
    HV_TRY(PaxReader::visit(body, counted));
  }
  if (seen != header_count) {
    return unexpected(SstError::json("record count mismatch: header=" +
                                     std::to_string(header_count) +
                                     " payload=" + std::to_string(seen)));
  }
  return {};
}

}  // namespace halvane
