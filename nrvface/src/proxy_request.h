#pragma once

#include <string>
#include <system_error>

#include "client/dbus_client.h"
#include "client/remote_call.h"
#include "session/iface.h"

// One request of the connector's session with the proxy. A missing client
// is a session that was never established ("transfer" 0x20007), as is a
// client whose session is not open.
namespace nrvface {

remote::reply ask(DbusClient* client, dbus_iface::iface&& method, std::error_code& ec);
remote::reply ask(DbusClient* client, dbus_iface::iface&& method, const bytes& payload, std::error_code& ec);

// The reply of a changing request: "internal error" with the error of a
// failed exchange, "service error" with the proxy's own, the status-only
// "failure" for a refusal that carries no error record (nothing was done,
// so it is no success either), and the status-only success.
std::string changed(const remote::reply& answer, const std::error_code& ec);

}  // namespace nrvface
