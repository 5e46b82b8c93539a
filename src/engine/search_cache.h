// The search cache: the bound over what the engine keeps per tenant to serve
// reads and recalls fast (the tenants' search arenas and the tenants' table
// records held beside the table-reader cache), with one least-recently-used
// order across them.
//
// The cache holds no data itself: its owners (SearchArenas, the engine's
// reader cache) keep their entries and register each one here with its byte
// size, then tell the cache when an entry is used, grows or goes. When the
// registered bytes pass the bound, over_bound() hands back the least recently
// used entries to release, which it has already unregistered; each carries
// the id its owner got when registering it, so an owner releases a victim
// only while its entry still has that id (an entry replaced meanwhile is left
// alone, and its own registration stands).
//
// The entries of the tenant being served are never handed out, so one tenant
// whose own state is larger than the bound keeps it while it is in use. A
// read that has no further use for its table records (one that returned a
// whole large tenant's records) hands them out like any others but for one
// entry, the records of the file the tenant's next read starts with
// (over_bound_after_read): it leaves at most that file's records beyond the
// bound, not all of them.
//
// Thread-safety: every member may be called from any thread. One mutex
// guards the order and the sizes; it is a leaf (nothing is called under it),
// so owners may call in while holding their own locks.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvane {

// The environment variable that sets the bound, in MiB, when an engine opens.
inline constexpr std::string_view kSearchCacheEnv = "HALVANE_SEARCH_CACHE_MB";

// The bound given by the raw value of this variable (or of the reader
// cache's, kReaderCacheEnv in engine.h): decimal MiB (digits only, within 64
// bits once in bytes); nothing for anything else, which means "use the
// configured bound".
std::optional<std::uint64_t> parse_cache_mb(std::optional<std::string_view> raw);

class SearchCache {
 public:
  enum class Kind : std::uint8_t { Arena, TableRecords };

  // An entry to release: its owner's kind and key, and the id it registered.
  struct Victim {
    Kind kind;
    std::string key;
    std::uint64_t id;
  };

  explicit SearchCache(std::uint64_t bound_bytes) : bound_(bound_bytes) {}
  SearchCache(const SearchCache&) = delete;
  SearchCache& operator=(const SearchCache&) = delete;

  // Registers an entry of `tenant`, most recently used; returns its id (never 0).
  std::uint64_t add(Kind kind, std::string key, std::string tenant, std::uint64_t bytes);
  // The entry was used: it becomes the most recently used. Unknown ids are ignored.
  void touch(std::uint64_t id);
  // The entry's size changed. Unknown ids are ignored.
  void resize(std::uint64_t id, std::uint64_t bytes);
  // The owner dropped the entry. Unknown ids are ignored.
  void remove(std::uint64_t id);
  // While the registered bytes pass the bound, unregisters the least recently
  // used entries not of `serving` and returns them, oldest first.
  std::vector<Victim> over_bound(std::string_view serving);
  // The same once a read of `served` has ended: of its entries only its
  // arenas and the one under `kept` are spared.
  std::vector<Victim> over_bound_after_read(std::string_view served, std::string_view kept);

  std::uint64_t bound() const { return bound_; }
  std::uint64_t bytes() const;
  std::size_t entries() const;

 private:
  struct Entry {
    Kind kind;
    std::string key;
    std::string tenant;
    std::uint64_t bytes;
    std::uint64_t id;
  };

  // While over the bound, unregisters and returns the least recently used
  // entries `spared` does not spare.
  template <class Spared>
  std::vector<Victim> hand_out(const Spared& spared);

  const std::uint64_t bound_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // least recently used first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> by_id_;
  std::uint64_t bytes_ = 0;
  std::uint64_t next_id_ = 1;
};

}  // namespace halvane
