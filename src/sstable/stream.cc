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
#include "sstable/scratch.h"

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

// The decoded text of a row-layout body, in a scratch file beside the table
// and mapped: never more room than the block can expand to, whatever the
// (unchecked) announced length says, and the pages the decoder fills are
// handed back as it goes. The room is reserved before the decoder writes
// into it, so a full disk is an error of the call rather than a SIGBUS in
// the decoder. The text is the first `size` bytes of `map`.
struct MappedText {
  explicit MappedText(ScratchFile f) : file(std::move(f)) {}
  ScratchFile file;
  FileMapping map;
  size_t size = 0;
  std::string_view view() const { return std::string_view(map.data(), size); }
};

SstResult<std::unique_ptr<MappedText>> lz4_text(std::string_view block, uint64_t announced,
                                                const std::filesystem::path& scratch_dir) {
  if (block.size() > static_cast<size_t>(INT_MAX)) {
    return unexpected(SstError::decompress("block of " + std::to_string(block.size()) +
                                           " bytes exceeds the decoder's limit"));
  }
  const uint64_t expand = block.size() > (UINT64_MAX - 64) / 256 ? UINT64_MAX
                                                                  : block.size() * 256 + 64;
  const uint64_t capacity =
      std::min<uint64_t>({announced, expand, static_cast<uint64_t>(INT_MAX)});
  HV_TRY_ASSIGN(ScratchFile file, ScratchFile::create(scratch_dir));
  auto text = std::make_unique<MappedText>(std::move(file));
  HV_TRY(text->file.reserve(capacity));
  HV_TRY(text->map.map(text->file.fd(), static_cast<size_t>(capacity), /*writable=*/true));
  int n;
  {
    PageReleaser releaser(text->map, nullptr);
    n = LZ4_decompress_safe(block.data(), text->map.data(), static_cast<int>(block.size()),
                            static_cast<int>(capacity));
  }
  if (n < 0) {
    return unexpected(SstError::decompress(
        "malformed block, or it decodes to more than " + std::to_string(announced) +
        " bytes (decoder error at input byte " + std::to_string(-static_cast<int64_t>(n) - 1) +
        ")"));
  }
  text->size = static_cast<size_t>(n);
  return text;
}

}  // namespace

SstResult<void> sst_for_each_record(const std::filesystem::path& path,
                                    const SstRecordVisitor& visit) {
  HV_TRY_ASSIGN(std::string file, read_file(path));
  std::filesystem::path dir = path.parent_path();
  return sst_for_each_record_in(file, visit, dir.empty() ? std::filesystem::path(".") : dir);
}

SstResult<void> sst_for_each_record_in(std::string_view file, const SstRecordVisitor& visit,
                                       const std::filesystem::path& scratch_dir) {
  HV_TRY_ASSIGN(const CheckedFrame frame, check_frame(file));
  const uint32_t header_count = frame.record_count;
  const std::string_view body = frame.body;

  uint64_t seen = 0;
  auto counted = [&](CausalRecord&& r) -> SstResult<void> {
    ++seen;
    return visit(std::move(r));
  };
  if (frame.version == kRowVersion) {
    if (header_count != 0) {
      HV_TRY_ASSIGN(std::unique_ptr<MappedText> text,
                    lz4_text(body, frame.uncompressed_len, scratch_dir));
      JsonReader r(text->view());
      // Pages the parser has passed are handed back every few megabytes.
      constexpr size_t kReleaseEvery = size_t{4} << 20;
      size_t released = 0;
      // A visitor error is carried out of the reader's callback here.
      std::optional<SstError> failed;
      auto parsed = [&]() -> JsonResult<void> {
        if (r.peek_nonws() < 0) return unexpected(r.peek_error("EOF while parsing a value"));
        HV_TRY(r.read_array("a sequence", [&](JsonReader& rr) -> JsonResult<void> {
          HV_TRY_ASSIGN(CausalRecord rec, CausalRecord::deserialize(rr));
          if (rr.index() >= released + kReleaseEvery) {
            text->map.release(released, rr.index() - released);
            released = rr.index() / kReleaseEvery * kReleaseEvery;
          }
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
