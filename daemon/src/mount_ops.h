#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>
#include <vector>

// What happens to a disk once its devices exist: mounting the encrypting
// device on the user's directory, unmounting it, unmounting it by force
// after ending the processes that use it, and formatting a new device.
//
// The int results read: 0 success, above 0 an errno of the mount call, below
// 0 a libmount error, 12 (ENOMEM) when no libmount context could be made.
// Callers report above 0 in the generic category, below 0 as "nrvctl" 8204
// (mount) or 8205 (unmount). The bool operations set the code on failure and
// leave it as it was on success.
namespace sys {

struct mount_entry;

// Mounts source on target with the type, nosuid, nodev and dirsync; an
// ext2, ext3 or ext4 file system also with errors=remount-ro. The kernel
// mounts it: no helper program of "/sbin" ("mount.<type>") is ever run,
// so a type that only a helper mounts (a FUSE file system's) fails.
int mount(const std::string& source, const std::string& target, const std::string& type);

// Unmounts target; a busy file system is remounted read-only on the way,
// keeping nosuid, nodev and dirsync, and the busy errno is returned (it
// stays mounted). No helper program is run either.
int unmount(const std::string& target);

// Takes the mount with the kernel's mount id `id` (as mountinfo numbers
// it) off target, where it must be the one on top: unmount(target), and
// where that leaves it there busy, a lazy detach of it, so that nothing
// reaches it through the directory any more and what still uses it keeps
// it until it lets go. For the daemon's own mount, known by its id, that
// must not stay whatever it turned out to be. False with generic EBUSY
// when another mount (or none) is on top there, with the errno of a detach
// that fails or of an unreadable mount table.
bool unmount_own(const std::string& target, int id, std::error_code& ec);

// The uid of the account login, whose processes a forced unmount of its
// disk may end; no_owner when there is no such account, or when it is
// root's: then no process is the owner's.
inline constexpr uid_t no_owner = static_cast<uid_t>(-1);
uid_t owner_of(const std::string& login);

// First check_mounted_device(device, target): a mount on target that is not
// the device's file system by its numbers gives that check's error, and
// nothing is signalled or unmounted. Then ends the owner's processes that
// use the device (working or root directory on one of its mounts, a
// descriptor on one, a mapping of one of its files, as os::get_pid_list
// decides) as process_ending.h tells, on this thread, and unmount_ended.
// A process is the owner's when its real, effective, saved and file-system
// user ids are all owner; no other is ever signalled, nor pid 1 nor the
// calling process, and the kernel checks each signal as the owner's own.
// The mount the check proved, which the unmount then took away, is stored
// in *taken when it is given (disk_devices::still_mounted looks for it).
bool force_unmount(const std::string& device, const std::string& target, uid_t owner, std::error_code& ec,
                   mount_entry* taken = nullptr);

struct ending_outcome;
// The rest of a forced unmount once the owner's processes were ended:
// check_mounted_device again (its error, nothing unmounted), the processes
// left logged (others', those that did not answer, the owner's that did
// not end), then unmount(target). A disk that another account's process
// still uses stays busy: it is left mounted read-only, as unmount leaves
// it, and the answer is EBUSY. True on an unmount result of 0 (an error of
// the ending stays in the code); above 0: that errno, generic category,
// false; below 0: generic 0 (reads as no error), false, so that callers
// answer 8205. The mount proved is stored in *taken, as force_unmount does.
bool unmount_ended(const std::string& device, const std::string& target, const ending_outcome& ended,
                   std::error_code& ec, mount_entry* taken = nullptr);

// Runs "/sbin/mkfs.<type> <device> -q" with an argument vector, no shell,
// output discarded and an environment of exactly PATH (fixed) and LANG=C.
// A type that cannot name an entry of "/sbin" (empty, ".", "..", holding
// "/"): generic EINVAL, nothing run. The spawn failing: the C library's
// number of its reason (spawn_errno) in the generic category. Exit status N
// other than 0: N in mkfs_category(), the program's failure, never read as
// an errno. Ended by a signal: generic EIO.
bool mkfs(const std::string& device, const std::string& type, std::error_code& ec);

// The category "mkfs": a value is the exit status the program ended with.
const std::error_category& mkfs_category();

// The fixed environment mkfs runs with.
inline constexpr char mkfs_path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr char mkfs_lang_env[] = "LANG=C";

// The file-system types of a directory of programs (fs_types::list): for
// every entry whose name is "mkfs." and a type a disk may be made with
// (fs_types::allowed), that type, in readdir order. An unreadable directory
// gives an empty list.
std::vector<std::string> get_supported_fs_list(const std::string& directory);

// Whether "/sbin/mkfs.<type>" is an entry of "/sbin" and a type of that list.
bool check_support_fs(const std::string& type);

}  // namespace sys
