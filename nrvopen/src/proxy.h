#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "client/dbus_client.h"
#include "foundation/logger.h"
#include "session/bytes.h"
#include "session/iface.h"
#include "session/route.h"
#include "session_context.h"

// The session proxy: after the opener has detached, it serves the session
// on the user's session bus under "ru.corvane.<login>". A caller opens a
// plain proxy session with Start, sends its requests and ends with Stop;
// the proxy answers some requests itself and forwards the others to the
// daemon over its own system session, relaying the daemon's envelope byte
// for byte.
namespace nrvopen {

// The objects lent to the handlers through the server's store.
namespace named {
inline constexpr char env[] = "env";                // SessionContext, user's proxy
inline constexpr char stop[] = "stop";              // stop_callback
inline constexpr char client[] = "client";          // DbusClient, the system client
inline constexpr char proxy_type[] = "proxy_type";  // unsigned, the session type
inline constexpr char connector[] = "connector";    // ConnectorContext, administrator's proxy

using stop_callback = std::function<void()>;
}  // namespace named

// Run the proxy: 0 after an orderly stop, 1 when it could not be set up.
// ready_fd (or -1) is the opener's readiness pipe: one byte goes there once
// the proxy serves, and the descriptor is closed on every path.
int aproxy(SessionContext& session, int ready_fd);
int uproxy(SessionContext& session, int ready_fd);

// The pieces every handler is built from. Each runs on the main loop
// inside a route row's worker.
namespace proxy_handler {

// The named object, or null after the critical log line "Unable to retrieve
// the session parameter" with the call declined (the bus library answers
// it as unhandled).
template <typename T>
std::shared_ptr<T> object(route::call& call, const char* key)
{
    auto found = call.store().get<T>(key);
    if (!found) {
        nrvl::Logger::critical("%s", "Unable to retrieve the session parameter");
        call.decline();
    }
    return found;
}

// Whether the caller opened its proxy session with Start; when not, logs
// the warning "Unable to perform a query: %s" "session is not open".
bool session_open(route::call& call);

// The error envelope of a recorded error: status 255 with its value,
// message and category; a plain failure when none was recorded.
bytes error_response(const std::error_code& ec);

// Forwarding to the daemon over the system session (plain or encrypted,
// whichever it is): the daemon's envelope exactly as received, or the
// proxy's failure when the system session is not established, or the
// error envelope of a transport error, each with its log line.
bytes forward(DbusClient& client, dbus_iface::iface&& method);
bytes forward(DbusClient& client, dbus_iface::iface&& method, const bytes& payload);
// The same with the caller's own payload.
bytes forward_with_data(route::call& call, DbusClient& client, dbus_iface::iface&& method);

}  // namespace proxy_handler

}  // namespace nrvopen
