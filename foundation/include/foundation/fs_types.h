#pragma once

#include <string>
#include <vector>

// The file-system types the system formats a new disk with: one list for
// the daemon, which refuses any other type, and for the web connector,
// which offers them.
namespace fs_types {

// For every entry of the directory whose name is "mkfs." and a type, that
// type, in readdir order; an unreadable directory gives an empty list. The
// types the daemon's mkfs run cannot make are left out: a disk is formatted
// empty, which a file system built from a tree of files (cramfs, erofs) or
// for flash memory (jffs2, ubifs) cannot be, and with "-q", which the mkfs
// of bfs and minix refuses; so are those without Unix owners (fat, vfat,
// msdos, exfat), whose mounts no account could have alone.
std::vector<std::string> list(const std::string& directory);

}  // namespace fs_types
