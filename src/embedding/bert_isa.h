// Which instruction set the embedding model's arithmetic runs on. The
// kernels come in a portable body (plain C++ and OpenBLAS) and vector bodies
// for AVX2 with FMA, AVX-512 (F, DQ) and AVX-512 with tile matrix units (the
// split-bfloat16 products of bert_tiles.h); each is compiled for its
// instruction set alone (function target attributes, no tree-wide -march)
// and picked at run time.
//
// The environment variable HALVANE_EMBED_ISA caps the choice, so that the
// lower bodies can be tested and measured on a CPU that has the higher ones:
// "amx", "avx512", "avx2" or "portable" (any letter case). A value above
// what the CPU has gives the best the CPU has; unset, empty or any other
// value leaves the choice to the CPU. Read when a model is built.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvane {

// Ordered: each level runs on every CPU that runs the ones above it.
enum class EmbedIsa : std::uint8_t { Portable, Avx2, Avx512, Amx };

inline constexpr const char* kEmbedIsaVariable = "HALVANE_EMBED_ISA";

// The best level this CPU (and its operating system) runs.
EmbedIsa cpu_embed_isa();

// The level named by a value of HALVANE_EMBED_ISA (null: unset), capped by
// `cpu`.
EmbedIsa embed_isa_for(const char* value, EmbedIsa cpu);

// The level in force now: the environment's cap on cpu_embed_isa().
EmbedIsa embed_isa();

// "portable", "avx2", "avx512" or "amx".
std::string_view embed_isa_name(EmbedIsa isa);

}  // namespace halvane
