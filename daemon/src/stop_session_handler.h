#pragma once

#include "session/transfer_session.h"

class Database;

// Close: ends the caller's session, answering the close frame in the
// handshake's own words. The disk of a user's session is taken out of use
// first, and only for an opened session whose close frame is a secure
// close that decrypted: a peer that never proved the password closes its
// own session and nothing else.
void stop_session_handler(transfer_session& session, Database& database);
