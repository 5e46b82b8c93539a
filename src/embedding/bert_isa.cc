/*
 * Probes the CPU for the highest level the kernels can run at and lowers it to the one the
 * environment names. The probe result is kept for the life of the process, while embed_isa() reads
 * the environment again on each call.
 */
#include "embedding/bert_isa.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "embedding/bert_tiles.h"

namespace halvane {

namespace {

EmbedIsa detect() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("fma")) {
    return TiledLinear::supported() ? EmbedIsa::Amx : EmbedIsa::Avx512;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return EmbedIsa::Avx2;
  return EmbedIsa::Portable;
}

}  // namespace

EmbedIsa cpu_embed_isa() {
  // A function-local static is initialised once, even when several threads arrive together.
  static const EmbedIsa kCpu = detect();
  return kCpu;
}

EmbedIsa embed_isa_for(const char* value, EmbedIsa cpu) {
  if (value == nullptr) return cpu;
  std::string v(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (EmbedIsa isa : {EmbedIsa::Portable, EmbedIsa::Avx2, EmbedIsa::Avx512, EmbedIsa::Amx}) {
    // The minimum relies on the enum's order: "avx2" on an Amx CPU gives Avx2, and "amx" on an
    // Avx2 CPU also gives Avx2.
    if (v == embed_isa_name(isa)) return std::min(isa, cpu);
  }
  return cpu;
}

EmbedIsa embed_isa() { return embed_isa_for(std::getenv(kEmbedIsaVariable), cpu_embed_isa()); }

std::string_view embed_isa_name(EmbedIsa isa) {
  switch (isa) {
    case EmbedIsa::Portable:
      return "portable";
    case EmbedIsa::Avx2:
      return "avx2";
    case EmbedIsa::Avx512:
      return "avx512";
    case EmbedIsa::Amx:
      return "amx";
  }
  return "portable";
}

}  // namespace halvane
