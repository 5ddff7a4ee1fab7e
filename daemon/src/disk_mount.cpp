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
// Unmount and the close of the session can take them down.
#include "database/database.h"
#include "database/database_error.h"
#include "disk_devices.h"
#include "disk_handler.h"
#include "disk_paths.h"
#include "disk_request.h"
#include "foundation/os.h"
#include "foundation/secret.h"
#include "misc.h"
#include "mount_ops.h"
#include "nrvctl_error.h"
#include "session/reply.h"

namespace disk_handler {

namespace {

// The disk as its record names it: the image a regular file in a root-only
// directory, the mount directory a real one in "/nrv". `image` is the
// image's status.
bool check_disk(db::DiskEntry& disk, struct stat& image, std::error_code& ec)
{
    return misc::check_disk_paths(disk.get_path(), disk.get_mount_directory(), ec) &&
           disk_paths::check_image(disk.get_path(), image, ec) &&
           disk_paths::check_mount_directory(disk.get_mount_directory(), ec);
}

// 8200 when the disk is mounted already, by this run or an earlier one; an
// earlier run's stack of this disk is taken over as this run's.
bool check_not_mounted(db::DiskEntry& disk, const struct stat& image, std::error_code& ec)
{
    if (disk.state().is_mounted()) {
        ec = nrvctl_error::disk_already_mounted;
        return false;
    }
    const disk_devices::in_use found = disk_devices::find_in_use(disk.get_mount_directory(), image, ec);
    if (ec)
        return false;
    if (!found.any())
        return true;
    disk_devices::take_over(disk, found);
    ec = nrvctl_error::disk_already_mounted;
    return false;
}

}  // namespace

bytes mount_disk(db::UserEntry& entry, const struct stat& image, const std::vector<unsigned char>& key,
                 const std::function<void()>& forget_key, std::error_code& ec)
{
    db::DiskEntry& disk = entry.disk();
    if (!check_not_mounted(disk, image, ec))
        return {};
    disk_devices::stack devices;
    if (!devices.attach(disk.get_path(), image, ec))
        return {};
    const bool added = devices.add(key, ec);
    forget_key();
    if (!added)
        return {};
    const int mounted = sys::mount(devices.krtcc_name(), disk.get_mount_directory(), disk.get_fs());
    if (mounted != 0) {
        if (mounted > 0)
            ec.assign(mounted, std::generic_category());
        else
            ec = nrvctl_error::mount_failure;
        return {};
    }
    // The root of the new file system is the user's alone.
    os::set_owner(disk.get_mount_directory(), entry.get_name());
    os::set_mode(disk.get_mount_directory(), 0700);
    disk.state().set_mount(true);
    disk.set_status(DiskStateInfo::mounted);
    devices.hand_over(disk.state());
    return reply_builder::success();
}

bytes mount(route::call& call, Database& database, std::error_code& ec)
{
    if (!disk_devices::driver_loaded(ec))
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
    if (!disk_devices::driver_loaded(ec))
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
