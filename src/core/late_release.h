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
// A removed file is never shortened: whoever has it open or mapped (a backup
// copying the directory, a monitoring script, another process of this store's
// user) reads its whole content until they close it, as with any unlink.
//
// Thread-safe. The closing thread starts on first use and lives as long as
// the process; descriptors still queued at exit are closed by the kernel. A
// child made by fork() starts its own closing thread when it first needs one
// and closes its copies of the descriptors the parent still had queued.
#pragma once

#include <filesystem>

namespace halvane {

// A read-only descriptor of the file at `path`, or -1 when it cannot be
// opened (then nothing is held and the caller removes it as usual).
int hold_for_release(const std::filesystem::path& path);
// Closes `fd` on the background thread, in the order handed over; after a
// failed removal the caller closes it itself with `release_now`. Negative
// descriptors are ignored.
void release_later(int fd);
void release_now(int fd);

}  // namespace halvane
