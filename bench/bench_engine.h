// Opening a store for a benchmark: a failure ends the process with its
// message, since no figure means anything without the store.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "engine/engine.h"

namespace halvane::bench {

// The store at `dir`, opened with the engine's default configuration, or
// (auto_embed false) as a store opened with embedding "none".
inline std::shared_ptr<StorageEngine> open_or_die(const std::filesystem::path& dir,
                                                  EngineOptions options = {},
                                                  bool auto_embed = true) {
  OrviConfig cfg;
  if (auto_embed) {
    cfg.data_dir = dir.string();
  } else {
    cfg = OrviConfig::for_data_dir(dir.string(), /*auto_embed=*/false);
  }
  auto e = StorageEngine::open(cfg, std::move(options));
  if (!e) {
    std::fprintf(stderr, "open %s: %s\n", dir.c_str(), e.error().message().c_str());
    std::_Exit(1);
  }
  return *e;
}

}  // namespace halvane::bench
