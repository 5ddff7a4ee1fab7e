#pragma once

#include <system_error>

#include "session/transfer_session.h"

class Database;

namespace db {
class UserEntry;
}

// Close: ends the caller's session, answering the close frame in the
// handshake's own words. The disk of a user's session is taken out of use
// first, and only for an opened session whose close frame is a secure
// close that decrypted: a peer that never proved the password closes its
// own session and nothing else.
void stop_session_handler(transfer_session& session, Database& database);

// Takes a user's mounted disk out of use by force: unmounts it, marks it
// unmounted (stored status 3, saved with the next save) and releases its
// devices, or keeps them while a copy of its mount elsewhere holds them
// (disk_devices::unmounted). Devices kept so earlier are released first
// once nothing holds them. Does nothing else for a disk that is not mounted
// or has no mount directory. Leaves in `error` the last error of its steps and never clears
// it; a failed unmount stops it with the disk as it was, and so do a mount
// on the directory that is not the disk's file system (nothing is ended or
// unmounted) and one stacked on the disk's that the unmount took away
// instead (generic EBUSY).
void try_force_unmount_user_disk(db::UserEntry& entry, std::error_code& error);
