// The engine's one hybrid logical clock and its watermark file `hlc.json`.
//
// HlcClock hands out strictly increasing HybridTimestamps and merges
// timestamps read back from storage. PersistentHlcClock keeps the clock's
// value in `hlc.json` so that a reopened engine never starts below what it
// handed out before; the file is replaced whole (temporary file, fsync,
// rename), so a crash while it is being written never leaves a torn file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/types.h"

namespace halvane {

class HlcClock {
 public:
  // Source of physical time in milliseconds since the Unix epoch. Empty means
  // the system wall clock; tests inject their own.
  using WallClock = std::function<std::uint64_t()>;

  explicit HlcClock(HybridTimestamp initial = {}, WallClock wall = {});

  HlcClock(const HlcClock&) = delete;
  HlcClock& operator=(const HlcClock&) = delete;

  // The next timestamp: greater than every value handed out or merged before.
  HybridTimestamp now();
  // Merges a received timestamp; afterwards the clock is greater than both its
  // previous value and `received`. Returns the new value.
  HybridTimestamp observe(HybridTimestamp received);
  // The value most recently handed out or merged.
  HybridTimestamp last() const;
  // One reading of the physical clock.
  std::uint64_t physical_ms() const;

 private:
  // Values whose wall time stays below 2^48 - 1 (every real clock reading)
  // live packed in `packed_` and advance by compare-and-swap, so writers do
  // not queue on a lock for their stamps. Once a value beyond that is handed
  // out, `packed_` holds kWide for good and the value lives in `wide_last_`
  // under `mu_`.
  static constexpr std::uint64_t kWide = ~std::uint64_t{0};
  static constexpr std::uint64_t kPackableWallLimit = (std::uint64_t{1} << 48) - 1;
  // Moves the clock to step(current value) and returns the new value.
  template <class Step>
  HybridTimestamp advance(Step&& step);

  std::atomic<std::uint64_t> packed_;
  mutable std::mutex mu_;
  HybridTimestamp wide_last_;  // guarded by mu_, valid once packed_ is kWide
  WallClock wall_;
};

class PersistentHlcClock {
 public:
  // How far the stored watermark may lie ahead of the wall clock at open.
  static constexpr std::uint64_t kMaxAheadMs = 86'400'000;
  static constexpr std::string_view kFileName = "hlc.json";

  // Opens (creating when missing) `<data_dir>/hlc.json`, refuses a watermark
  // more than kMaxAheadMs ahead of the wall clock, seeds the clock above both
  // the watermark and `flushed_high_water_mark` (the table files' flushed
  // mark: nothing at or below it may be handed out again), and rewrites the
  // file with the seeded value.
  static Result<std::shared_ptr<PersistentHlcClock>> open(
      const std::filesystem::path& data_dir, HybridTimestamp flushed_high_water_mark = {},
      HlcClock::WallClock wall = {});

  // Final flush and fsync; errors are ignored.
  ~PersistentHlcClock();

  PersistentHlcClock(const PersistentHlcClock&) = delete;
  PersistentHlcClock& operator=(const PersistentHlcClock&) = delete;

  // The shared clock (the engine and the transaction manager hold it too).
  const std::shared_ptr<HlcClock>& clock() const { return clock_; }
  HybridTimestamp now() { return clock_->now(); }
  HybridTimestamp observe(HybridTimestamp received) { return clock_->observe(received); }

  // Replaces `hlc.json` with the clock's current value.
  Result<void> flush();
  // flush, then makes the replacement durable (directory fsync).
  Result<void> sync();

  const std::filesystem::path& path() const { return path_; }

  // The exact file text for a value: five lines, two-space indent, no
  // trailing line feed.
  static std::string watermark_text(HybridTimestamp value);

 private:
  PersistentHlcClock(std::filesystem::path path, std::shared_ptr<HlcClock> clock);
  Result<void> write_locked();
  Result<void> sync_dir_locked();

  std::filesystem::path path_;
  std::shared_ptr<HlcClock> clock_;
  std::mutex file_mu_;
};

}  // namespace halvane
