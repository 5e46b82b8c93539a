/*
 * Turns a file or a byte buffer into a checked table of tensors and hands out their contents as
 * raw bytes or floats. open() and from_bytes() both set base_ and size_ and then run parse(),
 * which fills data_offset_ and entries_, so a caller receives an object only after its ranges were
 * checked. f32() goes through find() and data(), then either points into the image or fills a
 * copy. Spans and uncopied tensors of a mapped file end with the mapping, so the SafetensorsFile
 * must outlive them.
 */
#include "embedding/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/json.h"

namespace halvane {

namespace {

// Bytes per element of each dtype the format defines (0: unknown).
std::uint64_t dtype_size(std::string_view dtype) {
  static constexpr std::pair<std::string_view, std::uint64_t> kSizes[] = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2},
      {"U16", 2},  {"F16", 2}, {"BF16", 2}, {"I32", 4},    {"U32", 4},     {"F32", 4},
      {"F64", 8},  {"I64", 8}, {"U64", 8}};
  for (const auto& [name, size] : kSizes) {
    if (name == dtype) return size;
  }
  return 0;
}

// Returns true on overflow; out then holds the wrapped product and must not be used. out may be
// the same variable as a, as in parse().
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

// Moves the exponent from bias 15 to bias 127 and the 10 mantissa bits to the top of the 23-bit
// field. For example, 0x3C00 has exponent 15, which becomes 127, giving 1.0.
float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts the leading one up to bit 10, lowering the exponent at each step, then masks it off
      // because a normal float implies it. 0x0001 takes ten shifts, so exp goes from 113 to 103
      // and the result is 2^-24. A zero mantissa would never end the loop, hence the separate case
      // above.
      exp = 127 - 15 + 1;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FFu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1F) {
    // An all-ones exponent stays all ones: a zero mantissa gives infinity, any other a NaN that
    // keeps its mantissa bits.
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

// The 16 bits are the upper half of a 32-bit float, so a shift is enough: 0x3F80 becomes
// 0x3F800000, which is 1.0.
float bf16_to_f32(std::uint16_t h) { return std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16); }

}  // namespace

// An empty shape is a scalar and gives 1; a zero dimension gives 0.
std::uint64_t SafetensorsEntry::element_count() const {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) n *= d;  // checked when the header is parsed
  return n;
}

std::uint64_t F32Tensor::size() const {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) n *= d;
  return n;
}

SafetensorsFile::~SafetensorsFile() {
  if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

Expected<std::unique_ptr<SafetensorsFile>, std::string> SafetensorsFile::open(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(std::error_code(errno, std::generic_category()).message());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string m = std::error_code(errno, std::generic_category()).message();
    ::close(fd);
    return unexpected(m);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return unexpected(std::string("not a regular file"));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // Besides the missing length field, this keeps a zero length away from mmap, which rejects it.
  if (size < 8) {
    ::close(fd);
    return unexpected(std::string("header too small"));
  }
  void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved before close(), which may change errno. The mapping stays valid once the descriptor is
  // closed.
  const int map_errno = errno;
  ::close(fd);
  if (m == MAP_FAILED) return unexpected(std::error_code(map_errno, std::generic_category()).message());
  std::unique_ptr<SafetensorsFile> f(new SafetensorsFile());
  // Set before parse() runs, so that the destructor unmaps the file when parsing fails.
  f->mapping_ = m;
  std::error_code ec;
  f->path_ = std::filesystem::absolute(path, ec);
  if (ec) f->path_ = path;
  f->base_ = static_cast<const std::uint8_t*>(m);
  f->size_ = size;
  HV_TRY(f->parse());
  return f;
}

Expected<std::unique_ptr<SafetensorsFile>, std::string> SafetensorsFile::from_bytes(
    std::span<const std::uint8_t> bytes) {
  std::unique_ptr<SafetensorsFile> f(new SafetensorsFile());
  f->base_ = bytes.data();
  f->size_ = bytes.size();
  HV_TRY(f->parse());
  return f;
}

Expected<void, std::string> SafetensorsFile::parse() {
  if (size_ < 8) return unexpected(std::string("header too small"));
  std::uint64_t n;
  std::memcpy(&n, base_, 8);
  if (n > kMaxHeaderSize) return unexpected(std::string("header too large"));
  // Compared by subtraction, since 8 + n is only known to fit once this holds; size_ is at least 8
  // here.
  if (n > size_ - 8) return unexpected(std::string("invalid header length"));
  data_offset_ = 8 + static_cast<std::size_t>(n);
  const std::uint64_t data_len = size_ - data_offset_;

  std::string_view text(reinterpret_cast<const char*>(base_ + 8), static_cast<std::size_t>(n));
  auto parsed = parse_json(text);
  if (!parsed) return unexpected("invalid header JSON: " + parsed.error().to_string());
  const JsonObject* root = parsed->as_object();
  if (root == nullptr) return unexpected(std::string("invalid header: not an object"));

  // These pointers stay valid while entries_ grows, because std::map does not move its elements on
  // insertion.
  std::vector<const SafetensorsEntry*> by_offset;
  for (const JsonMember& m : *root) {
    if (m.key == "__metadata__") continue;
    const JsonObject* o = m.value.as_object();
    if (o == nullptr) return unexpected("invalid header entry for tensor " + m.key);
    SafetensorsEntry e;
    const JsonValue* dtype = o->find("dtype");
    const JsonValue* shape = o->find("shape");
    const JsonValue* offsets = o->find("data_offsets");
    if (dtype == nullptr || !dtype->is_string() || shape == nullptr || !shape->is_array() ||
        offsets == nullptr || !offsets->is_array() || offsets->as_array()->size() != 2) {
      return unexpected("invalid header entry for tensor " + m.key);
    }
    e.dtype = *dtype->as_string();
    const std::uint64_t esize = dtype_size(e.dtype);
    if (esize == 0) return unexpected("unknown dtype " + e.dtype + " of tensor " + m.key);
    // Starts at the element size, so the overflow check covers the byte count and not just the
    // element count: F32 with shape [2, 3] goes 4, 8, 24, and its data_offsets must then span
    // exactly 24 bytes.
    std::uint64_t bytes = esize;
    for (const JsonValue& d : *shape->as_array()) {
      auto v = d.as_u64();
      if (!v) return unexpected("invalid shape of tensor " + m.key);
      e.shape.push_back(*v);
      if (mul_overflows(bytes, *v, bytes)) return unexpected("shape of tensor " + m.key + " overflows");
    }
    auto b = (*offsets->as_array())[0].as_u64();
    auto en = (*offsets->as_array())[1].as_u64();
    if (!b || !en || *b > *en || *en > data_len) {
      return unexpected("invalid data offsets of tensor " + m.key);
    }
    e.begin = *b;
    e.end = *en;
    if (e.end - e.begin != bytes) {
      return unexpected("tensor " + m.key + " has " + std::to_string(e.end - e.begin) +
                        " bytes, its shape needs " + std::to_string(bytes));
    }
    auto [it, inserted] = entries_.emplace(m.key, std::move(e));
    by_offset.push_back(&it->second);
  }
  // The tensors tile the data section without gaps or overlaps.
  std::sort(by_offset.begin(), by_offset.end(),
            [](const SafetensorsEntry* a, const SafetensorsEntry* b) {
              // Equal starts are ordered by end so that empty tensors come first: [4,4) then [4,8)
              // passes the walk below, while the reverse order would look like an overlap.
              return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
            });
  std::uint64_t at = 0;
  for (const SafetensorsEntry* e : by_offset) {
    if (e->begin != at) return unexpected(std::string("tensor data overlap or gap"));
    at = e->end;
  }
  // Rejects trailing bytes after the last tensor; with no tensors at all, the data section must be
  // empty.
  if (at != data_len) return unexpected(std::string("tensor data do not fill the file"));
  return {};
}

const SafetensorsEntry* SafetensorsFile::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::span<const std::uint8_t> SafetensorsFile::data(const SafetensorsEntry& e) const {
  return {base_ + data_offset_ + e.begin, static_cast<std::size_t>(e.end - e.begin)};
}

Expected<F32Tensor, std::string> SafetensorsFile::f32(std::string_view name) const {
  const SafetensorsEntry* e = find(name);
  if (e == nullptr) return unexpected("cannot find tensor " + std::string(name));
  F32Tensor t;
  t.shape = e->shape;
  const std::span<const std::uint8_t> raw = data(*e);
  const std::size_t count = static_cast<std::size_t>(e->element_count());
  if (e->dtype == "F32") {
    // The header length decides the alignment: in a page-aligned mapping a 100-byte header puts
    // the data at offset 108, which suits a float, while 101 bytes puts it at 109 and forces the
    // copy.
    if (reinterpret_cast<std::uintptr_t>(raw.data()) % alignof(float) == 0) {
      t.data = reinterpret_cast<const float*>(raw.data());
    } else {
      t.owned = std::make_shared<std::vector<float>>(count);
      std::memcpy(t.owned->data(), raw.data(), raw.size());
      t.data = t.owned->data();
    }
    return t;
  }
  if (e->dtype == "F16" || e->dtype == "BF16") {
    t.owned = std::make_shared<std::vector<float>>(count);
    const bool half = e->dtype == "F16";
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t h;
      // Copied bytewise because the data may start at an odd address.
      std::memcpy(&h, raw.data() + 2 * i, 2);
      (*t.owned)[i] = half ? f16_to_f32(h) : bf16_to_f32(h);
    }
    t.data = t.owned->data();
    return t;
  }
  return unexpected("tensor " + std::string(name) + " has dtype " + e->dtype +
                    ", expected a float type");
}

}  // namespace halvane
