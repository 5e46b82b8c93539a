// Giving memory that the engine frees back to the system.
//
// Opening a store and preparing a table file for point reads allocate far
// more, for a moment, than they keep (decoded table text, rows read for the
// indexes, runs being packed), much of it on helper threads. glibc serves
// each such thread from an arena of its own and shrinks a thread's arena only
// when a free leaves more than its trim threshold at the arena's top; that
// threshold starts at 128 KiB but follows the largest block it has handed
// back to the system by itself (up to 32 MiB), so after the first few large
// frees every arena keeps up to 64 MiB of freed memory for good, and
// malloc_trim() does not release the top of a thread's arena. On a store of
// 200,000 records that was about 100 MiB kept after an open and a recall.
//
// `keep_trim_threshold()` fixes glibc's trim threshold at its initial
// 128 KiB for the process (which also stops the mmap threshold from
// following large frees: blocks of 128 KiB or more keep coming from
// mappings of their own, as in a fresh process). It is done once per
// process; on other C libraries it does nothing. A host that chose its own
// thresholds (MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_, MALLOC_TOP_PAD_
// or the same glibc.malloc tunables in GLIBC_TUNABLES) keeps its choice: the
// threshold is then left alone. Thread-safe.
//
// A read that copies out many records (a whole tenant's, for a query or a
// check) frees them all at once when its result goes, after the caller's own
// result (Python's objects) was allocated on top of them: those pages stay
// with the process, whatever the threshold (about 190 MB after a query of
// 300,000 records). `return_freed_memory()` hands such pages back; the
// readers call it once their copies are gone, when they copied at least
// `kRecordsWorthReturning` records.
#pragma once

#include <cstddef>

namespace halvane {

// Whether the process's environment sets glibc's trim, mmap or top-pad
// thresholds itself.
bool allocator_tuned_by_host() noexcept;
void keep_trim_threshold() noexcept;

inline constexpr std::size_t kRecordsWorthReturning = 16384;
// Gives the whole free pages of the heap back to the system (malloc_trim):
// a walk over the heap's free blocks, a few tens of milliseconds after a
// read of 300,000 records. Nothing on other C libraries. Thread-safe.
void return_freed_memory() noexcept;

}  // namespace halvane
