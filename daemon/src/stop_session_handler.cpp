// Close: the session's end, and with a user's session the end of the use of
// the user's disk. The disk is taken out of use before the close frame is
// answered, so that a client that hears the answer knows the disk is gone;
// and only for a close that proves the session key, so that a peer that ran
// no more than Open and GetContainer closes its own session and nothing
// else.
#include "stop_session_handler.h"

#include <cerrno>

#include "bound_entry.h"
#include "database/database.h"
#include "disk_devices.h"
#include "foundation/logger.h"
#include "mount_ops.h"

void try_force_unmount_user_disk(db::UserEntry& entry, std::error_code& error)
{
    db::DiskEntry& disk = entry.disk();
    db::DiskState& state = disk.state();
    disk_devices::release_kept(disk);
    if (!state.is_mounted() || disk.get_mount_directory().empty())
        return;
    // A failure leaves the disk mounted and its devices in place; a
    // library failure leaves no error to say so.
    if (!sys::force_unmount(state.get_krtcc_device_name(), disk.get_mount_directory(), sys::owner_of(entry.get_name()),
                            error))
        return;
    // A mount stacked on the disk's own went instead: the disk stays.
    if (disk_devices::still_mounted(disk)) {
        error.assign(EBUSY, std::generic_category());
        return;
    }
    // Saved with the next save of the database, whatever causes it; a copy
    // of the mount elsewhere keeps the devices until it goes.
    disk_devices::unmounted(disk, error);
}

void stop_session_handler(transfer_session& session, Database& database)
{
    transfer_server& server = session.protocol();
    std::error_code checked;
    if (server.check_close(checked) && server.is_secure_close() && session.is_opened() && session.is_user()) {
        if (db::UserEntry* entry = bound::user(session, database)) {
            std::error_code error;
            try_force_unmount_user_disk(*entry, error);
            if (error)
                nrvl::Logger::warning("Unable to unmount a disk: %s", error.message());
        }
    }
    session.close();
    std::error_code ignored;
    server.answer_close(ignored);
}
