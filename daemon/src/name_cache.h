#pragma once

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "safe_files.h"

// Look-ups of names that cannot hold the daemon's thread.
//
// A process that may list a directory can hold its lock for reading as long
// as it likes (a listing into a page that never comes: bounded_step.h), and
// a second process of its account then asks to make an entry there: the
// kernel takes the lock for writing before it checks the right, so that
// call queues behind the listing, and every later look-up there that
// misses the kernel's name cache queues behind it, asleep where no signal
// ends it. Names leave the cache at a reboot, or when memory runs short,
// which any account can cause. So the thread resolves no path through a
// directory that others may list but from the cache alone (openat2's
// RESOLVE_CACHED, which fails rather than waits), and looks up what is not
// there in a bounded step. What it reached so it holds open from then on:
// an open entry keeps its own name and those of every directory on its way
// in the cache, so the next look-up of the same path, or of any path
// through those directories, finds them there.
//
// Errors are errno values in the generic category, "nrvctl" 8214 for a
// look-up not done in time; set on failure, left alone on success.
namespace name_cache {

// The entry at the absolute path opened with O_PATH and `flags` (O_NOFOLLOW,
// O_DIRECTORY), resolved as openat2 resolves with `resolve`, from the cache
// alone: EAGAIN when a name on the way is not there (or its file system
// would check it again), and nothing waited.
safe_files::descriptor cached(const std::string& path, int flags, unsigned resolve, std::error_code& ec);

// The entry at path, from the cache or else in a bounded step that waits in
// the path's directory ("nrvctl" 8214 when it is late, or when one given up
// on waits there still); held from then on while its name leads to it. The
// descriptor is the caller's own copy (O_PATH).
safe_files::descriptor reach(const std::string& path, int flags, unsigned resolve, std::error_code& ec);

// reach, and the status of what was reached.
bool status(const std::string& path, int flags, unsigned resolve, struct stat& st, std::error_code& ec);

// The entry `name` in `directory` (reached by the path `where`), looked up
// as reach looks up, not held, and its status: for a name read from a
// listing, which the cache never had.
bool status_at(const safe_files::descriptor& directory, const std::string& where, const std::string& name,
               struct stat& st, std::error_code& ec);

}  // namespace name_cache
