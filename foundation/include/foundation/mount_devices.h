#pragma once

#include <sys/types.h>

#include <string>

// Which block device a mounted file system lives on, as the kernel proves
// it. A mount's source is whatever its mounter wrote and proves nothing.
// Most file systems give their mounts the numbers of their one device
// (mountinfo's third field, st_dev); btrfs gives each file system numbers
// of its own, and names its devices through its own ioctls instead.
namespace mount_devices {

// Whether the mount of that id (mountinfo's first field) on path is a btrfs
// file system whose one device is `device`: path opened is that very mount
// (its mount id), the file system is btrfs by statfs (a type no FUSE
// server can report), it has one device, and the node that device was
// opened by, as the file system records it, bears the device's numbers
// (the node reached through cached names alone: a devtmpfs node's always
// are). False whenever any of it cannot be read.
bool is_btrfs_on(int mount_id, const std::string& path, dev_t device);

// Whether the file system whose root (or any directory) is open at root, a
// descriptor opened for reading, lives on `device`: its numbers are the
// device's, or it is a btrfs file system whose one device is `device`.
bool root_is_on(int root, dev_t device);

}  // namespace mount_devices
