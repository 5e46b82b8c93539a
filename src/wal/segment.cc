#include "wal/segment.h"

#include <algorithm>

#include "wal/file_io.h"

namespace halvane {

namespace {

std::uint32_t load_le32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Every JSON text this log writes starts so.
constexpr std::string_view kJsonStart = "{\"sequence\":";

// Whether `rest` could be the beginning of one of our frames: a length field
// followed by the start of an entry's JSON text (as far as the bytes go).
bool looks_like_frame_start(std::string_view rest) {
  if (rest.size() <= kFrameLengthBytes) return true;  // only a length: cannot tell
  const std::size_t n = std::min(rest.size() - kFrameLengthBytes, kJsonStart.size());
  return rest.substr(kFrameLengthBytes, n) == kJsonStart.substr(0, n);
}

bool all_zero(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c == 0; });
}

// Checks the frame at `off`: its length, CRC, tag (with a key) and entry
// text, in that order. On success stores the entry (when `out` is given) and
// the frame's length in `step`.
FrameStop check_frame(std::string_view bytes, std::uint64_t off, const WalHmacKey* key,
                      std::uint64_t& step, WalEntry* out) {
  const std::uint64_t rest = bytes.size() - off;
  if (rest < kFrameOverheadBytes) return FrameStop::Truncated;
  const std::uint64_t n = load_le32(bytes.data() + off);
  if (rest < n + kFrameOverheadBytes) return FrameStop::Truncated;
  const std::string_view json = bytes.substr(off + kFrameLengthBytes, n);
  if (load_le32(bytes.data() + off + kFrameLengthBytes + n) != wal_crc32(json)) {
    return FrameStop::CrcMismatch;
  }
  std::uint64_t tag_bytes = 0;
  if (key != nullptr) {
    tag_bytes = WalHmacKey::kTagBytes;
    if (rest < n + kFrameOverheadBytes + tag_bytes) return FrameStop::MissingTag;
    const auto* tag =
        reinterpret_cast<const std::uint8_t*>(bytes.data() + off + kFrameOverheadBytes + n);
    if (!key->verify(bytes.substr(off, n + kFrameOverheadBytes), tag)) return FrameStop::TagMismatch;
  }
  auto entry = WalEntry::from_json(json);
  if (!entry) return FrameStop::BadEntry;
  if (out != nullptr) *out = std::move(*entry);
  step = n + kFrameOverheadBytes + tag_bytes;
  return FrameStop::None;
}

// Whether a whole frame that passes every check starts anywhere in `bytes`
// after `from`. Every frame this log writes starts with a length and
// kJsonStart, so only those places are tried.
bool valid_frame_after(std::string_view bytes, std::uint64_t from, const WalHmacKey* key) {
  std::uint64_t pos = from + 1 + kFrameLengthBytes;
  for (;;) {
    const std::size_t at = bytes.find(kJsonStart, pos);
    if (at == std::string_view::npos) return false;
    std::uint64_t step = 0;
    if (check_frame(bytes, at - kFrameLengthBytes, key, step, nullptr) == FrameStop::None) {
      return true;
    }
    pos = at + 1;
  }
}

// Whether the first 32 bytes of `rest` look like a tag: what follows them is
// the start of a frame, or nothing.
bool tag_then_frame(std::string_view rest) {
  if (rest.size() < WalHmacKey::kTagBytes) return false;
  const std::string_view after = rest.substr(WalHmacKey::kTagBytes);
  return after.empty() || looks_like_frame_start(after);
}

void classify(std::string_view bytes, SegmentContents& s, const WalHmacKey* key) {
  s.state = SegmentState::Intact;
  if (s.valid_bytes == bytes.size()) return;
  const std::string_view rest = bytes.substr(s.valid_bytes);
  // A crash can leave a zero-filled tail (size updated, data never written).
  if (all_zero(rest)) {
    s.state = SegmentState::TornTail;
    return;
  }
  // Frames written under another key setting: the very first frame already
  // fails, or (read without a key) a keyed frame's tag follows a frame.
  if (s.valid_bytes == 0 && s.stop == FrameStop::TagMismatch) {
    s.state = SegmentState::KeyMismatch;
    return;
  }
  if (s.valid_bytes == 0 && s.stop == FrameStop::MissingTag) {
    const std::uint64_t n = load_le32(rest.data());
    const std::string_view after = rest.substr(n + kFrameOverheadBytes);
    if (after.empty() || looks_like_frame_start(after)) {
      s.state = SegmentState::KeyMismatch;
      return;
    }
  }
  if (key == nullptr && s.valid_bytes > 0 && !looks_like_frame_start(rest) &&
      tag_then_frame(rest)) {
    s.state = SegmentState::KeyMismatch;
    return;
  }
  if (s.stop == FrameStop::BadEntry || valid_frame_after(bytes, s.valid_bytes, key)) {
    s.state = SegmentState::Damaged;
    return;
  }
  s.state = SegmentState::TornTail;
}

}  // namespace

std::string_view segment_state_name(SegmentState s) {
  switch (s) {
    case SegmentState::Intact: return "intact";
    case SegmentState::TornTail: return "torn tail";
    case SegmentState::Damaged: return "damaged";
    case SegmentState::KeyMismatch: return "key mismatch";
  }
  return "unknown";
}

std::optional<HybridTimestamp> SegmentContents::max_timestamp() const {
  std::optional<HybridTimestamp> m;
  for (const WalEntry& e : entries)
    if (!m || e.timestamp > *m) m = e.timestamp;
  return m;
}

std::optional<std::uint64_t> SegmentContents::max_sequence() const {
  std::optional<std::uint64_t> m;
  for (const WalEntry& e : entries)
    if (!m || e.sequence > *m) m = e.sequence;
  return m;
}

SegmentContents decode_segment(std::string_view bytes, const WalHmacKey* key) {
  SegmentContents s;
  s.file_bytes = bytes.size();
  std::uint64_t off = 0;
  while (off < bytes.size()) {
    WalEntry entry;
    std::uint64_t step = 0;
    s.stop = check_frame(bytes, off, key, step, &entry);
    if (s.stop != FrameStop::None) break;
    s.entries.push_back(std::move(entry));
    off += step;
  }
  s.valid_bytes = off;
  classify(bytes, s, key);
  return s;
}

Result<SegmentContents> read_segment_file(const std::filesystem::path& path,
                                          const WalHmacKey* key) {
  HV_TRY_ASSIGN(std::string bytes, wal_io::read_file(path));
  return decode_segment(bytes, key);
}

OrviError key_mismatch_error(const std::filesystem::path& segment, std::uint64_t offset) {
  return OrviError::WalCorruption{offset, segment.filename().string()};
}

Result<void> check_segment(const std::filesystem::path& segment, const SegmentContents& seg,
                           bool newest) {
  switch (seg.state) {
    case SegmentState::Intact: return {};
    case SegmentState::TornTail:
      if (newest) return {};
      break;
    case SegmentState::Damaged:
    case SegmentState::KeyMismatch: break;
  }
  return unexpected(OrviError::WalCorruption{seg.valid_bytes, segment.filename().string()});
}

}  // namespace halvane
