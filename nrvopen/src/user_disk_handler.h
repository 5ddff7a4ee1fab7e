#pragma once

#include <string>
#include <system_error>

#include "session/bytes.h"
#include "session/route.h"
#include "session_context.h"

// The user's proxy's own handlers: the tray's vacancy claim, the two mount
// requests that need the disk key only the kept password opens, and
// EstablishSafe, which secures a session opened without password. Each is
// the worker of its route row (proxy_routes.cpp); the row has already
// checked that the caller runs as the session's user.
namespace nrvopen::user_disk_handler {

bytes get_vacant(route::call& call, std::error_code& ec);
bytes set_vacant(route::call& call, std::error_code& ec);
bytes mount(route::call& call, std::error_code& ec);
bytes mount_uuid(route::call& call, std::error_code& ec);
bytes establish_safe(route::call& call, std::error_code& ec);

// A connection left the session bus (its unique name): a vacancy claim it
// held goes with it.
void caller_left(SessionContext& session, const std::string& unique_name);

}  // namespace nrvopen::user_disk_handler
