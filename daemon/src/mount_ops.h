#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "mount_table.h"

// What happens to a disk once its devices exist: mounting the encrypting
// device on the user's directory, unmounting it, unmounting it by force
// after ending the processes that use it, and formatting a new device.
//
// Every mount and unmount goes to the kernel itself, never through a
// library that keeps a table of its own: such a library looks at its
// target through the directory (stat, statfs), where the owner's own FUSE
// file system may have come on top and never answer, and it locks a table
// file that any account may open and lock too. A mount is made apart from
// every directory (the kernel's mount API) and is attached only once it
// is ready; an unmount is of the mount proven on top by its id, and its
// effect is read back from the kernel's mount table. What of either may
// wait on a file system's lock, which any account can hold (the end of a
// file system at its last unmount, the look-up of a live one), runs as a
// bounded step off the daemon's thread (bounded_step.h).
//
// The int results read: 0 success, above 0 an errno of the step that
// failed. Callers report them in the generic category. The bool
// operations set the code on failure and leave it as it was on success.
namespace sys {

// What a mount made apart needs before anything can reach it: given a
// descriptor of its root (opened for reading), true when the root is ready
// to be seen, or false with the reason.
using root_preparation = std::function<bool(int root, std::error_code& ec)>;

// Mounts source with the type, nosuid, nodev and dirsync; an ext2, ext3 or
// ext4 file system also with errors=remount-ro. The kernel mounts it: no
// helper program of "/sbin" ("mount.<type>") is ever run, so a type that
// only a helper mounts (a FUSE file system's) fails. The file system is
// mounted apart from every directory first, in a bounded step (its bytes
// may make the kernel wait as they ask: mount_live); prepare (when given)
// runs on its root while no other process can reach it, and only once it
// answers true is the mount attached on target, which is not followed when
// it is a symbolic link. A failed mount or preparation leaves target as it
// was, and a mount given up on is let go of off the thread; the failure is
// the errno of its step, prepare's error, or "nrvctl" 8214.
bool mount(const std::string& source, const std::string& target, const std::string& type,
           const root_preparation& prepare, std::error_code& ec);
// The same without a preparation: 0, or the errno.
int mount(const std::string& source, const std::string& target, const std::string& type);

// A mount of a file system that lives on already (the devices kept while a
// copy of the disk's mount elsewhere holds them): the kernel looks its
// super-block up, which waits for its lock, and any account may hold that
// lock as long as it likes (a quota query of the device). So the mount is
// made apart in a bounded step (bounded_step.h, waiting on the file system
// of the disk's device `disk`), and only its descriptor comes back; a step
// not done in time is given up on and its mount never attached: "nrvctl"
// 8214. Then prove (when given) runs on the root, which others reach
// already and which it must not change, and only once it answers true is
// the mount attached on target. Errors as mount().
bool mount_live(const std::string& source, const std::string& target, const std::string& type, dev_t disk,
                const root_preparation& prove, std::error_code& ec);

// Unmounts the mount proven (by its id, on its directory with its numbers)
// from target, where it must be the one on top (a look that asks no file
// system: the directory is opened only as a path); anything else on top is
// generic EBUSY and nothing is unmounted. A busy mount is made read-only on
// the way (that mount alone, never its file system: a copy of the mount
// elsewhere, or the owner's next mount of it, stays writable; nosuid, nodev
// and dirsync stay), and the busy errno is returned (it stays mounted).
// The result counts only once the mount is gone from the kernel's table:
// an unmount that took another mount that came on top meanwhile is EBUSY.
// The call itself is a bounded step waiting on the file system (of the
// disk's device `disk` when given, else of the mount's numbers): one not
// done in time counts by the table, and one the file system still waits
// on is "nrvctl" 8214, nothing tried (mount_ops.cpp, unmount_proven).
// Before it, the file system is written out to its device in a bounded
// step of its own (syncfs), so that a success never leaves what was
// written in memory alone behind an end that waits: one not done in time
// is "nrvctl" 8214 too, and nothing is unmounted (mount_ops.cpp,
// write_out).
std::error_code unmount(const std::string& target, const mount_entry& proven, dev_t disk = 0);
// The mount on top at target, as the mount table has it now: EINVAL when
// nothing is mounted there, the errno of an unreadable table, EBUSY for a
// step still waiting.
int unmount(const std::string& target);

// One try of unmount(target, proven), proven and read back the same way,
// with nothing made read-only.
std::error_code try_unmount(const std::string& target, const mount_entry& proven, dev_t disk = 0);

// Takes the mount proven off target at once, where it is the one on top,
// however busy it is (a lazy detach): nothing reaches it through the
// directory any more, and what still uses it keeps its file system alive
// until it lets go. False with generic EBUSY when another mount (or none)
// is on top there, with the errno of a detach that fails or of an
// unreadable mount table; proven and bounded as unmount() is.
bool detach(const std::string& target, const mount_entry& proven, std::error_code& ec, dev_t disk = 0);

// The uid of the account login, whose processes a forced unmount of its
// disk may end; no_owner when there is no such account, or when it is
// root's: then no process is the owner's. None, with the reason in ec
// ("nrvctl" 8214 when the account database did not answer in time), when
// it cannot be told: whose the processes are is then not known, and a
// gentle unmount may not go on as if none were hers.
inline constexpr uid_t no_owner = static_cast<uid_t>(-1);
std::optional<uid_t> owner_of(const std::string& login, std::error_code& ec);
// owner_of for the ways that take the disk off whatever holds it (by
// force, at the close of a session): an owner that cannot be told is none,
// and the disk still goes off its directory.
uid_t owner_or_none(const std::string& login);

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
// The rest of a forced unmount once the owner's processes were ended (or
// of a gentle one of a busy disk once they were looked for, an ending of
// ending_purpose::look):
// check_mounted_device again (its error, nothing unmounted), the processes
// left logged (others', those that did not answer, the owner's that did
// not end), then unmount(target, id) of the mount proven. A mount that
// stays busy although the ending left none of the owner's processes on the
// disk (and looked at all of them) is held by others alone: an O_PATH
// descriptor, a copy of the mount in another namespace, a process of
// another account. None of those may keep the disk on its owner's
// directory, or read-only for her: the mount is detached, and its devices
// live on with its file system until the others let go
// (disk_devices::unmounted keeps them). Only the owner's own processes left
// on it keep it mounted, made read-only as unmount leaves it, and the
// answer is EBUSY. True once the mount is off target (an error of the
// ending stays in the code); false with the errno otherwise. The mount
// proved is stored in *taken, as force_unmount does.
bool unmount_ended(const std::string& device, const std::string& target, const ending_outcome& ended,
                   std::error_code& ec, mount_entry* taken = nullptr);

// How long the daemon waits for a file-system program: far beyond what
// formatting takes (a disk of hundreds of GiB in seconds, the kernel fills
// its tables in later), and well within the minute that the session proxy
// waits for any answer, since every request waits while a format runs.
inline constexpr std::chrono::milliseconds format_bound{30000};

// Runs "/sbin/mkfs.<type> <device> -q" with an argument vector, no shell,
// output discarded and an environment of exactly PATH (fixed) and LANG=C,
// for at most format_bound (bounded::run_program). A type that cannot name
// an entry of "/sbin" (empty, ".", "..", holding "/"): generic EINVAL,
// nothing run. No child, or a program that cannot be run: the errno of
// why, in the generic category. Exit status N other than 0: N in mkfs_category(), the program's failure, never read as an
// errno. Ended by a signal: generic EIO. Not ended in time, or not run
// while one given up on still waits: "nrvctl" 8214.
bool mkfs(const std::string& device, const std::string& type, std::error_code& ec);

// Whether a file-system program may run: not while one given up on still
// waits ("nrvctl" 8214), so that a Create answers so before it makes
// anything.
bool formats_free(std::error_code& ec);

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

// Whether "/sbin/mkfs.<type>" is an entry of "/sbin" and a type of that
// list. False with "nrvctl" 8214 in ec when its look-up was not done in
// time (name_cache.h); false with ec untouched when it is not offered.
bool check_support_fs(const std::string& type, std::error_code& ec);

}  // namespace sys
