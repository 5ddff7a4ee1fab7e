// Unmounting a user's disk, gently or by force. The gentle form leaves a
// disk that her own processes use mounted (its mount read-only, as the
// mount operations leave it) and says so; the forced form ends the owner's
// processes that use it first. Either looks at her processes as steps of
// the main loop (loop_endings), and answers once the unmount has followed:
// only her own processes left on the disk keep it on her directory, never
// what another account holds (mount_ops.h). Only once the file system is off the directory do the devices
// under it go: the encrypting device, then the loop device.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "database/database.h"
#include "database/database_error.h"
#include "disk_devices.h"
#include "disk_handler.h"
#include "disk_request.h"
#include "foundation/logger.h"
#include "loop_endings.h"
#include "misc.h"
#include "mount_ops.h"
#include "mount_table.h"
#include "named_objects.h"
#include "nrvctl_error.h"
#include "process_ending.h"
#include "session/reply.h"
#include "session/server_error.h"

namespace disk_handler {

namespace {

enum class how { gently, by_force };

// The numbers of the disk's encrypting device, what its file system's end
// waits on; 0 when the node names no device.
dev_t disk_number(const std::string& device)
{
    const std::optional<dev_t> numbers = sys::block_device_number(device);
    return numbers ? *numbers : 0;
}

// The Uuid forms name the disk they mean: the caller's disk must be there
// and bear that identifier.
bool check_named(route::call& call, db::DiskEntry& disk, std::error_code& ec)
{
    if (!misc::check_disk_paths(disk.get_path(), disk.get_mount_directory(), ec))
        return false;
    DiskControl request;
    if (!disk_request::disk_control(call, request, ec))
        return false;
    if (!misc::is_uuid_equal(disk.guid(), request.uuid)) {
        ec = database_error::uuid_not_found;
        return false;
    }
    return true;
}

// After ended, the owner's processes ended (by force) or looked for
// (gently) on the loop; without it, by force they are ended here and now,
// and gently the disk is unmounted at once when it is free, its owner's
// processes looked for here and now when it is busy. `taken` is the mount
// proven the disk's before, and proven again once they were.
bool take_off(db::DiskEntry& disk, const std::string& owner, how way, const sys::ending_outcome* ended,
              sys::mount_entry& taken, std::error_code& ec)
{
    const std::string& directory = disk.get_mount_directory();
    const std::string& device = disk.state().get_krtcc_device_name();
    std::optional<sys::ending_outcome> looked;
    if (way == how::gently && ended == nullptr) {
        const std::error_code first = sys::try_unmount(directory, taken, disk_number(device));
        if (!first)
            return true;
        if (first != std::errc::device_or_resource_busy) {
            ec = first;
            return false;
        }
        const std::optional<uid_t> uid = sys::owner_of(owner, ec);
        if (!uid)
            return false;
        looked = sys::end_processes(device, *uid, sys::ending_purpose::look);
        ended = &*looked;
    }
    std::error_code failed;
    if (ended ? sys::unmount_ended(device, directory, *ended, failed, &taken)
              : sys::force_unmount(device, directory, sys::owner_or_none(owner), failed, &taken))
        return true;
    // A failure without an error of its own still answers.
    ec = failed ? failed : make_error_code(nrvctl_error::unmount_failure);
    return false;
}

// Whether the disk is mounted on its directory, as far as unmounting it
// goes (the mount proven is stored in *proven when given); the answer's
// error otherwise.
bool mounted_on_its_directory(db::DiskEntry& disk, std::error_code& ec, sys::mount_entry* proven = nullptr)
{
    if (!disk.state().is_mounted()) {
        ec = nrvctl_error::disk_unmounted;
        return false;
    }
    if (disk.get_mount_directory().empty()) {
        ec = nrvctl_error::unmount_failure;
        return false;
    }
    // What is on the directory must be the disk's file system, by its
    // device's numbers: a mount that only bears the device's name may be
    // anyone's, over anyone's device.
    return sys::check_mounted_device(disk.state().get_krtcc_device_name(), disk.get_mount_directory(), ec, proven);
}

// Once the mount proven `taken` went: the disk off its directory, or
// still there.
bytes settle(db::DiskEntry& disk, const sys::mount_entry& taken, std::error_code& ec)
{
    // The unmount took away a mount stacked on the disk's own (the disk
    // bound onto its directory again, over another mount or not): the disk
    // stays mounted, and so do its devices, which a REMOVE would pull from
    // under its file system.
    if (disk_devices::still_mounted(disk, taken)) {
        ec.assign(EBUSY, std::generic_category());
        return {};
    }
    // From here on the disk is unmounted, whatever happens to its devices;
    // a copy of its mount elsewhere keeps them until it goes. Only a loop
    // device whose handle cannot be rebuilt is reported: its name stays
    // kept for the next try. A device that will not go is not.
    std::error_code released;
    if (!disk_devices::unmounted(disk, released)) {
        ec = released;
        return {};
    }
    return reply_builder::success();
}

bytes unmount_disk(db::DiskEntry& disk, const std::string& owner, how way, const sys::ending_outcome* ended,
                   std::error_code& ec)
{
    sys::mount_entry taken;
    if (!mounted_on_its_directory(disk, ec, &taken))
        return {};
    if (!take_off(disk, owner, way, ended, taken, ec))
        return {};
    return settle(disk, taken, ec);
}

// On the loop: the answer waits while other requests are served, for the
// ending of the owner's processes (by force), or for the look at them that
// tells whose a busy disk still is (gently: a disk that is free goes at
// once); the unmount follows on the entry and the disk as they are then.
bytes later(route::call& call, Database& database, db::UserEntry& entry, how way, loop_endings& endings,
            std::error_code& ec)
{
    db::DiskEntry& disk = entry.disk();
    sys::mount_entry taken;
    if (!mounted_on_its_directory(disk, ec, &taken))
        return {};
    if (way == how::gently) {
        const std::error_code first =
            sys::try_unmount(disk.get_mount_directory(), taken, disk_number(disk.state().get_krtcc_device_name()));
        if (!first)
            return settle(disk, taken, ec);
        if (first != std::errc::device_or_resource_busy) {
            ec = first;
            return {};
        }
    }
    const std::uint64_t id = entry.get_id();
    const std::string login = entry.get_name();
    // Gently, whose the processes on a busy disk are decides the answer;
    // by force, the disk goes off whatever holds it.
    const std::optional<uid_t> owner = way == how::gently ? sys::owner_of(login, ec) : sys::owner_or_none(login);
    if (!owner)
        return {};
    route::later answer = call.take_for_later();
    endings.run(
        id, login, disk.state().get_krtcc_device_name(), *owner,
        [answer, &database, id, login, way](const sys::ending_outcome& ended) mutable {
            std::error_code failed;
            bytes reply;
            try {
                db::UserEntry* now = database.select_user_entry(id);
                if (now == nullptr || now->get_name() != login)
                    failed = database_error::user_not_found;
                else
                    reply = unmount_disk(now->disk(), login, way, &ended, failed);
            } catch (...) {
                // Answered all the same, as a worker that throws is.
                nrvl::Logger::critical("Request handler failed: %s", "the unmount after the ending");
                reply.clear();
                failed = server_error::internal_error;
            }
            answer.answer(std::move(reply), failed);
        },
        way == how::gently ? sys::ending_purpose::look : sys::ending_purpose::end);
    return {};
}

bytes serve(route::call& call, Database& database, how way, bool named, std::error_code& ec)
{
    if (!disk_request::mount_directories_free(ec))
        return {};
    db::UserEntry* entry = disk_request::caller(call, database, ec);
    if (entry == nullptr)
        return {};
    db::DiskEntry& disk = entry->disk();
    if (named && !check_named(call, disk, ec))
        return {};
    if (const auto endings = call.store().get<loop_endings>(named::endings))
        return later(call, database, *entry, way, *endings, ec);
    return unmount_disk(disk, entry->get_name(), way, nullptr, ec);
}

}  // namespace

bytes unmount(route::call& call, Database& database, std::error_code& ec)
{
    return serve(call, database, how::gently, false, ec);
}

bytes unmount_uuid(route::call& call, Database& database, std::error_code& ec)
{
    return serve(call, database, how::gently, true, ec);
}

bytes force_unmount(route::call& call, Database& database, std::error_code& ec)
{
    return serve(call, database, how::by_force, false, ec);
}

bytes force_unmount_uuid(route::call& call, Database& database, std::error_code& ec)
{
    return serve(call, database, how::by_force, true, ec);
}

}  // namespace disk_handler
