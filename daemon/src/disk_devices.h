#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/secret_key.h"
#include "krtcc_device.h"
#include "loop_device.h"
#include "mount_table.h"

namespace db {
class DiskEntry;
class DiskState;
}  // namespace db

// The devices under a disk: its image on a loop device, the encrypting
// device `krtcc` over that, and the file system of the encrypting device
// mounted on the user's directory.
//
// They are built bottom up and taken down top down, and never under a
// live mount: the driver's REMOVE succeeds under a mounted file system, so
// the encrypting device goes only once its file system is unmounted, and
// the loop device only once nothing sits on it. A request that fails half
// way takes down what it built; what stays is recorded in the disk's
// run-time state, which is all that later requests (and the close of the
// user's session) have to find the devices by.
namespace disk_devices {

// Whether the encrypting driver is loaded, as "/proc/modules" tells: a
// table that cannot be read sets its error, a driver not there (or still
// loading, or on its way out) "nrvctl" 8206.
bool driver_loaded(std::error_code& ec);

// The stack one request builds. What it attached and did not hand over is
// taken down when it goes, the encrypting device first.
class stack {
public:
    stack() = default;
    stack(const stack&) = delete;
    stack& operator=(const stack&) = delete;
    ~stack();

    // Puts the image at path on a free loop device; the device must then
    // hold the inode `image` was read from, else it is detached again and
    // "nrvctl" 8199 answers: the name led elsewhere meanwhile.
    bool attach(const std::string& path, const struct stat& image, std::error_code& ec);

    // The encrypting device over the loop device, with the disk key as both
    // keys (add_device). A key that is not 32 bytes is generic EINVAL and
    // adds nothing.
    bool add(const std::vector<unsigned char>& key, std::error_code& ec);
    bool add(const secret_key& key, std::error_code& ec);

    std::string krtcc_name() const { return m_krtcc.get_device_name(); }
    const std::string& loop_name() { return m_loop.get_device_name(); }

    // Takes both devices down, reporting the first failure; what failed to
    // go is tried again when the stack goes. Nothing is taken down while a
    // file system holds the encrypting device: "nrvctl" 8213.
    bool release(std::error_code& ec);
    // Whether a file system holds the encrypting device.
    bool held() const;

    // The mounted disk's devices, recorded in its run-time state; the stack
    // no longer takes them down.
    void hand_over(db::DiskState& state);

private:
    void take_down();

    sys::LoopDevice m_loop;
    bool m_attached = false;
    krtcc_device m_krtcc;
    bool m_kept = false;
};

// The encrypting driver's ADD and REMOVE, device changes run as bounded
// steps (bounded::device_changes): each makes or removes a node in "/dev",
// and any account that lists "/dev" into a page that never comes makes
// that wait, with the driver's control lock held, for as long as it likes.
// Busy or late: "nrvctl" 8214.
//
// ADD over the handle's managed device (a loop node), the index the driver
// chose taken into an unbound handle. One given up on may still make its
// device, with the disk's key: once its step has ended, every encrypting
// device over that loop device is looked for and removed (take_down_over).
bool add_device(krtcc_device& device, std::error_code& ec);
// REMOVE of the handle's device; success unbinds it as remove() does, and
// the driver's ENODEV is generic as ever. One given up on may still take
// effect or not: the handle stays bound, and the device is read back from
// the kernel (the next REMOVE, whose ENODEV proves it gone) before any
// record of it changes.
bool remove_device(krtcc_device& device, std::error_code& ec);
// Every encrypting device the block layer records over the loop device
// (its "slaves"), removed in a bounded step; one given up on is tried again
// once it has ended. For the device of an ADD that was given up on, which
// no record holds.
void take_down_over(const std::string& loop_node);

// Releases the devices a mounted disk kept, once its file system is
// unmounted: the encrypting device by its kept name, then the loop device
// under it (rebuilt with restore, detached). A name is cleared only once
// its device went (or the driver has no such device any more): an
// encrypting device whose REMOVE fails keeps both
// names (the disk's key is in the kernel still), a loop device that will
// not detach keeps its own; the devices stay on record as kept
// (release_kept tries again at the next request, nrvctld-release at the
// shutdown). Errors are set, never cleared; false only when the loop
// device could not be rebuilt.
bool release(db::DiskState& state, std::error_code& ec);

// What of a disk is in use although the daemon has no record of it, as a
// daemon finds it after a restart: a mount on the disk's directory, loop
// devices holding its image.
struct in_use {
    std::optional<sys::mount_entry> mount;
    std::vector<std::string> loops;

    bool any() const { return mount.has_value() || !loops.empty(); }
    // The stack a mount of this disk leaves, as the kernel has it now: the
    // file system on the directory is an encrypting device's by its numbers
    // (not by the source the mount shows), and that device sits over the
    // one loop device holding the image (sits_over), which is held.
    bool own_stack() const;
};

// Takes an earlier run's stack of the disk as this run's when it is its
// own: own_stack(). The disk is then mounted, over these devices;
// otherwise nothing changes and false. The file system's type is not asked:
// a mount of another type over the disk's own device (an earlier run's
// through a helper program, "fuseblk" for a stored "ntfs") is the daemon's
// to take down, and give_root refuses it, so that the start-up takes it
// down and an Unmount can.
bool take_over(db::DiskEntry& disk, const in_use& found);

// Whether the encrypting device ("/dev/krtcc3" or "krtcc3") sits over that
// loop device, as the block layer records it: the driver links each device
// to the one backing device it holds, "/sys/block/krtcc3/slaves/loop5".
// Two disks of one size have devices of one size: only this record tells
// whose is whose. The link is looked up by its name, never listed, in a
// bounded step; when that step cannot say (late, busy, or another error)
// the answer is false, and *unknown, when given, is set. *gone, when given,
// is set when the block layer shows no such encrypting device at all.
bool sits_over(const std::string& krtcc, const std::string& loop_node, bool* unknown = nullptr, bool* gone = nullptr);

// Whether something holds the block device exclusively (a mounted file
// system, or the encrypting driver over its backing device): an exclusive
// open is refused.
bool held(const std::string& node);

// After an unmount of `taken`, the mount on the disk's directory proven
// its encrypting device's right before: whether any mount of the disk's
// file system is on the directory still, on top or beneath another. That is
// one with the numbers `taken` bore (the kernel gives each live file system
// numbers of its own: its device's, or for btrfs the file system's own),
// or the one on top proven the encrypting device's. The unmount then took
// away a mount stacked on the disk's own (the disk bound onto its directory
// again, over another mount or not); the disk is not released, and its
// devices stay. A mount table that cannot be read counts as mounted.
bool still_mounted(db::DiskEntry& disk, const sys::mount_entry& taken);

// A disk's devices can outlive its mount on its directory: any account may
// copy every mount it sees into a mount namespace of its own (`unshare
// -Urm`), and such a copy keeps the disk's file system, and so its
// encrypting device, alive after the daemon unmounted the disk in its own
// namespace. The disk is then unmounted for its owner, but its devices are
// kept: a REMOVE would pull the device from under that file system. Kept
// devices stay recorded in the run-time state, the disk unmounted, until
// nothing holds the encrypting device any more; the owner's next Mount
// mounts the kept device again meanwhile (the kernel shares the live file
// system), and any request of hers releases them once they are free.
bool kept(const db::DiskState& state);

// The end of a disk's use once its file system is off its directory (not
// still_mounted): unmounted in the run-time state and the stored status,
// then its devices released as release() does, or kept while something
// else holds the encrypting device. Errors as release() sets them; false
// only when the loop device could not be rebuilt.
bool unmounted(db::DiskEntry& disk, std::error_code& ec);

// Whether the devices kept for the disk are still its own: the loop device
// holds its image (by inode), and the encrypting device, if any is kept,
// sits over it (sits_over). Checked before they are mounted again or
// released, since a name may have passed to another device meanwhile (the
// driver's devices taken away by hand).
// *unknown, when given, is set when the image was not looked up in time or
// sits_over could not say: the devices
// are then neither released nor forgotten.
bool kept_are_own(db::DiskEntry& disk, bool* unknown = nullptr);

// Kept devices that nothing holds any more and that are still the disk's
// own are released, and logged. True when the disk has no kept devices
// left.
bool release_kept(db::DiskEntry& disk);

// Kept devices that are no longer the disk's own (kept_are_own) are
// forgotten, and logged: the names passed to other devices meanwhile. True
// when they were.
bool forget_foreign(db::DiskEntry& disk);

// The record of a mounted disk beside the kernel's table: when nothing on
// its directory, on top or beneath, can be its file system (an unmount
// that took effect after its answer, a bounded step given up on), the disk
// is unmounted in its record as unmounted() leaves it, and logged. True
// when the record was mended. A table that cannot be read changes nothing.
bool mend_from_table(db::DiskEntry& disk);

// Whether the root of the disk's file system, mounted on its directory (a
// live file system: adopted at start-up), is the owner's (the uid and gid
// of that login; root's for a login that names no account), as the kernel
// has it: proven, never changed. Any account that may list the root can
// hold its lock, and the owner may, so nothing of it is asked to change;
// its mode is hers. The directory opened must be the root of the mount on
// top there, proven the encrypting device's and of the disk's
// file-system type: generic EBUSY otherwise. A root that is not hers is
// generic EPERM, and logged.
bool prove_root(db::DiskEntry& disk, const std::string& owner, std::error_code& ec);

// For a first mount of the disk's file system, a super-block the daemon has
// just made, mounted apart from every directory, whose root is open at root
// (for reading), before the mount is attached on the disk's directory: the
// file system must live on the encrypting device node (generic EBUSY
// otherwise, logged); then its root is given to the owner, mode 0700, and
// read back from the file system itself (one whose owner, group or mode is
// not exactly what was given, as a FUSE helper of a file system without
// Unix owners answers, is generic EPERM, and logged). Nobody but the
// daemon reaches the root meanwhile.
bool give_detached_root(int root, const std::string& node, const std::string& directory, const std::string& owner,
                        std::error_code& ec);

// The same proof for a live file system mounted apart (the devices kept
// while a copy of the mount elsewhere holds them): on the device, and its
// root the owner's as prove_root tells, nothing changed.
bool prove_detached_root(int root, const std::string& node, const std::string& directory, const std::string& owner,
                         std::error_code& ec);

// The processes seen holding the encrypting device node's file system: one
// process of each other mount namespace whose table has a mount of it (a
// copy of the disk's mount), "pid (command, a copy of its mount)",
// comma-separated, a few at most, from a few hundred namespaces and so
// much of each table at most. A descriptor that holds it is not seen. The
// look reads every process's files in "/proc", whose locks any account may
// hold: it is a bounded step. Empty when none is seen, or the look did not
// end in time.
std::string holders_of(const std::string& node);

// Reads the mount table and the loop devices over the image at image_path
// (status `image`; only the devices whose backing file lies in its
// directory are asked); either unreadable sets the code (nothing can then
// be said to be free).
in_use find_in_use(const std::string& directory, const std::string& image_path, const struct stat& image,
                   std::error_code& ec);

}  // namespace disk_devices
