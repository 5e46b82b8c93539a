// The engine's own view of itself: engine.h with the memtable, log and
// table-file types its parts work with. Included by the engine's source files
// and by tests that look inside the engine; services include engine.h only.
#pragma once

#include "engine/engine.h"
#include "engine/memtable.h"
#include "sstable/bloom.h"
#include "sstable/manifest.h"
#include "sstable/reader.h"
#include "wal/manager.h"

namespace halvane {

// What opening keeps of one stored record to fill the indexes.
struct SeedRow {
  RecordSeed seed;
  // The chain time of a record that carries a chain hash (packed).
  std::uint64_t chain_ts = 0;
};

}  // namespace halvane
