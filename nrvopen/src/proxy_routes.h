#pragma once

#include <system_error>
#include <vector>

#include "session/dbus_server.h"
#include "session/route.h"

// The proxy's route rows, in the order each variant registers them.
namespace nrvopen::routes {

std::vector<route::row> admin_rows();
std::vector<route::row> user_rows();

// Registers the variant's rows in order, each behind the caller check: a
// call from a connection of another Unix user than the proxy's own is left
// unanswered by every row (the bus library answers it as unhandled, which
// the caller reads as 0x10002), Start included.
bool add(DbusServer& server, bool admin, std::error_code& ec);

}  // namespace nrvopen::routes
