// Mounting a user's disk. The user's session sends the disk key, which its
// opener recovered with the user's password; the daemon puts the image on
// a loop device, the encrypting device over it under that key, and mounts
// the encrypting device on "/nrv/<user>". The driver checks the key against
// the image's header, so a wrong key fails there and mounts nothing.
//
// A disk is never mounted twice: two mounts of one image corrupt its file
// system. The daemon's run-time state says what this run mounted; what an
// earlier run left (the daemon stopped, killed or restarted with the disk
// mounted) shows in the mount table and in the loop devices, and is refused
// too. When it is this disk's own stack, its devices are recorded, so that
// Unmount and the close of the session can take them down. Devices kept
// after an unmount while a copy of the mount elsewhere held them are the
// disk's stack too: its file system lives on there, and a Mount mounts that
// device again rather than a second stack over the same image, once its key
// is proven as the driver would prove it.
#include "bounded_step.h"
#include "database/database.h"
#include "database/database_error.h"
#include "disk_devices.h"
#include "disk_handler.h"
#include "disk_paths.h"
#include "disk_request.h"
#include "foundation/fs_types.h"
#include "foundation/logger.h"
#include "foundation/secret.h"
#include "image_header.h"
#include "misc.h"
#include "mount_ops.h"
#include "mount_table.h"
#include "nrvctl_error.h"
#include "session/reply.h"

namespace disk_handler {

namespace {

// The disk as its record names it: the image a regular file in a root-only
// directory, root's alone from now on, the mount directory a real one in
// "/nrv". `image` is the image's status.
bool check_disk(db::DiskEntry& disk, struct stat& image, std::error_code& ec)
{
    return misc::check_disk_paths(disk.get_path(), disk.get_mount_directory(), ec) &&
           disk_paths::check_image(disk.get_path(), image, ec) &&
           disk_paths::keep_image_for_root(disk.get_path(), image, ec) &&
           disk_paths::check_mount_directory(disk.get_mount_directory(), ec);
}

// 8200 when the disk is mounted already, by this run or an earlier one; an
// earlier run's stack of this disk is taken over as this run's. Devices
// kept for the disk (disk_devices::kept) are its stack still: then only the
// directory must be free.
bool check_not_mounted(db::DiskEntry& disk, const struct stat& image, std::error_code& ec)
{
    if (disk.state().is_mounted()) {
        ec = nrvctl_error::disk_already_mounted;
        return false;
    }
    db::DiskState& state = disk.state();
    if (!disk_devices::release_kept(disk))
        disk_devices::forget_foreign(disk);
    // A device change given up on may be the kept device's REMOVE, which
    // may still take it away: nothing is mounted from it meanwhile.
    if (disk_devices::kept(state) && bounded::waiting(bounded::device_changes())) {
        ec = bounded::held_elsewhere();
        return false;
    }
    if (disk_devices::kept(state)) {
        const std::optional<sys::mount_entry> there = sys::find_mount(disk.get_mount_directory(), ec);
        if (ec)
            return false;
        if (!there)
            return true;
        // The kept device's file system bound onto the directory again.
        const std::optional<dev_t> device = sys::block_device_number(state.get_krtcc_device_name());
        if (device && sys::is_mount_of(*there, *device)) {
            state.set_mount(true);
            disk.set_status(DiskStateInfo::mounted);
        }
        ec = nrvctl_error::disk_already_mounted;
        return false;
    }
    const disk_devices::in_use found =
        disk_devices::find_in_use(disk.get_mount_directory(), disk.get_path(), image, ec);
    if (ec)
        return false;
    if (!found.any())
        return true;
    disk_devices::take_over(disk, found);
    ec = nrvctl_error::disk_already_mounted;
    return false;
}

// The file system of the disk's encrypting device on its directory, its
// root the owner's alone before anything can reach it: the file system is
// mounted apart from every directory, proven the device's, its root given
// to the owner and read back, and only then attached on the directory. A
// root that cannot be given to her or that does not keep what it was given
// (a file system without Unix owners, a root made immutable), or a file
// system that is not proven the device's, would leave the disk open to
// every account: nothing is attached then, and the Mount fails with 8204.
// Otherwise false with the errno of a failed mount.
//
// Over kept devices the file system lives on, its root reached by whoever
// holds it: it is looked up in a bounded step (mount_ops.h, mount_live),
// and its root is only proven hers, never changed, as any change of it
// would wait for its lock. A look-up not done in time (of the root, or of
// the owner's account) answers "nrvctl" 8214 and attaches nothing, then or
// later.
bool mount_file_system(db::UserEntry& entry, const std::string& device, bool live, std::error_code& ec)
{
    db::DiskEntry& disk = entry.disk();
    const std::string& directory = disk.get_mount_directory();
    bool refused = false;
    const auto give = [&](int root, std::error_code& why) {
        refused = live ? !disk_devices::prove_detached_root(root, device, directory, entry.get_name(), why)
                       : !disk_devices::give_detached_root(root, device, directory, entry.get_name(), why);
        return !refused;
    };
    std::error_code failed;
    const std::optional<dev_t> numbers = sys::block_device_number(device);
    if (live ? numbers && sys::mount_live(device, directory, disk.get_fs(), *numbers, give, failed)
             : sys::mount(device, directory, disk.get_fs(), give, failed))
        return true;
    // A look-up of the owner's account not done in time proves nothing of
    // the root: the answer is the busy one, as for any step given up on.
    if (!refused || failed == bounded::held_elsewhere()) {
        ec = failed ? failed : std::error_code(ENODEV, std::generic_category());
        return false;
    }
    nrvl::Logger::warning("The root of the disk of %s on %s is not its owner's alone: %s; the disk is not mounted",
                          entry.get_name(), directory, failed.message());
    ec = nrvctl_error::mount_failure;
    return false;
}

// The devices kept for the disk, mounted again: the kernel gives the
// directory the file system that lives on in the copy of the mount that
// holds them. The driver took a key when it added the device and takes
// none now, so the request's key is checked against the image's header as
// the driver's ADD checks it: a key the driver would refuse is refused with
// the driver's answer, and the devices stay as they are.
bytes mount_kept(db::UserEntry& entry, const struct stat& image, const std::vector<unsigned char>& key,
                 const std::function<void()>& forget_key, std::error_code& ec)
{
    db::DiskEntry& disk = entry.disk();
    const bool proven = image_header::check_key(disk.get_path(), image, key, ec);
    forget_key();
    if (!proven)
        return {};
    if (!mount_file_system(entry, disk.state().get_krtcc_device_name(), true, ec))
        return {};
    disk.state().set_mount(true);
    disk.set_status(DiskStateInfo::mounted);
    return reply_builder::success();
}

}  // namespace

bytes mount_disk(db::UserEntry& entry, const struct stat& image, const std::vector<unsigned char>& key,
                 const std::function<void()>& forget_key, std::error_code& ec)
{
    db::DiskEntry& disk = entry.disk();
    // A stored type that is no longer one a disk may have would be mounted
    // with whatever the kernel makes of it, owners kept or not.
    if (!fs_types::allowed(disk.get_fs())) {
        forget_key();
        ec = nrvctl_error::filesystem_not_supported;
        return {};
    }
    if (!check_not_mounted(disk, image, ec))
        return {};
    if (disk_devices::kept(disk.state()))
        return mount_kept(entry, image, key, forget_key, ec);
    // An image an earlier release left to its user may be open in one of
    // her processes still: she could write the bytes under her mounted file
    // system, or hold the image's lock that the loop device's I/O waits
    // for. Nothing but the daemon has it open when a new stack is built
    // over it, as the kernel proves.
    if (!disk_paths::open_by_none(disk.get_path(), image, ec)) {
        forget_key();
        return {};
    }
    disk_devices::stack devices;
    if (!devices.attach(disk.get_path(), image, ec))
        return {};
    const bool added = devices.add(key, ec);
    forget_key();
    if (!added)
        return {};
    if (!mount_file_system(entry, devices.krtcc_name(), false, ec)) {
        // The file system made and given up on has not ended yet: its
        // devices are kept, as an unmount keeps held ones, and released at
        // a later request once it has.
        if (devices.held()) {
            nrvl::Logger::warning("%s, not mounted on %s, is still held by its file system's end: its devices are "
                                  "kept until it has ended",
                                  devices.krtcc_name(), disk.get_mount_directory());
            devices.hand_over(disk.state());
        }
        return {};
    }
    disk.state().set_mount(true);
    disk.set_status(DiskStateInfo::mounted);
    devices.hand_over(disk.state());
    return reply_builder::success();
}

bytes mount(route::call& call, Database& database, std::error_code& ec)
{
    if (!disk_devices::driver_loaded(ec) || !disk_request::mount_directories_free(ec))
        return {};
    const bytes* key = disk_request::payload(call, ec);
    if (key == nullptr)
        return {};
    db::UserEntry* entry = disk_request::caller(call, database, ec);
    if (entry == nullptr)
        return {};
    db::DiskEntry& disk = entry->disk();
    if (disk.get_status() == DiskStateInfo::none) {
        ec = nrvctl_error::disk_not_created;
        return {};
    }
    struct stat image {};
    if (!check_disk(disk, image, ec))
        return {};
    return mount_disk(
        *entry, image, *key, [&call] { call.forget_payload(); }, ec);
}

bytes mount_uuid(route::call& call, Database& database, std::error_code& ec)
{
    if (!disk_devices::driver_loaded(ec) || !disk_request::mount_directories_free(ec))
        return {};
    DiskControl request;
    const auto forget_key = [&call, &request] {
        foundation::wipe(request.data);
        call.forget_payload();
    };
    if (!disk_request::disk_control(call, request, ec)) {
        forget_key();
        return {};
    }
    db::UserEntry* entry = disk_request::caller(call, database, ec);
    if (entry == nullptr)
        return {};
    db::DiskEntry& disk = entry->disk();
    struct stat image {};
    if (!check_disk(disk, image, ec))
        return {};
    if (!misc::is_uuid_equal(disk.guid(), request.uuid)) {
        ec = database_error::uuid_not_found;
        return {};
    }
    return mount_disk(*entry, image, request.data, forget_key, ec);
}

}  // namespace disk_handler
