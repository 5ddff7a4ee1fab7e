#pragma once

#include <string>
#include <string_view>
#include <vector>

// The file-system types the system formats a new disk with: one list for
// the daemon, which refuses any other type, for nrvmkdisk, which refuses
// any other before it asks the daemon, and for the web connector, which
// offers them.
namespace fs_types {

// Whether a disk may be made with the type: ext2, ext3, ext4, btrfs and
// xfs, file systems that the kernel mounts by itself (the daemon's mount
// runs no helper program) and that keep a Unix owner and mode for every
// file, so that a disk's root can be its owner's alone. No other, whatever
// mkfs there is for it: fat, vfat, msdos and exfat keep no owners, nor does
// ntfs, whose FUSE helper answers chown and chmod with success and keeps
// nothing; cramfs and erofs are built from a tree of files, jffs2 and ubifs
// for flash memory, while a disk is formatted empty; the mkfs of bfs and
// minix refuses the "-q" the daemon passes; and of any other type it is not
// known that it keeps owners.
bool allowed(std::string_view type);

// For every entry of the directory whose name is "mkfs." and an allowed
// type, that type, in readdir order; an unreadable directory gives an empty
// list.
std::vector<std::string> list(const std::string& directory);

// Whether the type is one of list(directory).
bool offered(const std::string& directory, std::string_view type);

}  // namespace fs_types
