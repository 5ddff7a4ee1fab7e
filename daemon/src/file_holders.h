#pragma once

#include <sys/stat.h>

#include <string>

// Who holds a file or a directory open, as the kernel has it: a descriptor
// that another account opened while its mode let it in stays good after the
// mode no longer does. A directory's may list it, and so hold its lock, as
// long as it likes (bounded_step.h); an old image's may write it, or hold
// its lock.
namespace file_holders {

// The processes, not wholly root's (any of their real, effective, saved or
// file-system user ids another account's), that hold a descriptor of the
// inode `st` names: "pid (command)", comma-separated, a few at most. Empty
// when there are none. Each descriptor is looked at with what the kernel
// has cached of it alone, so a file of a FUSE server that never answers
// holds nothing; "/proc" unreadable counts as held ("?").
std::string of_other_accounts(const struct stat& st);

}  // namespace file_holders
