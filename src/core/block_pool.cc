#include "core/block_pool.h"

#include <algorithm>

namespace halvane {

BlockPool::~BlockPool() {
  for (std::byte* c : chunks_) ::operator delete(c, std::align_val_t{align_});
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
        free_ = b->next;
        return b;
      }
      if (carve_ == nullptr || static_cast<std::size_t>(carve_end_ - carve_) < stride_) {
        chunks_.reserve(chunks_.size() + 1);
        auto* c = static_cast<std::byte*>(::operator new(kChunkBytes, std::align_val_t{align_}));
        chunks_.push_back(c);
        carve_ = c;
        carve_end_ = c + kChunkBytes;
      }
      std::byte* b = carve_;
      carve_ += stride_;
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
      auto* b = static_cast<FreeBlock*>(p);
      b->next = free_;
      free_ = b;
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
