#pragma once

#include "worker.h"

// Registration and removal of users, and whether a name is a registered
// user (the workers of Add, Remove and Identify).
namespace user_handler {

// Add, behind the administrator guard: a Container::Profile (user name,
// container file path); success or the error.
bytes insert_user(route::call& call, Database& database, std::error_code& ec);
// Remove, behind the administrator guard: a Container::Profile of which
// the user name is read; success or the error.
bytes delete_user(route::call& call, Database& database, std::error_code& ec);
// Identify, on any session: the name's bytes; status 1 for a registered
// user, 2 otherwise.
bytes is_user_registered(route::call& call, Database& database, std::error_code& ec);

}  // namespace user_handler
