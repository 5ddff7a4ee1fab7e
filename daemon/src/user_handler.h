#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// The largest container file Add reads.
inline constexpr std::size_t container_file_limit = 1024 * 1024;

// Remove's work once the name is decoded: the entry goes from the database
// in memory and its identifier is released. 8211 for a name that is not a
// registered user, 8200 while the user's disk is mounted, 8213 while it is
// off its directory but another process holds its devices (nothing else
// would release them).
bytes remove_by_name(Database& database, const std::string& name, std::error_code& ec);

}  // namespace user_handler
