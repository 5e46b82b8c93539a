// Freeing a removed file's blocks away from the thread that removed it.
//
// On this store's file systems the blocks of a file are freed (and, on a
// file system mounted with online discard, discarded) when its last link
// and last descriptor go, inside the unlink or rename that drops the link.
// For a 64 MiB log segment or a manifest of tens of MiB that is milliseconds
// to tens of milliseconds spent on the flusher, which writers may be
// waiting for. A caller that is about to drop a file's last link opens it
// first (`hold_for_release`), drops the link, and hands the descriptor to
// `release_later`: one background thread closes it, and the kernel frees the
// blocks there. What the name space holds, and what a crash leaves, is the
// same as with a plain unlink: a crash frees the blocks of every unlinked
// file still held.
//
// A file system mounted with online discard discards the blocks it frees
// before the call returns, and the disk serves nothing else meanwhile: a
// 64 MiB segment's discard holds every other sync (the log's own among
// them) for 30-80 ms. A file that nobody else can still be reading is
// therefore shrunk from its end 1 MiB at a time before it is closed, so
// that each discard holds the disk for a millisecond or two and the syncs
// in between go through; the blocks freed are the same. Stepping is slower
// on a busy disk, so behind a backlog of several files the releaser closes
// whole again rather than keep freed blocks in use.
//
// Thread-safe. The closing thread starts on first use and lives as long as
// the process; descriptors still queued at exit are closed by the kernel. A
// child made by fork() starts its own closing thread when it first needs one
// and closes its copies of the descriptors the parent still had queued.
#pragma once

#include <filesystem>

namespace halvane {

// A read-only descriptor of the file at `path` (read-write when `writable`
// and the file allows it, so that the releaser can shrink it), or -1 when it
// cannot be opened (then nothing is held and the caller removes it as usual).
int hold_for_release(const std::filesystem::path& path, bool writable = false);
// Closes `fd` on the background thread; after a failed removal the caller
// closes it itself with `release_now`. Negative descriptors are ignored.
// With `shrink`, the file is first cut down from its end a step at a time
// (when `fd` is writable and the file has no name left; otherwise it is only
// closed): only for a file that no other descriptor or mapping can still
// read, since they would see it shorten.
void release_later(int fd, bool shrink = false);
void release_now(int fd);

}  // namespace halvane
