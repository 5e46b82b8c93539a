// Decoding one segment file back into entries, and telling apart the ways a
// segment can end: cleanly, in a frame cut short by a crash, in damage, or
// in frames written under another key setting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "wal/entry.h"
#include "wal/hmac_key.h"

namespace halvane {

// Why decoding stopped before the end of the bytes.
enum class FrameStop : std::uint8_t {
  None,         // every byte decoded
  Truncated,    // fewer bytes left than the frame's length field announces
  CrcMismatch,  // the stored CRC-32 does not match the JSON text
  MissingTag,   // (with a key) CRC fine, but fewer than 32 tag bytes follow
  TagMismatch,  // (with a key) CRC fine, tag present and wrong
  BadEntry,     // CRC (and tag) fine, JSON text not an entry
};

// What the undecoded rest of a segment is.
enum class SegmentState : std::uint8_t {
  Intact,       // nothing left over
  TornTail,     // bytes that do not decode, with no valid frame after them:
                // what a crash leaves at the end of the segment being written
                // (part of a frame, a zero-filled tail, a garbage length)
  Damaged,      // a frame that fails its checks with a valid frame after it,
                // or a frame whose checks pass but whose text is no entry
  KeyMismatch,  // frames written with another key, or with/without a key
                // unlike this reader: the rest is readable only with that key
};

std::string_view segment_state_name(SegmentState s);

struct SegmentContents {
  std::vector<WalEntry> entries;  // file order
  std::uint64_t file_bytes = 0;
  // End of the last frame that decoded; every byte from here on is the rest.
  std::uint64_t valid_bytes = 0;
  FrameStop stop = FrameStop::None;
  SegmentState state = SegmentState::Intact;

  // Largest entry timestamp, or nothing without entries.
  std::optional<HybridTimestamp> max_timestamp() const;
  // Largest entry sequence, or nothing without entries.
  std::optional<std::uint64_t> max_sequence() const;
};

// Decodes frames from offset 0 until the bytes end or a frame fails (short,
// CRC, tag, JSON, tested in that order); frames after a bad one are not
// decoded. `key` null means frames carry no tag.
SegmentContents decode_segment(std::string_view bytes, const WalHmacKey* key);

// Reads a segment file whole and decodes it. Fails only when the file cannot
// be opened or read (Io).
Result<SegmentContents> read_segment_file(const std::filesystem::path& path,
                                          const WalHmacKey* key);

// The error for a segment readable only under another key setting. Never
// includes key material.
OrviError key_mismatch_error(const std::filesystem::path& segment, std::uint64_t offset);

// Whether a decoded segment may be used as it is: the newest segment of a
// partition may end in a torn tail (a crash while appending). An older one
// must decode to its end: it was fsynced whole before the next segment was
// created, and an append that fails and cannot be cut back stops the
// partition's writes instead of moving on to a new segment. Otherwise
// WalCorruption naming the segment's file and the offset of the first frame
// that did not decode.
Result<void> check_segment(const std::filesystem::path& segment, const SegmentContents& seg,
                           bool newest);

}  // namespace halvane
