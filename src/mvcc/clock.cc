/*
 * Hands out hybrid timestamps that keep rising across threads and carries the latest one over
 * restarts through a small JSON watermark file. Each new value is computed from the previous one,
 * held in a packed atomic while it fits and in a field under a mutex once it does not. Opening the
 * persistent clock reads the watermark, rejects one too far ahead of the wall clock, and seeds the
 * in-memory clock from the watermark, the wall clock and the caller's flushed mark. Later flushes
 * write the clock's current value to a temporary file and rename it over the old one.
 */
#include "mvcc/clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/epistemic.h"
#include "core/file_io.h"
#include "core/fs.h"
#include "core/json.h"

namespace halvane {

// ---------------------------------------------------------------------------
// HlcClock
// ---------------------------------------------------------------------------

HlcClock::HlcClock(HybridTimestamp initial, WallClock wall)
    : packed_(initial.wall_ms < kPackableWallLimit ? initial.to_packed() : kWide),
      wide_last_(initial),
      wall_(std::move(wall)) {}

// An empty wall function selects the system clock; a supplied one replaces it in every reading
// this clock takes.
std::uint64_t HlcClock::physical_ms() const {
  return wall_ ? wall_() : HybridTimestamp::wall_clock_ms();
}

// Replaces the last value by step(last) and returns the new one. The step may run several times
// for one call, because a failed exchange reloads cur and computes again, so it must have no side
// effects and must return a value above its argument. The first loop takes no lock; the mutex is
// needed only when the result does not fit the packed form or the clock is already wide.
template <class Step>
HybridTimestamp HlcClock::advance(Step&& step) {
  std::uint64_t cur = packed_.load(std::memory_order_acquire);
  while (cur != kWide) {
    const HybridTimestamp next = step(HybridTimestamp::from_packed(cur));
    if (next.wall_ms >= kPackableWallLimit) break;
    if (packed_.compare_exchange_weak(cur, next.to_packed(), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      return next;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The value may have moved, or the clock may have gone wide, between leaving the first loop and
  // getting the lock, so start from a fresh load.
  cur = packed_.load(std::memory_order_acquire);
  while (cur != kWide) {
    const HybridTimestamp next = step(HybridTimestamp::from_packed(cur));
    if (next.wall_ms < kPackableWallLimit) {
      if (packed_.compare_exchange_weak(cur, next.to_packed(), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        return next;
      }
      continue;
    }
    // The value leaves the packable range: from now on it lives under the
    // lock (readers that see kWide take the lock, which is held until then).
    wide_last_ = next;
    // wide_last_ is filled before kWide is published, so whoever sees kWide and then takes the
    // lock finds a valid value. If the exchange fails, a lock-free caller has moved the clock on;
    // the loop computes again and wide_last_ is not read meanwhile.
    if (packed_.compare_exchange_strong(cur, kWide, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      return next;
    }
  }
  // Once wide, the clock stays wide: packed_ is not written again and each further step happens
  // here under the mutex.
  wide_last_ = step(wide_last_);
  return wide_last_;
}

HybridTimestamp HlcClock::now() {
  // Read once, outside the retries. A reading that has gone stale by then is harmless, since the
  // step compares it with the current last value.
  const std::uint64_t p = physical_ms();
  return advance([p](HybridTimestamp last) {
    // The wall clock has not passed the last value (or went back): count on.
    return p > last.wall_ms ? HybridTimestamp{p, 0} : last.next();
  });
}

// Moves the clock above both its own last value and the received r. With last {100, 5} and r {105,
// 3}, a wall time of 110 gives {110, 4} and one of 90 gives {105, 4}. With r {100, 9} and wall
// time 100 the larger counter wins, giving {100, 10}. The counters are widened to 32 bits before
// adding 1, so 65535 does not wrap to 0 before normalized sees it.
HybridTimestamp HlcClock::observe(HybridTimestamp r) {
  const std::uint64_t p = physical_ms();
  return advance([p, r](HybridTimestamp last) {
    if (r.wall_ms > last.wall_ms) {
      // The received counter is carried on even when p is the larger wall time.
      return HybridTimestamp::normalized(std::max(p, r.wall_ms),
                                         static_cast<std::uint32_t>(r.logical) + 1);
    }
    if (p > last.wall_ms) return HybridTimestamp{p, 0};
    if (r.wall_ms == last.wall_ms) {
      return HybridTimestamp::normalized(
          last.wall_ms, static_cast<std::uint32_t>(std::max(last.logical, r.logical)) + 1);
    }
    return last.next();
  });
}

// Reads without advancing, so repeated calls may return the same value.
HybridTimestamp HlcClock::last() const {
  const std::uint64_t cur = packed_.load(std::memory_order_acquire);
  if (cur != kWide) return HybridTimestamp::from_packed(cur);
  std::lock_guard<std::mutex> lock(mu_);
  return wide_last_;
}

// ---------------------------------------------------------------------------
// File helpers
// ---------------------------------------------------------------------------

namespace {

// An I/O failure on the watermark file, naming it: "<os text>: "<path>"".
OrviError file_error(const std::filesystem::path& path, const OrviError& e) {
  const auto* io = e.get_if<OrviError::Io>();
  const std::string what = io != nullptr ? io->message : e.message();
  return OrviError::Io{io != nullptr ? io->os_code : 0, what + ": " + debug_quote(path.string())};
}

struct Watermark {
  std::uint64_t wall_ms = 0;
  std::uint16_t logical = 0;
  std::uint8_t format_version = 0;
};

// The callback's index is the position in kFields, so the array and the switch cases must keep the
// same order. watermark_text writes these same names.
JsonResult<Watermark> parse_watermark(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kFields{"wall_ms", "logical",
                                                           "format_version"};
  static const JsonStructSpec kSpec{"struct HlcWatermark", "struct HlcWatermark with 3 elements",
                                    kFields, 3};
  Watermark w;
  JsonReader r(text);
  std::vector<bool> seen;
  HV_TRY(json_read_struct(r, kSpec, seen, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    switch (i) {
      case 0: {
        HV_TRY_ASSIGN(w.wall_ms, rr.read_u64());
        return {};
      }
      case 1: {
        HV_TRY_ASSIGN(w.logical, rr.read_u16());
        return {};
      }
      default: {
        HV_TRY_ASSIGN(w.format_version, rr.read_u8());
        return {};
      }
    }
  }));
  // A key that never occurred would leave its member at zero, and a missing wall_ms would pass for
  // a very old watermark.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!seen[i]) return unexpected(r.error(json_msg_missing_field(kFields[i])));
  }
  HV_TRY(r.finish());
  return w;
}

// Appends to the full name, so the temporary file sits in the same directory as its target and the
// rename does not cross file systems.
std::filesystem::path temp_path_for(const std::filesystem::path& p) {
  std::filesystem::path t = p;
  t += ".tmp";
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// PersistentHlcClock
// ---------------------------------------------------------------------------

PersistentHlcClock::PersistentHlcClock(std::filesystem::path path, std::shared_ptr<HlcClock> clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

std::string PersistentHlcClock::watermark_text(HybridTimestamp v) {
  std::string out;
  JsonWriter w(out, /*pretty=*/true);
  w.begin_object();
  w.key("wall_ms").u64(v.wall_ms);
  w.key("logical").u64(v.logical);
  w.key("format_version").u64(1);
  w.end_object();
  return out;
}

Result<std::shared_ptr<PersistentHlcClock>> PersistentHlcClock::open(
    const std::filesystem::path& data_dir, HybridTimestamp flushed_high_water_mark,
    HlcClock::WallClock wall) {
  std::filesystem::path path = data_dir / kFileName;
  FileSystem& fs = file_system();
  if (auto made = fs.create_dirs(path.parent_path()); !made) {
    return unexpected(file_error(path.parent_path(), made.error()));
  }

  std::string text;
  {
    auto file = fs.open(path, OpenOptions{OpenMode::ReadWrite});
    if (!file) return unexpected(file_error(path, file.error()));
    auto read = (*file)->read_all();
    if (!read) return unexpected(file_error(path, read.error()));
    text = std::move(*read);
  }
  if (!file_io::is_valid_utf8(text)) {
    return unexpected(file_error(path, OrviError::io("stream did not contain valid UTF-8")));
  }

  // Holds wall by reference, so it must not be called after wall is moved into the clock below.
  auto physical = [&wall]() { return wall ? wall() : HybridTimestamp::wall_clock_ms(); };

  HybridTimestamp stored;
  // A blank file counts as a first start, with the present wall time in place of a watermark.
  if (is_blank(text)) {
    stored = HybridTimestamp{physical(), 0};
  } else {
    auto parsed = parse_watermark(text);
    if (!parsed) {
      return unexpected(OrviError::internal("HLC watermark file corrupt at " +
                                            debug_quote(path.string()) + ": " +
                                            parsed.error().to_string()));
    }
    stored = HybridTimestamp{parsed->wall_ms, parsed->logical};
    const std::uint64_t p0 = physical();
    // The first comparison keeps the unsigned subtraction from wrapping when the wall clock is at
    // or past the watermark, which is the normal case.
    if (p0 < stored.wall_ms && stored.wall_ms - p0 > kMaxAheadMs) {
      return unexpected(OrviError::internal(
          "HLC watermark is " + std::to_string(stored.wall_ms - p0) +
          " ms ahead of system wall clock (max " + std::to_string(kMaxAheadMs) +
          " ms tolerated). System clock may be set incorrectly. Refusing to open: " +
          debug_quote(path.string())));
    }
  }

  // Seed strictly above the watermark (a counter at 65535 carries into the
  // next millisecond rather than repeating a value handed out before) and
  // above everything the table files already hold.
  const HybridTimestamp p1{physical(), 0};
  // With stored {1000, 7} and wall time 990 the seed is {1000, 8}; a flushed mark of {1000, 8}
  // raises it to {1000, 9}. The seed becomes the clock's last value, so the first now() already
  // returns something later.
  HybridTimestamp seed = stored > p1 ? stored.next() : p1;
  if (flushed_high_water_mark >= seed) seed = flushed_high_water_mark.next();

  auto clock = std::make_shared<HlcClock>(seed, std::move(wall));
  std::shared_ptr<PersistentHlcClock> pc(new PersistentHlcClock(std::move(path), std::move(clock)));
  // Writes the seed before the caller gets the clock, so a watermark that cannot be written makes
  // the open fail.
  HV_TRY(pc->flush());
  return pc;
}

// Last attempt to save the clock's value. Errors are dropped because a destructor cannot return
// them; callers who need the result use sync() beforehand.
PersistentHlcClock::~PersistentHlcClock() {
  std::lock_guard<std::mutex> lock(file_mu_);
  if (write_locked()) (void)sync_dir_locked();
}

// Syncs the file's contents but not the directory, so a power loss may still bring back the
// previous watermark; sync() covers the rename too.
Result<void> PersistentHlcClock::flush() {
  std::lock_guard<std::mutex> lock(file_mu_);
  return write_locked();
}

Result<void> PersistentHlcClock::sync() {
  std::lock_guard<std::mutex> lock(file_mu_);
  HV_TRY(write_locked());
  return sync_dir_locked();
}

// The value is read under the file mutex, so the file only ever moves
// forward even when several flushes race.
Result<void> PersistentHlcClock::write_locked() {
  const std::string text = watermark_text(clock_->last());
  const std::filesystem::path tmp = temp_path_for(path_);
  FileSystem& fs = file_system();
  {
    auto file = fs.open(tmp, OpenOptions{OpenMode::Replace});
    if (!file) return unexpected(file_error(tmp, file.error()));
    auto written = (*file)->write(text);
    // Must come before the rename, or a crash could leave the real name pointing at contents that
    // never reached the disk.
    if (written) written = (*file)->sync();
    if (!written) {
      // Closes the handle before the file is removed. The removal's own result is ignored so that
      // the write error is the one reported.
      file->reset();
      (void)fs.remove(tmp);
      return unexpected(file_error(tmp, written.error()));
    }
  }
  if (auto renamed = fs.rename(tmp, path_); !renamed) {
    (void)fs.remove(tmp);
    return unexpected(file_error(path_, renamed.error()));
  }
  return {};
}

// Makes the rename durable, so it is useful only after write_locked() has succeeded; the caller
// holds file_mu_ across both.
Result<void> PersistentHlcClock::sync_dir_locked() {
  const std::filesystem::path dir = path_.parent_path();
  if (auto synced = file_system().sync_dir(dir); !synced) return unexpected(file_error(dir, synced.error()));
  return {};
}

}  // namespace halvane
