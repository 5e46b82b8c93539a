// A read-only, memory-mapped `.safetensors` file: an 8-byte little-endian
// header length, a JSON header naming each tensor's dtype, shape and byte
// range, then the tensor data. Every size and offset in the header is checked
// against the file before anything is read or allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halvane {

struct SafetensorsEntry {
  std::string dtype;                 // "F32", "F16", "BF16", "I64", ...
  std::vector<std::uint64_t> shape;  // row-major
  std::uint64_t begin = 0;           // byte range within the data section
  std::uint64_t end = 0;
  std::uint64_t element_count() const;
};

// A tensor as 32-bit floats: points into the mapping when the stored data are
// aligned F32, else into a converted copy that the tensor owns.
struct F32Tensor {
  const float* data = nullptr;
  std::vector<std::uint64_t> shape;
  std::shared_ptr<std::vector<float>> owned;
  std::uint64_t size() const;
};

class SafetensorsFile {
 public:
  // Headers larger than this are refused before they are parsed.
  static constexpr std::uint64_t kMaxHeaderSize = 100'000'000;

  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  // Maps and validates the file.
  static Expected<std::unique_ptr<SafetensorsFile>, std::string> open(
      const std::filesystem::path& path);
  // Validates an in-memory image (kept by reference: it must outlive the result).
  static Expected<std::unique_ptr<SafetensorsFile>, std::string> from_bytes(
      std::span<const std::uint8_t> bytes);

  // The path the file was opened from (absolute, symlinks kept); empty for
  // from_bytes.
  const std::filesystem::path& path() const { return path_; }

  const SafetensorsEntry* find(std::string_view name) const;
  const std::map<std::string, SafetensorsEntry, std::less<>>& entries() const { return entries_; }
  std::span<const std::uint8_t> data(const SafetensorsEntry& e) const;
  // The tensor as floats (F32 in place; F16 and BF16 converted).
  Expected<F32Tensor, std::string> f32(std::string_view name) const;

 private:
  SafetensorsFile() = default;
  Expected<void, std::string> parse();

  std::filesystem::path path_;
  const std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  void* mapping_ = nullptr;  // owned mmap, or null for from_bytes
  std::size_t data_offset_ = 0;
  std::map<std::string, SafetensorsEntry, std::less<>> entries_;
};

}  // namespace halvane
