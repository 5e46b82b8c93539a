/*
 * Keeps packed weights in a file that processes can share through a read-only mapping. A plan is
 * computed first from the sources: it fixes where each product lies in the body and the header a
 * matching file must carry. The existing file is mapped and checked against that plan; if either
 * step fails, a new file is built, renamed into place, mapped and checked again. Only a mapping
 * that passed the check becomes views, so plan, writer and views must agree on the same slot
 * offsets.
 */
#include "embedding/bert_panels.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "core/fs.h"

namespace halvane {

namespace {

constexpr char kPanelsMagic[8] = {'H', 'V', 'P', 'A', 'N', 'E', 'L', 'S'};
// The source hash does not cover the layout, and both layouts have the same body size, so the
// magic alone tells a tiles header from a panels header for the same sources.
constexpr char kTilesMagic[8] = {'H', 'V', 'B', 'T', 'I', 'L', 'E', 'S'};
// Part of the header comparison, so raising it makes existing files fail the check and be rebuilt.
constexpr std::uint32_t kVersion = 1;
// A multiple of 64, so with the page-aligned start of a mapping, offsets aligned within the body
// are aligned in memory too.
constexpr std::size_t kHeaderSize = 4096;

// The header fields, in file order.
struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t panel;
  std::uint64_t products;
  std::uint64_t source_size;
  std::uint64_t source_lo, source_hi;
  std::uint64_t body_size;
  std::uint64_t body_lo, body_hi;
};
// 8 + 2·4 + 7·8 = 72 means there is no padding, which lets verify compare whole headers with
// memcmp.
static_assert(sizeof(Header) == 72 && sizeof(Header) <= kHeaderSize);

// Rounds up to a multiple of 64: 100 gives 163 / 64 = 2, so 128, while 0 and 64 stay as they are.
std::size_t align64(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

// Where each product lands in the body, and the header expected for the
// sources (all but the body hash).
struct Plan {
  struct Slot {
    // Only panels and bias are byte offsets; out is the product's output count, summed over its
    // parts.
    std::size_t out, panels, bias;  // byte offsets in the body
  };
  std::vector<Slot> slots;
  Header header{};
};

Plan plan_for(std::span<const PanelsSource> sources, PanelsFile::Layout layout) {
  Plan plan;
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset(state);
  auto add = [&](const void* p, std::size_t n) { XXH3_128bits_update(state, p, n); };
  // Shapes are hashed ahead of the values, so the same floats split into other shapes give another
  // hash. They are widened to 64 bits to feed a fixed number of bytes.
  for (const PanelsSource& s : sources) {
    const std::uint64_t in = s.in;
    add(&in, sizeof in);
    for (const PackedLinear::Part& part : s.parts) {
      const std::uint64_t out = part.out;
      add(&out, sizeof out);
    }
  }
  std::uint64_t source_size = 0;
  std::size_t at = 0;
  for (const PanelsSource& s : sources) {
    std::size_t out = 0;
    for (const PackedLinear::Part& part : s.parts) {
      add(part.w, part.out * s.in * sizeof(float));
      add(part.b, part.out * sizeof(float));
      source_size += (part.out * s.in + part.out) * sizeof(float);
      out += part.out;
    }
    // With in = 32 and out = 32 in the first product, the weights take 4096 bytes at 0, the bias
    // 128 bytes at 4096, and the next product starts at 4224.
    Plan::Slot slot{out, at, 0};
    at += align64(out * s.in * sizeof(float));
    slot.bias = at;
    at += align64(out * sizeof(float));
    plan.slots.push_back(slot);
  }
  const XXH128_hash_t h = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  Header& hd = plan.header;
  std::memcpy(hd.magic, layout == PanelsFile::Layout::Tiles ? kTilesMagic : kPanelsMagic, sizeof hd.magic);
  hd.version = kVersion;
  hd.panel = PackedLinear::kPanel;
  hd.products = sources.size();
  hd.source_size = source_size;
  hd.source_lo = h.low64;
  hd.source_hi = h.high64;
  hd.body_size = at;
  return plan;
}

// Whether `bytes` is a panels file for the plan: the header as expected and
// the body hashing to it.
bool verify(std::span<const std::uint8_t> bytes, const Plan& plan) {
  // Comes first because it keeps the header copy and the body hash below within the mapping.
  if (bytes.size() != kHeaderSize + plan.header.body_size) return false;
  Header got;
  std::memcpy(&got, bytes.data(), sizeof got);
  Header want = plan.header;
  // The plan cannot know the body hash, so the file's own is borrowed here to let one memcmp cover
  // the other fields; the body is then hashed against it.
  want.body_lo = got.body_lo;
  want.body_hi = got.body_hi;
  if (std::memcmp(&got, &want, sizeof got) != 0) return false;
  const XXH128_hash_t h = XXH3_128bits(bytes.data() + kHeaderSize, plan.header.body_size);
  return h.low64 == got.body_lo && h.high64 == got.body_hi;
}

// Maps the file at `path` read-only and shared.
Expected<std::span<const std::uint8_t>, std::string> map_file(const std::filesystem::path& path) {
  auto file = file_system().open(path, OpenOptions{OpenMode::Read});
  if (!file) return unexpected(file.error().message());
  auto size = (*file)->size();
  if (!size) return unexpected(size.error().message());
  const int fd = (*file)->native_handle();
  if (fd < 0 || *size < kHeaderSize) return unexpected(std::string("cannot map the panels file"));
  // The mapping outlives the descriptor, so the file may close on return. The caller owns the
  // mapping and must unmap it.
  void* m = ::mmap(nullptr, static_cast<std::size_t>(*size), PROT_READ, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return unexpected(os_error_text(errno));
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(m), static_cast<std::size_t>(*size));
}

// Removes the temporaries of builds whose process is gone (killed part-way);
// those of live processes, this one's included, are theirs to finish.
void remove_orphans(const std::filesystem::path& path) {
  FileSystem& fs = file_system();
  auto names = fs.list(path.parent_path());
  if (!names) return;
  const std::string prefix = path.filename().string() + ".tmp.";
  for (const std::string& name : *names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const std::size_t dot = rest.find('.');
    // For "model.panels.tmp.1234.0" the rest is "1234.0" and the dot is at 4. Requiring the first
    // non-digit to be that dot rejects names like "12a.0", and the limit of nine digits keeps the
    // number within range of stol and pid_t.
    if (dot == 0 || dot == std::string::npos || rest.find_first_not_of("0123456789") != dot || dot > 9) continue;
    const long pid = std::stol(rest.substr(0, dot));
    // Signal 0 only probes for the process. A failure such as EPERM still means that it exists, so
    // only ESRCH lets the file be removed.
    if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    (void)fs.remove(path.parent_path() / name);
  }
}

// Writes the packing of `sources` to a temporary beside `path`, syncs it and
// renames it over `path`. The body is packed one product at a time through a
// buffer of one product's size; the header, which holds the body's hash, is
// written last over the zeros reserved for it.
Expected<void, std::string> build(const std::filesystem::path& path, std::span<const PanelsSource> sources,
                                  const Plan& plan, PanelsFile::Layout layout) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  // The pid separates processes and the counter separates concurrent builds within one, so no two
  // live builds share a temporary.
  temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  FileSystem& fs = file_system();
  auto fail = [&](const OrviError& e) -> Expected<void, std::string> {
    (void)fs.remove(temp);
    return unexpected(e.message());
  };
  Header header = plan.header;
  {
    auto file = fs.open(temp, OpenOptions{OpenMode::Replace});
    if (!file) return unexpected(file.error().message());
    const std::string zeros(kHeaderSize, '\0');
    if (auto r = (*file)->write(zeros); !r) return fail(r.error());
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr) throw std::bad_alloc();
    XXH3_128bits_reset(state);
    std::vector<float> buf;
    std::vector<std::uint16_t> tiles;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const Plan::Slot& slot = plan.slots[i];
      // A product's bytes run up to the next slot, so the alignment padding is written and hashed
      // along with it.
      const std::size_t end = i + 1 < sources.size() ? plan.slots[i + 1].panels : plan.header.body_size;
      // Refilling with zeros clears what the previous product left, which keeps the padding, and
      // so the body hash, the same from build to build.
      buf.assign((end - slot.panels) / sizeof(float), 0.0f);
      float* bias = buf.data() + (slot.bias - slot.panels) / sizeof(float);
      PackedLinear::pack_into(sources[i].parts, sources[i].in, buf.data(), bias);
      if (layout == PanelsFile::Layout::Tiles) {
        // The tiles take the panels' bytes exactly; the bias stays.
        const PackedLinear packed = PackedLinear::view(buf.data(), bias, slot.out, sources[i].in);
        tiles.assign(TiledLinear::tile_values(slot.out, sources[i].in), 0);
        TiledLinear::convert_into(packed, tiles.data());
        std::memcpy(buf.data(), tiles.data(), tiles.size() * sizeof(std::uint16_t));
      }
      const std::string_view bytes(reinterpret_cast<const char*>(buf.data()), buf.size() * sizeof(float));
      // Hashing product by product gives the same digest as the single pass over the whole body in
      // verify.
      XXH3_128bits_update(state, bytes.data(), bytes.size());
      if (auto r = (*file)->write(bytes); !r) {
        XXH3_freeState(state);
        return fail(r.error());
      }
    }
    const XXH128_hash_t h = XXH3_128bits_digest(state);
    XXH3_freeState(state);
    header.body_lo = h.low64;
    header.body_hi = h.high64;
  }
  {
    auto file = fs.open(temp, OpenOptions{OpenMode::ReadWrite});
    if (!file) return fail(file.error());
    std::string head(kHeaderSize, '\0');
    std::memcpy(head.data(), &header, sizeof header);
    if (auto r = (*file)->write(head); !r) return fail(r.error());
    // Must precede the rename, or a crash could leave the final name on incomplete data.
    if (auto r = (*file)->sync(); !r) return fail(r.error());
  }
  if (auto r = fs.rename(temp, path); !r) return fail(r.error());
  // The temporary no longer exists under its name here, so there is nothing to remove on failure;
  // the new file stays in place even though an error is returned.
  if (auto r = fs.sync_dir(path.parent_path()); !r) return unexpected(r.error().message());
  return {};
}

}  // namespace

PanelsFile::~PanelsFile() {
  // The views in products_ and tiled_ point into this mapping and must not be used afterwards. It
  // is null when open_or_build gave up before adopting one.
  if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

Expected<std::unique_ptr<PanelsFile>, std::string> PanelsFile::open_or_build(const std::filesystem::path& path,
                                                                             std::span<const PanelsSource> sources,
                                                                             Layout layout) {
  if constexpr (std::endian::native != std::endian::little) {
    return unexpected(std::string("panels files are little-endian"));
  }
  if (layout == Layout::Tiles) {
    if (!TiledLinear::supported()) return unexpected(std::string("no tile units on this CPU"));
    for (const PanelsSource& s : sources) {
      std::size_t out = 0;
      for (const PackedLinear::Part& part : s.parts) out += part.out;
      // Tiles hold whole runs of kDepth inputs and whole panels of outputs, so a single product
      // that does not divide evenly refuses the entire file.
      if (s.in == 0 || s.in % TiledLinear::kDepth != 0 || out % PackedLinear::kPanel != 0) {
        return unexpected(std::string("a product does not fit the tiles"));
      }
    }
  }
  const Plan plan = plan_for(sources, layout);
  std::unique_ptr<PanelsFile> f(new PanelsFile());
  auto mapped = map_file(path);
  if (mapped && !verify(*mapped, plan)) {
    ::munmap(const_cast<std::uint8_t*>(mapped->data()), mapped->size());
    // Turning the rejected mapping into an error sends it down the same rebuild path as a file
    // that could not be mapped.
    mapped = unexpected(std::string("stale or damaged"));
  }
  if (!mapped) {
    remove_orphans(path);
    HV_TRY(build(path, sources, plan, layout));
    f->origin_ = Origin::Built;
    mapped = map_file(path);
    if (!mapped) return unexpected(mapped.error());
    // Another process may have renamed its own file over the path since the build, so the new
    // mapping is checked as well; a mismatch is reported rather than retried.
    if (!verify(*mapped, plan)) {
      ::munmap(const_cast<std::uint8_t*>(mapped->data()), mapped->size());
      return unexpected(std::string("the rebuilt panels file does not verify"));
    }
  }
  // From here the object owns the mapping and its destructor releases it, even if filling the
  // vectors below throws. The cast only suits munmap: the pages are mapped without write
  // permission.
  f->mapping_ = const_cast<std::uint8_t*>(mapped->data());
  f->size_ = mapped->size();
  const std::uint8_t* body = mapped->data() + kHeaderSize;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Plan::Slot& slot = plan.slots[i];
    const float* bias = reinterpret_cast<const float*>(body + slot.bias);
    if (layout == Layout::Tiles) {
      f->tiled_.push_back(
          TiledLinear::view(reinterpret_cast<const std::uint16_t*>(body + slot.panels), bias, slot.out, sources[i].in));
    } else {
      f->products_.push_back(
          PackedLinear::view(reinterpret_cast<const float*>(body + slot.panels), bias, slot.out, sources[i].in));
    }
  }
  return f;
}

}  // namespace halvane
