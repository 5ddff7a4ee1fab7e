#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>

#include "safe_files.h"

// Look-ups in the account database, each run as a bounded step.
//
// The C library asks every module the machine names for the database: a
// name the files do not know, and every account's groups, go to the
// modules after them too, and one lists a directory of sockets in "/run"
// that every account may list. An account that holds such a listing and
// queues a change of that directory behind it (a change waits for the
// directory's lock before its right to make it is checked) holds every
// later listing there, the daemon's among them, for as long as it likes.
// So the daemon never looks an account up on its thread: a step does, and
// one given up on makes the next answer "nrvctl" 8214 at once while it
// waits still.
namespace account_lookup {

// The account named login: its uid and primary gid. False with generic
// ENOENT for a name the database does not know (or that cannot be a
// login: empty, holding NUL), the database's errno when it fails, or
// "nrvctl" 8214.
bool id_of(const std::string& login, uid_t& uid, gid_t& gid, std::error_code& ec);

// The name of the account of uid: looked up by the number, which the
// files answer for every local account, so that a caller's own account is
// found without asking the modules after them. False as id_of.
bool name_of(uid_t uid, std::string& login, std::error_code& ec);

// The rights of the account of uid (safe_files::rights_of), looked up the
// same way.
bool rights_of(uid_t uid, safe_files::account_rights& rights, std::error_code& ec);

}  // namespace account_lookup
