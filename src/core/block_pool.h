// BlockPool: equal-sized blocks carved from 64 KiB chunks, for many small
// objects that live long (one per tenant, say) while much more is allocated
// and freed around them. From the general heap, each such object would sit
// between short-lived allocations and keep their pages resident after they
// are freed; packed here, they leave those pages whole.
//
// Thread-safe (one mutex). Freed blocks are reused; chunks are given back
// when the pool goes, which BlockAllocator's copies put off until the last
// block is freed.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvane {

class BlockPool {
 public:
  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  // A block of at least `bytes` aligned to `align`. Every call of one pool
  // must ask for the same size and alignment (the first call sets them);
  // another size is served by operator new. Throws std::bad_alloc.
  void* allocate(std::size_t bytes, std::size_t align);
  // A block of this pool (or of operator new, for another size), as
  // allocate handed it out with the same `bytes` and `align`.
  void deallocate(void* p, std::size_t bytes, std::size_t align) noexcept;

  // Chunks taken so far (for tests).
  std::size_t chunks() const;

 private:
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  struct FreeBlock {
    FreeBlock* next;
  };
  mutable std::mutex mu_;
  std::size_t bytes_ = 0;  // guarded by mu_; 0 until the first allocate
  std::size_t align_ = 0;  // guarded by mu_
  std::size_t stride_ = 0;  // guarded by mu_: bytes_ rounded up to align_
  FreeBlock* free_ = nullptr;  // guarded by mu_
  // The newest chunk's unused tail: [carve_, carve_end_).
  std::byte* carve_ = nullptr;  // guarded by mu_
  std::byte* carve_end_ = nullptr;  // guarded by mu_
  std::vector<std::byte*> chunks_;  // guarded by mu_
};

// A standard allocator over a shared BlockPool: single objects (a node of a
// node-based container, the control block and object of std::allocate_shared)
// come from the pool, arrays (a hash table's buckets) from operator new. A
// pool serves one block size, so give each container type its own pool. Each
// copy holds the pool; a default-made allocator has none and uses operator
// new for everything. Containers take the allocator along when assigned or
// swapped, so an empty container made with the default one can be given a
// pool by assigning it one made with it. `construct` is a friend's door for
// classes whose constructor is private: they befriend BlockAllocator.
template <class T>
class BlockAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  BlockAllocator() = default;
  explicit BlockAllocator(std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)) {}
  template <class U>
  BlockAllocator(const BlockAllocator<U>& other) : pool_(other.pool()) {}

  T* allocate(std::size_t n) {
    if (n == 1 && pool_) return static_cast<T*>(pool_->allocate(sizeof(T), alignof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && pool_) return pool_->deallocate(p, sizeof(T), alignof(T));
    ::operator delete(p, std::align_val_t{alignof(T)});
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  const std::shared_ptr<BlockPool>& pool() const { return pool_; }
  template <class U>
  friend bool operator==(const BlockAllocator& a, const BlockAllocator<U>& b) {
    return a.pool_ == b.pool();
  }

 private:
  std::shared_ptr<BlockPool> pool_;
};

}  // namespace halvane
