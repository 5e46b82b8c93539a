// The embedding cache: a least-recently-used map from the XXH3-64 hash of a
// text to the vector an embedder made for it, persisted as `embedding.cache`.
//
// A cache belongs to one embedder (its `owner`, the embedder's model id) and
// holds vectors of one length only. `embed_cached` uses a cache only for the
// embedder that owns it and never stores no-op vectors, so zeros or another
// model's vectors are never served as if the installed model had made them.
// The file does not record the owner: whoever loads it names the owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "embedding/embedder.h"

namespace halvane {

// XXH3 64-bit hash, seed 0, of the text's bytes exactly as given.
std::uint64_t embedding_cache_key(std::string_view text);

class EmbeddingCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;

  // `capacity` 0 disables caching. `owner` is the model id of the embedder
  // whose vectors the cache holds.
  EmbeddingCache(std::size_t capacity, std::string owner);
  EmbeddingCache(const EmbeddingCache&) = delete;
  EmbeddingCache& operator=(const EmbeddingCache&) = delete;

  // A copy of the cached vector (which becomes the most recent), or nothing.
  std::optional<std::vector<float>> get(std::string_view text);
  std::optional<std::vector<float>> get_key(std::uint64_t key);
  // Whether the key is cached, leaving the recency order alone.
  bool contains_key(std::uint64_t key) const;

  // Stores the vector under the text's key, evicting the least recently used
  // entries when full; an existing key gets the new vector and becomes the most
  // recent. Returns false when nothing was stored: capacity 0, or a vector
  // whose length differs from the cache's (fixed by the first vector stored).
  bool insert(std::string_view text, std::vector<float> vector);
  bool insert_key(std::uint64_t key, std::vector<float> vector);

  // Writes the `embedding.cache` image (least recently used first) through the
  // sibling file with the extension replaced by "tmp", fsync and rename, then
  // its checksum sidecar "embedding.cache.xxh3" (core/checked_file.h).
  Expected<void, std::error_code> save(const std::filesystem::path& path) const;
  // The file image that save writes.
  std::vector<std::uint8_t> image() const;

  // True when `embedder` may use this cache: it owns it and makes vectors of
  // the cache's length.
  bool serves(const Embedder& embedder) const;

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }
  const std::string& owner() const { return owner_; }
  // The vector length of the cache; nothing until a first vector is stored.
  std::optional<std::size_t> dim() const;
  // Keys from least to most recently used.
  std::vector<std::uint64_t> keys() const;

 private:
  friend class EmbeddingCacheLoader;
  struct Entry {
    std::vector<float> vector;
    std::list<std::uint64_t>::iterator pos;
  };
  bool insert_locked(std::uint64_t key, std::vector<float>&& vector);

  const std::size_t capacity_;
  const std::string owner_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> map_;
  std::list<std::uint64_t> order_;  // front: least recently used
  std::optional<std::size_t> dim_;
};

// Why an `embedding.cache` file was not loaded.
struct EmbeddingCacheFileError {
  enum class Kind : std::uint8_t { Io, UnexpectedEof, InvalidData };
  Kind kind = Kind::Io;
  std::error_code os;   // Io
  std::string message;  // UnexpectedEof and InvalidData
  std::string to_string() const;
};

// Builds a cache from an `embedding.cache` image: all or nothing. Entries are
// added in file order by the insert rules, so with more entries than
// `capacity` the newest ones of the file remain. `expected_dim`, when given,
// must match the file's vector length unless the file holds no entry.
Expected<std::unique_ptr<EmbeddingCache>, EmbeddingCacheFileError> parse_embedding_cache(
    std::span<const std::uint8_t> bytes, std::size_t capacity, std::string owner,
    std::optional<std::size_t> expected_dim = std::nullopt);
// The cache of the file at `path` when its checksum sidecar matches and it
// parses; null otherwise (the cache then starts empty).
std::unique_ptr<EmbeddingCache> load_embedding_cache_if_valid(const std::filesystem::path& path,
                                                             std::size_t capacity,
                                                             std::string owner);
// Reads the file and parses it as above, without looking at a checksum.
Expected<std::unique_ptr<EmbeddingCache>, EmbeddingCacheFileError> load_embedding_cache(
    const std::filesystem::path& path, std::size_t capacity, std::string owner,
    std::optional<std::size_t> expected_dim = std::nullopt);

// Embeds `text` through `cache` (may be null): a hit is returned as is; a
// fresh vector is stored. The cache is bypassed when it does not serve the
// embedder, and vectors of the no-op embedder are never stored.
EmbedResult<std::vector<float>> embed_cached(const Embedder& embedder, EmbeddingCache* cache,
                                             std::string_view text);

// embed_cached for each of `texts` in order, with the same results and the
// same cache contents and recency order afterwards, but the texts the cache
// lacks go to the embedder in one embed_batch call (each distinct text once).
std::vector<EmbedResult<std::vector<float>>> embed_cached_batch(const Embedder& embedder, EmbeddingCache* cache,
                                                                std::span<const std::string_view> texts);

}  // namespace halvane
