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

// Whether a second frame starts inside `rest` (past its own first frame's
// header): then the rest is more than one unfinished write.
bool holds_second_frame(std::string_view rest) {
  if (rest.size() <= kFrameLengthBytes + 1) return false;
  return rest.find(kJsonStart, kFrameLengthBytes + 1) != std::string_view::npos;
}

bool all_zero(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c == 0; });
}

SegmentState classify(std::string_view bytes, const SegmentContents& s, bool keyed) {
  if (s.valid_bytes == bytes.size()) return SegmentState::Intact;
  const std::string_view rest = bytes.substr(s.valid_bytes);
  // A crash can leave a zero-filled tail (size updated, data never written).
  if (all_zero(rest)) return SegmentState::TornTail;
  if (s.stop == FrameStop::TagMismatch) return SegmentState::KeyMismatch;
  if (s.stop == FrameStop::MissingTag) {
    // The first frame is whole up to its CRC and has no (complete) tag after
    // it: either a frame of a writer without key, or a tag cut short.
    if (s.valid_bytes == 0) {
      const std::uint64_t n = load_le32(rest.data());
      const std::string_view after = rest.substr(n + kFrameOverheadBytes);
      if (after.empty() || looks_like_frame_start(after)) return SegmentState::KeyMismatch;
    }
    return holds_second_frame(rest) ? SegmentState::Damaged : SegmentState::TornTail;
  }
  const bool frame_like = looks_like_frame_start(rest);
  // Read without a key, the frames of a keyed writer stop after the first
  // one: the rest then begins with that frame's tag, not a frame.
  if (!keyed && s.valid_bytes > 0 && !frame_like) return SegmentState::KeyMismatch;
  if (s.stop == FrameStop::Truncated && frame_like && !holds_second_frame(rest)) {
    return SegmentState::TornTail;
  }
  return SegmentState::Damaged;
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
  const std::uint64_t tag_bytes = key != nullptr ? WalHmacKey::kTagBytes : 0;
  std::uint64_t off = 0;
  while (off < bytes.size()) {
    const std::uint64_t rest = bytes.size() - off;
    if (rest < kFrameOverheadBytes) {
      s.stop = FrameStop::Truncated;
      break;
    }
    const std::uint64_t n = load_le32(bytes.data() + off);
    if (rest < n + kFrameOverheadBytes) {
      s.stop = FrameStop::Truncated;
      break;
    }
    const std::string_view json = bytes.substr(off + kFrameLengthBytes, n);
    if (load_le32(bytes.data() + off + kFrameLengthBytes + n) != wal_crc32(json)) {
      s.stop = FrameStop::CrcMismatch;
      break;
    }
    if (key != nullptr) {
      if (rest < n + kFrameOverheadBytes + tag_bytes) {
        s.stop = FrameStop::MissingTag;
        break;
      }
      const auto* tag =
          reinterpret_cast<const std::uint8_t*>(bytes.data() + off + kFrameOverheadBytes + n);
      if (!key->verify(bytes.substr(off, n + kFrameOverheadBytes), tag)) {
        s.stop = FrameStop::TagMismatch;
        break;
      }
    }
    auto entry = WalEntry::from_json(json);
    if (!entry) {
      s.stop = FrameStop::BadEntry;
      break;
    }
    s.entries.push_back(std::move(*entry));
    off += n + kFrameOverheadBytes + tag_bytes;
  }
  s.valid_bytes = off;
  s.state = classify(bytes, s, key != nullptr);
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

}  // namespace halvane
