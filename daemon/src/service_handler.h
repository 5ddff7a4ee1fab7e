#pragma once

#include <system_error>

#include "session/bytes.h"
#include "session/dbus_server.h"
#include "session/route.h"

class handshake_budget;

// The daemon's request dispatch: its 31 routes on "ru.corvane.server".
namespace service_handler {

// Registers the routes in their fixed order; the first refusal ends it
// with the server's code. The budget limits SetAuthData and must outlive
// the server.
bool register_routes(DbusServer& server, handshake_budget& budget, std::error_code& ec);

// The work of Deinit: removes "database.bin", then "service.bin", of the
// configured service_path. The success envelope, or the error of the step
// that failed (a file not removed leaves the later one in place); each
// failure is logged as a warning here.
bytes deinit_handler(std::error_code& ec);

}  // namespace service_handler
