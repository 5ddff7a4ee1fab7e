#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// Error-reporting wrappers over files, directories, accounts and processes.
// Error codes are only ever set, never cleared: pass a cleared one.
namespace os {

// Files and directories.
bool exists(const char* path);
bool exists(const std::string& path);
bool exists(const std::string& path, std::error_code& ec);  // errno, system category

bool remove(const std::string& path, std::error_code& ec);  // errno, generic category
bool remove(const std::string& path);
bool rename(const std::string& from, const std::string& to, std::error_code& ec);
bool set_mode(const std::string& path, mode_t mode, std::error_code& ec);
bool set_mode(const std::string& path, mode_t mode);

// Hands the path to the account's uid and gid. An unknown account fails
// with ENOENT (generic category) and changes nothing.
bool set_owner(const std::string& path, const std::string& user, std::error_code& ec);
bool set_owner(const std::string& path, const std::string& user);

// One directory with the mode (the umask applies).
bool mkdir(const std::string& path, mode_t mode, std::error_code& ec);
bool mkdir(const char* path, mode_t mode);
bool mkdir(const std::string& path, mode_t mode);

// A new file (it must not exist), mode 0600, with size bytes allocated.
// System category. A failed allocation leaves the file in place.
bool create_file(const std::string& path, uint64_t size, std::error_code& ec);

// Every entry name in directory order, "." and ".." included; empty when
// the directory cannot be opened.
std::vector<std::string> ls(const std::string& directory);

// The kernel release (uname), empty on failure.
std::string release();

// Accounts.
bool is_user_exist(const std::string& name, std::error_code& ec);
std::string get_user_name(uid_t uid);
std::string getuser();  // the real user of the process
// (uid, gid); (0, 0) when there is no such account or the lookup fails.
std::pair<uint32_t, uint32_t> get_user_id(const std::string& name);

// The processes that use the block device device (a path such as
// "/dev/krtcc0", or a name under "/sys/block"): a working or root directory
// on one of its mounts, an open descriptor on one, or a mapping of one of
// its files. Its mounts are those of its device numbers in this process's
// mount table, whatever their source reads, and the btrfs mounts the kernel
// proves its own (mount_devices), which bear numbers of their own. Each id once, in "/proc"
// order. Empty with errno (generic category) when the device numbers, the
// mount table or "/proc" cannot be read.
std::vector<int32_t> get_pid_list(const std::string& device, std::error_code& ec);

// The steps of get_pid_list, for a scan that picks its own processes.
//
// A mount of a block device: its id and its directory, decoded.
struct device_mount {
    int32_t id = -1;
    std::string dir;

    bool operator==(const device_mount&) const = default;
};
// What a scan compares a process against: the device's name without
// "/dev/", its numbers, and every mount of it in this process's mount
// table (a btrfs one proven by the kernel's list of its devices).
struct mounted_device {
    std::string name;
    int32_t major = 0;
    int32_t minor = 0;
    std::vector<device_mount> mounts;
    // The numbers its btrfs mounts bear instead of the device's (a file
    // mapped from one shows them).
    std::vector<std::pair<int32_t, int32_t>> mount_numbers;
};
// Reads them for device as get_pid_list names it, with its errors.
bool read_mounted_device(const std::string& device, mounted_device& info, std::error_code& ec);
// The same from the device's numbers and the text of the mount table,
// which the caller read: nothing is looked up.
void read_mounted_device(const std::string& device, dev_t numbers, const std::string& mountinfo, mounted_device& info);
// Whether the process whose directory under "/proc" is pid_dir uses the
// device, as get_pid_list decides it. Reads the process's files (its
// descriptors' and its mappings' among them), which may wait as long as
// the process holds its own locks.
bool uses_device(const std::string& pid_dir, const mounted_device& info);
// The real, effective, saved and file-system user ids of the process, from
// pid_dir's "status"; false when they cannot be read. Never waits on the
// process's address space.
bool read_user_ids(const std::string& pid_dir, std::array<uint32_t, 4>& uids);

// For a program that holds a key or a password longer than a prompt, at
// its start: the process may leave no core file, and no process short of
// the right to trace others may read its memory (the kernel's dumpable
// flag cleared; its children keep it until they run another program).
// True when the flag reads back cleared.
bool forbid_core_dumps();

// A field of the kernel's mount tables with its octal escapes (\040 space,
// \011 tab, \012 newline, \134 backslash) decoded; anything else stands as
// written.
std::string unescape_mount_field(std::string_view field);

}  // namespace os
