// The packed linear weights of a model kept in a file beside its weights
// ("model.panels" next to "model.safetensors"), so that every process that
// loads the model maps one copy of the panels from the page cache instead of
// packing its own into private memory. On CPUs with tile units the same
// products converted for them (bert_tiles.h) are kept the same way in
// "model.tiles".
//
// File: a 4096-byte header, then the body: for each product in order, its
// weights and its bias (out floats), each starting on a 64-byte boundary.
// The weights are the panels (out·in floats in the layout of bert_gemm.h)
// in a panels file, the tiles (out·in·2 bfloat16 halves in the layout of
// bert_tiles.h, as many bytes) in a tiles file. The header holds, little-
// endian: the magic ("HVPANELS" or "HVBTILES"), the format version (u32), the panel width
// (u32), the number of products (u64), the source size in bytes (u64), the
// XXH3-128 of the source (u64 low, u64 high), the body size (u64) and the
// XXH3-128 of the body (low, high). The source hash covers every product's
// shape (in, and each part's out) and then the float values it is packed
// from (weights, then bias, part by part), so a file made from other weights
// or with another layout never matches.
//
// Loading verifies everything: a file whose header does not match the
// weights at hand, or whose body does not hash to its header, is rebuilt.
// A rebuild writes a temporary file of its own ("<name>.tmp.<pid>.<n>"),
// syncs it and renames it over the file, so loaders in several processes
// each produce the same bytes and the last rename wins harmlessly; a
// rebuild first removes the temporaries left by processes that died.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "embedding/bert_gemm.h"
#include "embedding/bert_tiles.h"

namespace halvane {

// One product to pack: its stacked parts over `in` inputs.
struct PanelsSource {
  std::vector<PackedLinear::Part> parts;
  std::size_t in = 0;
};

// A read-only shared mapping of a verified panels file. Immutable; its
// products may be used from any number of threads while it lives.
class PanelsFile {
 public:
  enum class Origin : std::uint8_t { Reused, Built };
  // What the file holds: fp32 panels, or the tiles made from them (only
  // where TiledLinear::supported(), and every source TiledLinear::fits).
  enum class Layout : std::uint8_t { Panels, Tiles };

  ~PanelsFile();
  PanelsFile(const PanelsFile&) = delete;
  PanelsFile& operator=(const PanelsFile&) = delete;

  // Maps `path` when it holds exactly the packing of `sources`; else builds
  // it (through the file-system seam of core/fs.h) and maps the result. An
  // error means the panels are not available from a file (unwritable folder,
  // a full disk, no mapping): callers then use the weights in place.
  static Expected<std::unique_ptr<PanelsFile>, std::string> open_or_build(const std::filesystem::path& path,
                                                                          std::span<const PanelsSource> sources,
                                                                          Layout layout = Layout::Panels);

  Origin origin() const { return origin_; }
  // The products, in the order of the sources; views into the mapping.
  // products() of a panels file, tiled() of a tiles file; the other is empty.
  const std::vector<PackedLinear>& products() const { return products_; }
  const std::vector<TiledLinear>& tiled() const { return tiled_; }

 private:
  PanelsFile() = default;

  void* mapping_ = nullptr;
  std::size_t size_ = 0;
  Origin origin_ = Origin::Reused;
  std::vector<PackedLinear> products_;
  std::vector<TiledLinear> tiled_;
};

}  // namespace halvane
