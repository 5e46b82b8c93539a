// Log append throughput: WalManager::append (framing, CRC, optional
// HMAC-SHA256 tag, one write per entry, no fsync) against the baseline of
// raw write(2) calls of the very same frame bytes, measured in the same run.
//
//   wal_bench [entries] [payload_bytes]     (defaults 50000, 1000)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/record.h"
#include "wal/manager.h"

namespace fs = std::filesystem;
using namespace halvane;

namespace {

using namespace halvane::bench;

// Record-shaped entries: an inserted record's compact JSON as the payload.
std::vector<WalEntry> make_entries(std::size_t n, std::size_t payload_bytes) {
  std::vector<WalEntry> out;
  out.reserve(n);
  // payload_bytes sizes the text field alone; the rest of the record's JSON and the framing come
  // on top, so a frame is larger than this.
  const std::string text(payload_bytes, 'm');
  for (std::size_t i = 0; i < n; ++i) {
    JsonObject payload;
    payload.insert_or_assign("text", JsonValue(text));
    payload.insert_or_assign("n", JsonValue(static_cast<std::uint64_t>(i)));
    CausalRecord r = CausalRecord::make_new(TenantId("bench"), MemoryScope::Workspace,
                                            MemoryType::LongTerm, JsonValue(std::move(payload)));
    // The sequence is not set here: main numbers its own copies before encoding the raw frames.
    WalEntry e;
    e.timestamp = r.timestamp;
    e.event_id = r.event_id;
    e.tenant_id = r.tenant_id;
    e.scope = r.scope;
    e.operation = WalOperation::Insert;
    e.data = r.to_json();
    e.policy_decision = DecisionLabel::Allow;
    out.push_back(std::move(e));
  }
  return out;
}

// Wall time of one measured pass and the bytes it covers, the two inputs of report's rates.
struct Timing {
  double secs = 0;
  std::uint64_t bytes = 0;
};

// The baseline: the frames the log would write, written with one write(2)
// each to an O_APPEND file.
Timing raw_writes(const fs::path& file, const std::vector<std::string>& frames) {
  // O_TRUNC starts the file empty, so the pass measures plain appends from offset 0.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  Timing r;
  auto t0 = Clock::now();
  for (const std::string& f : frames) {
    // A short write ends the benchmark instead of being continued, since a second call for the
    // rest would break the one write per frame that the baseline stands for.
    if (::write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) {
      std::perror("write");
      std::exit(1);
    }
    r.bytes += f.size();
  }
  r.secs = seconds_since(t0);
  ::close(fd);
  return r;
}

// Appends every entry to the log in dir and leaves the files there for wal_replay, which needs the
// same key and the same number of entries.
Timing wal_appends(const fs::path& dir, std::optional<WalHmacKey> key,
                   const std::vector<WalEntry>& entries) {
  auto m = WalManager::open(dir, std::move(key));
  if (!m) {
    std::fprintf(stderr, "open: %s\n", m.error().message().c_str());
    std::exit(1);
  }
  Timing r;
  auto t0 = Clock::now();
  for (const WalEntry& e : entries) {
    // The explicit copy keeps entries intact for the next run. It happens inside the timed loop,
    // so its cost counts as part of the append time, while raw_writes has no such copy.
    auto seq = (*m)->append(WalEntry(e));
    if (!seq) {
      std::fprintf(stderr, "append: %s\n", seq.error().message().c_str());
      std::exit(1);
    }
  }
  r.secs = seconds_since(t0);
  r.bytes = (*m)->total_bytes();
  return r;
}

// Reopening and replaying what wal_appends wrote (recovery's cost).
Timing wal_replay(const fs::path& dir, std::optional<WalHmacKey> key, std::size_t expected) {
  Timing r;
  auto t0 = Clock::now();
  // The opening is timed together with the replay, as a recovery pays for both.
  auto m = WalManager::open(dir, std::move(key));
  // A failed open is turned into a failed replay, so the one check below covers both. It also
  // means that m holds a manager whenever all holds a value, which the total_bytes call relies on.
  auto all = m ? (*m)->replay_all() : Expected<std::vector<WalEntry>, OrviError>(unexpected(m.error()));
  r.secs = seconds_since(t0);
  // The count must match exactly; otherwise the time would be for a different amount of work than
  // the caller divides by.
  if (!all || all->size() != expected) {
    std::fprintf(stderr, "replay failed\n");
    std::exit(1);
  }
  r.bytes = (*m)->total_bytes();
  return r;
}

// MB are 10^6 bytes. The last column is time over the baseline's time, so larger is slower: 0.3 s
// against 0.1 s prints 3.000x, and a baseline against itself 1.000x.
void report(const char* name, std::size_t n, const Timing& r, const Timing& base) {
  std::printf("%-28s %10.0f entries/s %9.1f MB/s   %6.3fx raw write(2) time\n", name, n / r.secs,
              r.bytes / r.secs / 1e6, r.secs / base.secs);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50000;
  const std::size_t payload = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/hv_walbench_XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);

  const std::vector<WalEntry> entries = make_entries(n, payload);
  const WalHmacKey key = *WalHmacKey::from_hex("009e604a6e419cd6a010ed980eea3d8a");

  // Frame encoding alone (JSON, CRC, tag), to show where the time goes.
  std::vector<std::string> plain_frames, keyed_frames;
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    // The copy leaves entries unnumbered for wal_appends. Like the copy there, it falls inside the
    // timed loop, so the encoding figures include it.
    WalEntry e = entries[i];
    e.sequence = i;
    plain_frames.push_back(*encode_frame(e, nullptr));
  }
  const double encode_plain = seconds_since(t0);
  t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    WalEntry e = entries[i];
    e.sequence = i;
    keyed_frames.push_back(*encode_frame(e, &key));
  }
  const double encode_keyed = seconds_since(t0);

  std::printf("wal_bench: %zu entries, record payload text %zu bytes, frame ~%zu bytes\n", n,
              payload, plain_frames.front().size());
  const Timing raw_plain = raw_writes(root / "raw_plain.bin", plain_frames);
  const Timing raw_keyed = raw_writes(root / "raw_keyed.bin", keyed_frames);
  const Timing wal_plain = wal_appends(root / "wal_plain", std::nullopt, entries);
  const Timing wal_keyed = wal_appends(root / "wal_keyed", key, entries);

  report("raw write(2), no tag", n, raw_plain, raw_plain);
  report("raw write(2), with tag", n, raw_keyed, raw_keyed);
  // Each log run is compared with the raw writes of frames of its own kind, so the tag's extra
  // bytes are in both sides; the time spent computing the tag is only in the log's side, because
  // the raw frames were encoded beforehand.
  report("WalManager::append", n, wal_plain, raw_plain);
  report("WalManager::append + HMAC", n, wal_keyed, raw_keyed);
  std::printf("frame encoding only: %.0f entries/s without tag, %.0f with tag\n", n / encode_plain,
              n / encode_keyed);
  // Has to follow wal_appends on the same directories, and each log is opened with the key setting
  // it was written with.
  const Timing replay_plain = wal_replay(root / "wal_plain", std::nullopt, n);
  const Timing replay_keyed = wal_replay(root / "wal_keyed", key, n);
  std::printf("open + replay_all: %.0f entries/s (%.1f MB/s) without tag, %.0f entries/s with tag\n",
              n / replay_plain.secs, replay_plain.bytes / replay_plain.secs / 1e6,
              n / replay_keyed.secs);

  // With an error_code remove_all reports a failure there instead of throwing, so a failed cleanup
  // does not change the exit status.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
