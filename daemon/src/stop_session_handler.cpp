// Close: the session's end, and with a user's session the end of the use of
// the user's disk. The disk is taken out of use before the close frame is
// answered, so that a client that hears the answer knows the disk is gone
// (off her directory: a close that leaves it there is answered with the
// bus's error, never as a success);
// and only for a close that proves the session key, so that a peer that ran
// no more than Open and GetContainer closes its own session and nothing
// else. The owner's processes on the disk are ended as steps of the main
// loop (loop_endings), other requests served meanwhile; the session is
// closed at once, and the close is answered once the disk is down.
#include "stop_session_handler.h"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "bound_entry.h"
#include "database/database.h"
#include "disk_devices.h"
#include "foundation/logger.h"
#include "loop_endings.h"
#include "mount_ops.h"
#include "mount_table.h"
#include "process_ending.h"
#include "session/deferred_call.h"

void try_force_unmount_user_disk(db::UserEntry& entry, std::error_code& error, const sys::ending_outcome* ended)
{
    db::DiskEntry& disk = entry.disk();
    db::DiskState& state = disk.state();
    disk_devices::mend_from_table(disk);
    disk_devices::release_kept(disk);
    if (!state.is_mounted() || disk.get_mount_directory().empty())
        return;
    // A failure leaves the disk mounted and its devices in place; a
    // library failure leaves no error to say so.
    const std::string& device = state.get_krtcc_device_name();
    sys::mount_entry taken;
    if (!(ended ? sys::unmount_ended(device, disk.get_mount_directory(), *ended, error, &taken)
                : sys::force_unmount(device, disk.get_mount_directory(), sys::owner_or_none(entry.get_name()), error,
                                     &taken)))
        return;
    // A mount stacked on the disk's own went instead: the disk stays.
    if (disk_devices::still_mounted(disk, taken)) {
        error.assign(EBUSY, std::generic_category());
        return;
    }
    // Saved with the next save of the database, whatever causes it; a copy
    // of the mount elsewhere keeps the devices until it goes.
    disk_devices::unmounted(disk, error);
}

namespace {

// Whether the encrypting device's file system is on top at the directory.
bool on_its_directory(const std::string& device, const std::string& directory)
{
    std::error_code unread;
    const std::optional<sys::mount_entry> top = sys::find_mount(directory, unread);
    const std::optional<dev_t> numbers = sys::block_device_number(device);
    return unread || (top && numbers && sys::is_mount_of(*top, *numbers));
}

void answer_close(transfer_session& session)
{
    std::error_code ignored;
    session.protocol().answer_close(ignored);
}

// Leaves the call unanswered, which its deferred_call answers with the
// bus's error: the close went wrong on the daemon's side.
void unanswered(transfer_session&) {}

// The user's mounted disk taken down on the loop: true once the close is
// left to the ending's end, false when the disk cannot be taken down and
// the close is answered now.
bool close_later(transfer_session& session, Database& database, db::UserEntry& entry, loop_endings& endings)
{
    db::DiskEntry& disk = entry.disk();
    db::DiskState& state = disk.state();
    if (!state.is_mounted() || disk.get_mount_directory().empty())
        return false;
    std::error_code error;
    if (!sys::check_mounted_device(state.get_krtcc_device_name(), disk.get_mount_directory(), error)) {
        nrvl::Logger::warning("Unable to unmount a disk: %s", error.message());
        return false;
    }
    const std::uint64_t id = entry.get_id();
    const std::string login = entry.get_name();
    const std::string device = state.get_krtcc_device_name();
    const std::string directory = disk.get_mount_directory();
    auto call = std::make_shared<deferred_call>(session);
    session.close();
    try {
        endings.run(id, login, device, sys::owner_or_none(login),
                    [call, &database, id, login, device, directory](const sys::ending_outcome& ended) {
                        bool off = false;
                        try {
                            std::error_code failed;
                            db::UserEntry* now = database.select_user_entry(id);
                            const bool same = now != nullptr && now->get_name() == login;
                            if (same)
                                try_force_unmount_user_disk(*now, failed, &ended);
                            if (failed)
                                nrvl::Logger::warning("Unable to unmount a disk: %s", failed.message());
                            // An entry removed meanwhile keeps no record of
                            // the disk: the kernel's table tells.
                            off = same ? !now->disk().state().is_mounted() : !on_its_directory(device, directory);
                        } catch (const std::exception& e) {
                            nrvl::Logger::critical("Unable to unmount a disk: %s", e.what());
                        } catch (...) {
                            nrvl::Logger::critical("Unable to unmount a disk: %s", "unknown exception");
                        }
                        call->answer(off ? answer_close : unanswered);
                    });
    } catch (...) {
        // The call was kept for later already: no dispatch answers it now.
        nrvl::Logger::critical("Unable to unmount a disk: %s", "the ending could not start");
        call->answer(unanswered);
    }
    return true;
}

}  // namespace

void stop_session_handler(transfer_session& session, Database& database, loop_endings* endings)
{
    transfer_server& server = session.protocol();
    std::error_code checked;
    if (server.check_close(checked) && server.is_secure_close() && session.is_opened() && session.is_user()) {
        if (db::UserEntry* entry = bound::user(session, database)) {
            if (endings != nullptr && close_later(session, database, *entry, *endings))
                return;
            std::error_code error;
            try_force_unmount_user_disk(*entry, error);
            if (error)
                nrvl::Logger::warning("Unable to unmount a disk: %s", error.message());
            if (entry->disk().state().is_mounted()) {
                // Closed, but not answered as a success: the disk is on
                // her directory still, and the bus's error says so.
                session.close();
                return;
            }
        }
    }
    session.close();
    answer_close(session);
}
