#include "sstable/row_text.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace halvane {

namespace {

// Records [begin, end).
struct Range {
  size_t begin = 0, end = 0;
  bool operator>(const Range& o) const { return begin > o.begin; }
};

// A serialized piece: its records and their text.
struct Piece {
  Range range;
  std::string text;
};

class RowTextJob {
 public:
  RowTextJob(RecordRefs records, ScratchFile& out, const RowTextOptions& options)
      : records_(records),
        out_(out),
        chunk_(std::max<size_t>(options.chunk_bytes, 1)),
        max_pieces_(std::max<size_t>(options.max_pieces, 1)) {}

  // One thread's share: claims, serializes and writes pieces until none is
  // left or the file failed.
  void work() {
    std::string text;
    for (;;) {
      std::optional<Range> claimed = claim();
      if (!claimed) return;
      text.clear();
      const Range r = *claimed;
      size_t i = r.begin;
      // A piece ends at its last record, or once its text is twice the
      // target and another record is still to come.
      for (; i < r.end && (i == r.begin || text.size() < 2 * chunk_); ++i) {
        if (i > 0) text.push_back(',');
        records_[i]->serialize(text);
      }
      finish(Piece{Range{r.begin, i}, std::move(text)}, Range{i, r.end});
      text = take_buffer();
    }
  }

  // Stops every thread (one of them could not go on).
  void abandon(std::string why) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = SstError::io(std::move(why));
    cv_.notify_all();
  }

  // Fails with the first write error; else checks that every record went out.
  SstResult<void> result() {
    std::lock_guard lock(mu_);
    if (error_) return unexpected(*error_);
    if (written_to_ != records_.size()) {
      return unexpected(SstError::io("row text stopped at record " + std::to_string(written_to_) +
                                     " of " + std::to_string(records_.size())));
    }
    return {};
  }

 private:
  std::optional<Range> claim() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (error_) return std::nullopt;
      const bool has_left = !left_over_.empty();
      if (!has_left && next_ == records_.size()) return std::nullopt;
      // The piece the file waits for is always let through, so that a full
      // window of later pieces cannot hold it back.
      const bool file_waits = has_left && left_over_.top().begin == written_to_;
      if (in_flight_ < max_pieces_ || file_waits) break;
      cv_.wait(lock);
    }
    ++in_flight_;
    if (!left_over_.empty()) {
      Range r = left_over_.top();
      left_over_.pop();
      return r;
    }
    // One record more than the average text so far says fill a piece, so
    // that a piece is usually past the target (the scratch file writes such
    // a piece straight through, without copying it into its buffer).
    size_t count = kRowTextFirstPiece;
    if (records_done_ > 0 && bytes_done_ > 0) {
      const size_t avg = std::max<size_t>(1, bytes_done_ / records_done_);
      count = chunk_ / avg + 1;
    }
    Range r{next_, next_ + std::min(count, records_.size() - next_)};
    next_ = r.end;
    return r;
  }

  // Hands a serialized piece over (and the unserialized rest of its range,
  // if it was cut), then writes every piece that is next in the file unless
  // another thread is already writing.
  void finish(Piece piece, Range rest) {
    std::unique_lock lock(mu_);
    records_done_ += piece.range.end - piece.range.begin;
    bytes_done_ += piece.text.size();
    // The rest counts against the window once claimed again.
    if (rest.begin < rest.end) left_over_.push(rest);
    done_.emplace(piece.range.begin, std::move(piece));
    while (!writing_ && !error_) {
      auto next = done_.find(written_to_);
      if (next == done_.end()) break;
      Piece p = std::move(next->second);
      done_.erase(next);
      writing_ = true;
      lock.unlock();
      SstResult<void> w = out_.append(p.text);
      lock.lock();
      writing_ = false;
      if (!w) {
        error_ = std::move(w).error();
      } else {
        written_to_ = p.range.end;
      }
      --in_flight_;
      p.text.clear();
      spare_.push_back(std::move(p.text));
      cv_.notify_all();
    }
    if (error_) cv_.notify_all();
  }

  std::string take_buffer() {
    std::lock_guard lock(mu_);
    if (spare_.empty()) return {};
    std::string b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  const RecordRefs records_;
  ScratchFile& out_;  // written by one thread at a time (writing_)
  const size_t chunk_, max_pieces_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  size_t next_ = 0;        // first record no piece has claimed
  size_t written_to_ = 0;  // records whose text is in the file
  size_t in_flight_ = 0;   // pieces claimed and not yet in the file
  size_t records_done_ = 0, bytes_done_ = 0;
  std::priority_queue<Range, std::vector<Range>, std::greater<Range>> left_over_;
  std::map<size_t, Piece> done_;  // by first record, waiting for the file
  std::vector<std::string> spare_;  // buffers of written pieces, for reuse
  bool writing_ = false;
  std::optional<SstError> error_;
};

}  // namespace

SstResult<void> spill_row_text(RecordRefs records, ScratchFile& out,
                               const RowTextOptions& options) {
  HV_TRY(out.append("["));
  RowTextJob job(records, out, options);
  // An exception on a helper (out of memory) is rethrown on the caller once
  // every thread has stopped.
  std::mutex failed_mu;
  std::exception_ptr failed;
  auto guarded = [&](auto&& body) {
    try {
      body();
    } catch (...) {
      std::lock_guard lock(failed_mu);
      if (!failed) failed = std::current_exception();
      job.abandon("row text: a thread failed");
    }
  };
  std::vector<std::thread> helpers;
  const unsigned wanted = records.size() > kRowTextFirstPiece ? options.helper_threads : 0;
  for (unsigned h = 0; h < wanted; ++h) {
    try {
      helpers.emplace_back([&] { guarded([&] { job.work(); }); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer helpers
    }
  }
  guarded([&] { job.work(); });
  for (std::thread& t : helpers) t.join();
  if (failed) std::rethrow_exception(failed);
  HV_TRY(job.result());
  return out.append("]");
}

}  // namespace halvane
