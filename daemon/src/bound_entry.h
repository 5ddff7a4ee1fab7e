#pragma once

#include "database/database.h"
#include "session/transfer_session.h"

// The entry a session bound itself to at GetContainer. Identifiers are
// handed out again once their entry is removed, so an identifier alone
// could name the next user registered after the bound one: the entry found
// must also bear the name bound with it. Null when it does not, or when
// the session bound nothing.
namespace bound {

db::AdminEntry* admin(transfer_session_safe& session, Database& database);
db::UserEntry* user(transfer_session_safe& session, Database& database);
// The administrator entry for an administrator's session, else the user
// entry.
db::BasicEntry* entry(transfer_session_safe& session, Database& database);

}  // namespace bound
