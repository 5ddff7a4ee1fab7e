#pragma once

#include <system_error>

#include "session/transfer_session.h"

class Database;
class loop_endings;

namespace db {
class UserEntry;
}

namespace sys {
struct ending_outcome;
}

// Close: ends the caller's session, answering the close frame in the
// handshake's own words. The disk of a user's session is taken out of use
// first, and only for an opened session whose close frame is a secure
// close that decrypted: a peer that never proved the password closes its
// own session and nothing else. With endings, the owner's processes on a
// mounted disk are ended as steps of the main loop and the close is
// answered after (the session is closed at once); without, here and now.
void stop_session_handler(transfer_session& session, Database& database, loop_endings* endings = nullptr);

// Takes a user's mounted disk out of use by force: unmounts it, marks it
// unmounted (stored status 3, saved with the next save) and releases its
// devices, or keeps them while a copy of its mount elsewhere holds them
// (disk_devices::unmounted). Devices kept so earlier are released first
// once nothing holds them. Does nothing else for a disk that is not mounted
// or has no mount directory. Leaves in `error` the last error of its steps and never clears
// it; a failed unmount stops it with the disk as it was, and so do a mount
// on the directory that is not the disk's file system (nothing is ended or
// unmounted) and one stacked on the disk's that the unmount took away
// instead (generic EBUSY). The owner's processes are ended here and now,
// or were already (ended: the outcome of their ending).
void try_force_unmount_user_disk(db::UserEntry& entry, std::error_code& error,
                                 const sys::ending_outcome* ended = nullptr);
