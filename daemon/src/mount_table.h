#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The process's view of what is mounted where, read from
// "/proc/self/mountinfo", for the rule that a disk is never mounted twice.
// Paths and sources come decoded: the kernel writes a space, a tab, a
// newline and a backslash as \040, \011, \012 and \134.
namespace sys {

// One line of mountinfo.
struct mount_entry {
    int id = -1;
    int parent_id = -1;
    unsigned major = 0;  // of the mounted file system
    unsigned minor = 0;
    std::string root;         // within the file system
    std::string mount_point;  // where it is mounted
    std::string fstype;
    std::string source;   // "/dev/krtcc0", "tmpfs", ...
    std::string options;  // per-mount options ("rw,nosuid,nodev")
};

// The lines of a mountinfo text in order; malformed lines are skipped.
std::vector<mount_entry> parse_mountinfo(std::string_view text);

// "/proc/self/mountinfo" parsed; an unreadable file: errno in the generic
// category and an empty list. The code is left alone on success.
std::vector<mount_entry> read_mount_table(std::error_code& ec);

// The mount on top at directory (the last line whose mount point is the
// directory exactly, as written: no normalising, no symbolic links
// followed); none when nothing is mounted there.
std::optional<mount_entry> find_mount(const std::vector<mount_entry>& table, std::string_view directory);

// The same over "/proc/self/mountinfo"; an unreadable file sets the code
// (generic) and gives none.
std::optional<mount_entry> find_mount(std::string_view directory, std::error_code& ec);

// Whether something is mounted on the directory; an unreadable table sets
// the code and gives false.
bool is_mount_point(std::string_view directory, std::error_code& ec);

// The numbers of the encrypting driver's device a node names ("/dev/krtcc3"
// or "krtcc3"), by the driver's scheme: its block major as "/proc/devices"
// lists it, and the index times the minors each device takes. Nothing is
// looked up: the device's entry in "/sys" and its node are new at each ADD,
// and a look-up of a new name in a directory another account lists can
// wait for as long as that account likes (places.h). None while the driver
// has no major. Any other name ("/dev/loop3", "loop3") is that of a device
// node in "/dev", whose name devtmpfs keeps cached: its status says.
std::optional<dev_t> block_device_number(std::string_view node);

// Whether the mount is the file system of the block device with these
// numbers. Its source says nothing: that is whatever its mounter passed,
// and a FUSE file system may bear any name. Its numbers are the device's,
// or, for btrfs, whose mounts bear numbers of their own, the kernel lists
// that device as the file system's one device (mount_devices).
bool is_mount_of(const mount_entry& mount, dev_t device);

// The check before anything is killed, unmounted or removed for a mounted
// disk: the mount on top at directory is the file system of the block
// device node names, by its numbers. Anything else there (another file
// system on top, nothing, no such device any more): generic EBUSY, with
// what was found logged. An unreadable table: its error. The mount proven
// is stored in *proven when it is given.
bool check_mounted_device(const std::string& node, const std::string& directory, std::error_code& ec,
                          mount_entry* proven = nullptr);

// Seam for the tests whose driver stand-in makes its devices of other
// block devices: the numbers of the device of that index. The programs keep
// none, and the driver's scheme.
namespace numbers_detail {
using numbers_of = std::optional<dev_t> (*)(int index);
numbers_of set_numbers(numbers_of replacement);
}  // namespace numbers_detail

}  // namespace sys
