#pragma once

#include <string>
#include <system_error>

// The kernel's files the daemon reads again and again: its own mount table,
// the loaded modules, the block devices and the registered drivers, each
// opened once and kept open, and read anew from its start at every use (the
// kernel makes each text afresh when it is read from offset 0).
//
// The daemon's own "/proc/<pid>" is listed by any account, and "/proc" is
// too: a listing of either into a page that never comes holds the
// directory's lock for reading, a change of it queued behind (a mkdir,
// which takes the lock for writing before it is refused) holds every
// look-up there that misses the kernel's name cache, and the cache lets go
// of a name whenever memory is short. So the thread never looks these
// names up: each file is opened in a bounded step (bounded_step.h), by the
// daemon's process id rather than through "self", and handed back; a step
// that does not answer in time is answered busy, as any step is.
//
// A descriptor of the mount table keeps the mount namespace and the root it
// was opened in. The process's namespace is looked up in "/proc/<pid>/ns",
// held open, which only root may list, and its root is "/", at each read:
// once either is another, or the process is another (a child of a fork),
// every file is opened anew.
namespace places {

enum class kernel_file {
    mount_table,  // "/proc/<pid>/mountinfo"
    modules,      // "/proc/modules"
    partitions,   // "/proc/partitions"
    devices,      // "/proc/devices"
};

// The file's whole text as the kernel gives it now. A file that cannot be
// opened or read: its errno (generic); a step that is late or busy:
// bounded::held_elsewhere(). The code is left alone on success.
bool read(kernel_file file, std::string& text, std::error_code& ec);

// The path a file is opened by, for messages.
std::string path_of(kernel_file file);

// The path of what the process's descriptor fd is open on, as the kernel
// keeps it: read through the process's "/proc/<pid>/fd", held open, which
// only root may list. Empty when it cannot be read.
std::string path_of_descriptor(int fd);

// The block major a driver registered, as "/proc/devices" lists it under
// "Block devices:"; -1 when it lists none of that name (the code set only
// when the file cannot be read).
int block_major(const std::string& driver, std::error_code& ec);

// The major of "/proc/devices"'s text, parsed: -1 when no block device of
// that name is listed.
int block_major_in(const std::string& text, const std::string& driver);

// Seam for the tests that stand in for the kernel's files: opens the file at
// path (called in the bounded step's child: system calls only) and answers
// its descriptor, or -1 with errno set. The programs keep the default.
namespace places_detail {
using opener = int (*)(const char* path);
opener set_opener(opener replacement);
// Forgets every descriptor held, so that the next read opens anew.
void forget();
}  // namespace places_detail

}  // namespace places
