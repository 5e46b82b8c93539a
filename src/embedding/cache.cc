/*
 * Keeps embedding vectors in a hash map paired with a recency list, turns them into a flat binary
 * image and back, and puts that cache in front of an embedder. Each map entry holds an iterator to
 * its key's list node, so a hit or an eviction needs no search of the list. One mutex guards the
 * map, the list and the vector length, and it is not held while an embedder runs or a file is
 * written. Loading replays the file's entries through the same insert routine that live calls use,
 * which restores the recency order.
 */
#include "embedding/cache.h"

#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <xxhash.h>

#include "core/checked_file.h"
#include "embedding/noop.h"

namespace halvane {

static_assert(std::endian::native == std::endian::little, "embedding.cache is little-endian");

namespace {

constexpr char kMagic[8] = {'O', 'R', 'V', 'I', 'E', 'M', 'B', 'C'};
constexpr std::uint32_t kVersion = 1;
// 8 bytes of magic, then three 32-bit fields: version, entry count and vector length. image() and
// parse_embedding_cache() both rely on this layout, so a change to it needs a new kVersion.
constexpr std::size_t kHeaderSize = 20;

// Copies the bytes because a field in a byte buffer need not be aligned for a direct 32-bit read.
std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The errno of a failure of the file-system seam (EIO when it has none).
std::error_code error_code_of(const OrviError& e) {
  const auto* io = e.get_if<OrviError::Io>();
  return std::error_code(io != nullptr && io->os_code != 0 ? io->os_code : EIO,
                         std::generic_category());
}

EmbeddingCacheFileError eof_error() {
  return {EmbeddingCacheFileError::Kind::UnexpectedEof, {}, "failed to fill whole buffer"};
}

EmbeddingCacheFileError invalid_data(std::string message) {
  return {EmbeddingCacheFileError::Kind::InvalidData, {}, std::move(message)};
}

}  // namespace

std::uint64_t embedding_cache_key(std::string_view text) {
  return XXH3_64bits(text.data(), text.size());
}

// Reserves buckets for the whole capacity up front, so a large capacity costs memory even while
// the cache is empty.
EmbeddingCache::EmbeddingCache(std::size_t capacity, std::string owner)
    : capacity_(capacity), owner_(std::move(owner)) {
  map_.reserve(capacity_ > 0 ? capacity_ : 1);
}

std::optional<std::vector<float>> EmbeddingCache::get(std::string_view text) {
  return get_key(embedding_cache_key(text));
}

std::optional<std::vector<float>> EmbeddingCache::get_key(std::uint64_t key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  // Splicing relinks the node at the recent end without allocating, and the stored iterator stays
  // valid.
  order_.splice(order_.end(), order_, it->second.pos);
  return it->second.vector;
}

bool EmbeddingCache::contains_key(std::uint64_t key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.count(key) != 0;
}

bool EmbeddingCache::insert(std::string_view text, std::vector<float> vector) {
  return insert_key(embedding_cache_key(text), std::move(vector));
}

bool EmbeddingCache::insert_key(std::uint64_t key, std::vector<float> vector) {
  std::lock_guard<std::mutex> lock(mu_);
  return insert_locked(key, std::move(vector));
}

// The caller must hold mu_ or be the sole user of the cache. The length check comes before the key
// lookup, so replacing a vector cannot change its length either.
bool EmbeddingCache::insert_locked(std::uint64_t key, std::vector<float>&& vector) {
  if (capacity_ == 0) return false;
  if (dim_ && *dim_ != vector.size()) return false;
  auto it = map_.find(key);
  if (it != map_.end()) {
    it->second.vector = std::move(vector);
    order_.splice(order_.end(), order_, it->second.pos);
    return true;
  }
  // Runs only for a new key, so replacing an entry never evicts another. With capacity 2 and keys
  // A, B in order, inserting C drops A and leaves B, C. The map entry goes first because its key
  // is read from the list node that pop_front destroys.
  while (map_.size() >= capacity_ && !order_.empty()) {
    map_.erase(order_.front());
    order_.pop_front();
  }
  // Must read the size before the vector is moved into the map. The length stays fixed from then
  // on, even if the entry that set it is evicted.
  if (!dim_) dim_ = vector.size();
  order_.push_back(key);
  map_.emplace(key, Entry{std::move(vector), std::prev(order_.end())});
  return true;
}

std::vector<std::uint8_t> EmbeddingCache::image() const {
  std::lock_guard<std::mutex> lock(mu_);
  const std::size_t dim = map_.empty() ? 0 : map_.begin()->second.vector.size();
  // The size is exact because all vectors share one length, and put() does no bounds check of its
  // own. Two entries of length 384 take 20 + 2 · (8 + 1536) = 3108 bytes.
  std::vector<std::uint8_t> out(kHeaderSize + map_.size() * (8 + 4 * dim));
  std::uint8_t* p = out.data();
  auto put = [&p](const void* src, std::size_t n) {
    std::memcpy(p, src, n);
    p += n;
  };
  const std::uint32_t count = static_cast<std::uint32_t>(map_.size());
  const std::uint32_t dim32 = static_cast<std::uint32_t>(dim);
  put(kMagic, 8);
  put(&kVersion, 4);
  put(&count, 4);
  put(&dim32, 4);
  for (std::uint64_t key : order_) {
    auto it = map_.find(key);
    if (it == map_.end()) continue;
    put(&key, 8);
    put(it->second.vector.data(), 4 * it->second.vector.size());
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

Expected<void, std::error_code> EmbeddingCache::save(const std::filesystem::path& path) const {
  // The image is a snapshot taken under the lock; the slow file write then runs without it, so
  // other threads can go on using the cache.
  const std::vector<std::uint8_t> bytes = image();
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  auto written = checked_file::write(
      path, tmp, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) {
    const auto* io = written.error().get_if<OrviError::Io>();
    return unexpected(std::error_code(io != nullptr && io->os_code != 0 ? io->os_code : EIO,
                                      std::generic_category()));
  }
  return {};
}

bool EmbeddingCache::serves(const Embedder& embedder) const {
  // owner_ is const, so it can be compared before taking the lock.
  if (owner_ != embedder.model_id()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return !dim_ || *dim_ == embedder.dimension();
}

std::size_t EmbeddingCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

std::optional<std::size_t> EmbeddingCache::dim() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dim_;
}

std::vector<std::uint64_t> EmbeddingCache::keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {order_.begin(), order_.end()};
}

std::string EmbeddingCacheFileError::to_string() const {
  return kind == Kind::Io ? os.message() : message;
}

// Fills a cache from a parsed file (friend of EmbeddingCache).
class EmbeddingCacheLoader {
 public:
  // Takes no lock because the cache is still local to the parser. A refused insert is ignored, so
  // with capacity 0 a valid file gives an empty cache rather than an error.
  static void add(EmbeddingCache& cache, std::uint64_t key, std::vector<float>&& v) {
    cache.insert_locked(key, std::move(v));
  }
};

Expected<std::unique_ptr<EmbeddingCache>, EmbeddingCacheFileError> parse_embedding_cache(
    std::span<const std::uint8_t> bytes, std::size_t capacity, std::string owner,
    std::optional<std::size_t> expected_dim) {
  // The size is checked again before each group of header fields, so the error names the first
  // problem met: ten bytes with a wrong magic are invalid data, ten with the right one an
  // unexpected end.
  if (bytes.size() < 8) return unexpected(eof_error());
  if (std::memcmp(bytes.data(), kMagic, 8) != 0) {
    return unexpected(invalid_data("invalid embedding cache magic"));
  }
  if (bytes.size() < 12) return unexpected(eof_error());
  const std::uint32_t version = get_u32(bytes.data() + 8);
  if (version != kVersion) {
    return unexpected(invalid_data("unsupported cache version: " + std::to_string(version)));
  }
  if (bytes.size() < kHeaderSize) return unexpected(eof_error());
  const std::uint64_t count = get_u32(bytes.data() + 12);
  const std::uint64_t dim = get_u32(bytes.data() + 16);
  // Both factors are below 2^35, so the product cannot overflow 64 bits.
  const std::uint64_t entry_size = 8 + 4 * dim;
  const std::uint64_t remaining = bytes.size() - kHeaderSize;
  // This bound covers all reads and vector allocations in the loop below. With count 2 and dim 3
  // an entry takes 20 bytes, so 39 remaining bytes fail, 40 pass, and bytes beyond them are
  // ignored.
  if (count * entry_size > remaining) return unexpected(eof_error());
  if (count > 0 && expected_dim && *expected_dim != dim) {
    return unexpected(invalid_data("embedding cache dimension " + std::to_string(dim) +
                                   " does not match " + std::to_string(*expected_dim)));
  }
  auto cache = std::make_unique<EmbeddingCache>(capacity, std::move(owner));
  const std::uint8_t* p = bytes.data() + kHeaderSize;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t key;
    std::memcpy(&key, p, 8);
    std::vector<float> v(dim);
    if (dim > 0) std::memcpy(v.data(), p + 8, 4 * dim);
    EmbeddingCacheLoader::add(*cache, key, std::move(v));
    p += entry_size;
  }
  return cache;
}

Expected<std::unique_ptr<EmbeddingCache>, EmbeddingCacheFileError> load_embedding_cache(
    const std::filesystem::path& path, std::size_t capacity, std::string owner,
    std::optional<std::size_t> expected_dim) {
  auto read = file_system().read_file(path);
  if (!read) {
    return unexpected(
        EmbeddingCacheFileError{EmbeddingCacheFileError::Kind::Io, error_code_of(read.error()), {}});
  }
  std::vector<std::uint8_t> bytes(read->begin(), read->end());
  return parse_embedding_cache(bytes, capacity, std::move(owner), expected_dim);
}

std::unique_ptr<EmbeddingCache> load_embedding_cache_if_valid(const std::filesystem::path& path,
                                                             std::size_t capacity,
                                                             std::string owner) {
  auto image = checked_file::read_verified(path);
  if (!image) return nullptr;
  // No expected length is passed, so a file with another vector length still loads; serves() then
  // keeps an embedder of a different length from using it.
  auto cache = parse_embedding_cache(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(image->data()),
                                    image->size()),
      capacity, std::move(owner));
  if (!cache) return nullptr;
  return std::move(*cache);
}

EmbedResult<std::vector<float>> embed_cached(const Embedder& embedder, EmbeddingCache* cache,
                                             std::string_view text) {
  const bool use_cache = cache != nullptr && cache->capacity() > 0 &&
                         embedder.model_id() != NoOpEmbedder::kModelId && cache->serves(embedder);
  const std::uint64_t key = embedding_cache_key(text);
  if (use_cache) {
    if (auto hit = cache->get_key(key)) return std::move(*hit);
  }
  // Runs without the cache's lock, so two threads missing the same text may both embed it, and the
  // later insert replaces the earlier vector. A failed result is returned but not stored.
  auto fresh = embedder.embed(text);
  if (use_cache && fresh) cache->insert_key(key, *fresh);
  return fresh;
}

std::vector<EmbedResult<std::vector<float>>> embed_cached_batch(const Embedder& embedder, EmbeddingCache* cache,
                                                                std::span<const std::string_view> texts) {
  const bool use_cache = cache != nullptr && cache->capacity() > 0 &&
                         embedder.model_id() != NoOpEmbedder::kModelId && cache->serves(embedder);
  // The distinct texts the cache lacks now, embedded together.
  std::vector<std::uint64_t> keys(texts.size());
  // Maps a key to its index in misses, and so in fresh: embed_batch must return one result per
  // text in the same order. For texts a, b, a with nothing cached, misses is a, b and the second a
  // adds nothing.
  std::unordered_map<std::uint64_t, std::size_t> fresh_at;
  std::vector<std::string_view> misses;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    keys[i] = embedding_cache_key(texts[i]);
    // contains_key leaves the recency order alone; get_key here would reorder entries before the
    // second loop replays the lookups in text order.
    if (use_cache && cache->contains_key(keys[i])) continue;
    if (fresh_at.emplace(keys[i], misses.size()).second) misses.push_back(texts[i]);
  }
  std::vector<EmbedResult<std::vector<float>>> fresh = embedder.embed_batch(misses);

  // Then what embed_cached would do text by text; a cached vector evicted
  // meanwhile by this very loop is embedded again, as it would have been.
  std::vector<EmbedResult<std::vector<float>>> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (use_cache) {
      if (auto hit = cache->get_key(keys[i])) {
        out.push_back(std::move(*hit));
        continue;
      }
    }
    auto it = fresh_at.find(keys[i]);
    // The result is copied, not moved, because a repeated text may need it again when no cache is
    // used. The direct embed covers evictions: with capacity 1 holding x and texts b, x, storing b
    // drops x, which was never in misses.
    EmbedResult<std::vector<float>> r = it != fresh_at.end() ? fresh[it->second] : embedder.embed(texts[i]);
    if (use_cache && r) cache->insert_key(keys[i], *r);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace halvane
