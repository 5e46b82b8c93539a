#include "core/block_pool.h"

#include <algorithm>

// Under AddressSanitizer a freed block is poisoned until the pool hands it
// out again, so that a use after free of a pooled object is reported as it
// would be for one of operator new; so is a chunk's uncarved tail and each
// block's padding past the size asked for.
#if defined(__SANITIZE_ADDRESS__)
#define HALVANE_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVANE_POOL_ASAN 1
#endif
#endif
#if defined(HALVANE_POOL_ASAN)
#include <sanitizer/asan_interface.h>
#define HALVANE_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define HALVANE_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define HALVANE_POOL_POISON(p, n) ((void)(p), (void)(n))
#define HALVANE_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace halvane {

BlockPool::~BlockPool() {
  for (std::byte* c : chunks_) {
    HALVANE_POOL_UNPOISON(c, kChunkBytes);
    ::operator delete(c, std::align_val_t{align_});
  }
}

void* BlockPool::allocate(std::size_t bytes, std::size_t align) {
  {
    std::lock_guard lock(mu_);
    if (bytes_ == 0 && bytes != 0 && bytes <= kChunkBytes / 8) {
      bytes_ = bytes;
      align_ = std::max(align, alignof(FreeBlock));
      stride_ = (std::max(bytes, sizeof(FreeBlock)) + align_ - 1) / align_ * align_;
    }
    if (bytes_ != 0 && bytes == bytes_ && align <= align_) {
      if (free_ != nullptr) {
        FreeBlock* b = free_;
        HALVANE_POOL_UNPOISON(b, sizeof(FreeBlock));
        free_ = b->next;
        HALVANE_POOL_UNPOISON(b, bytes_);
        return b;
      }
      if (carve_ == nullptr || static_cast<std::size_t>(carve_end_ - carve_) < stride_) {
        chunks_.reserve(chunks_.size() + 1);
        auto* c = static_cast<std::byte*>(::operator new(kChunkBytes, std::align_val_t{align_}));
        chunks_.push_back(c);
        HALVANE_POOL_POISON(c, kChunkBytes);
        carve_ = c;
        carve_end_ = c + kChunkBytes;
      }
      std::byte* b = carve_;
      carve_ += stride_;
      HALVANE_POOL_UNPOISON(b, bytes_);
      return b;
    }
  }
  return ::operator new(bytes, std::align_val_t{align});
}

void BlockPool::deallocate(void* p, std::size_t bytes, std::size_t align) noexcept {
  if (p == nullptr) return;
  {
    std::lock_guard lock(mu_);
    if (bytes_ != 0 && bytes == bytes_ && align <= align_) {
      // The link is unpoisoned for its write (past a block smaller than it
      // lies poisoned padding), then the whole block is poisoned, link and
      // all: only allocate reads the link again, after unpoisoning it.
      HALVANE_POOL_UNPOISON(p, sizeof(FreeBlock));
      auto* b = static_cast<FreeBlock*>(p);
      b->next = free_;
      free_ = b;
      HALVANE_POOL_POISON(p, stride_);
      return;
    }
  }
  ::operator delete(p, std::align_val_t{align});
}

std::size_t BlockPool::chunks() const {
  std::lock_guard lock(mu_);
  return chunks_.size();
}

}  // namespace halvane
