#pragma once

#include <cstdint>
#include <system_error>

#include "nrvopen.h"
#include "session/bytes.h"
#include "session/route.h"
#include "session_context.h"

// The web connector beside an administrator's session: its start by
// nrvopen -w, the record the proxy keeps of it, and the close request at
// the proxy's stop.
struct ConnectorInfo;

namespace nrvopen {

// The values of ConnectorContext::state.
namespace connector_state {
inline constexpr std::int32_t running = 0;  // announced a valid port
inline constexpr std::int32_t started = 1;  // started by nrvopen -w, not yet announced
inline constexpr std::int32_t none = 2;     // no connector
}  // namespace connector_state

namespace connector_handler {

// The GetConnectorState payload: the state, then, only while the connector
// runs, its address and port.
bytes state_payload(const ConnectorContext& connector);

// Applies an announcement. A port of 0 to 65535 makes the connector running
// (its address is taken only when valid); -1 says it has gone, keeping
// address and port for a later announcement; any other port changes nothing
// and gives false.
bool apply(ConnectorContext& connector, const ConnectorInfo& info);

// Route workers of the administrator's proxy.
bytes update_connector_state(route::call& call, std::error_code& ec);
bytes get_connector_state(route::call& call, std::error_code& ec);

// Called once after the proxy's loop has ended: asks a connector that
// announced itself to close. True when it is known closed or none ran.
bool try_terminate_connector(ConnectorContext& connector);

// Starts "/usr/bin/nrvface" with the configuration's port and time-out and
// the five entries of the connector's settings ahead of the inherited
// environment, without waiting for it; false with the spawn error (its code
// in the system category, or EIO when the spawner gave none).
bool spawn_nrvface(const ConfigContext& config, std::error_code& ec);

}  // namespace connector_handler

}  // namespace nrvopen
