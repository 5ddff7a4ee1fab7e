#pragma once

#include <system_error>

#include "nrvopen.h"
#include "session/bytes.h"
#include "session/route.h"
#include "session_context.h"

// The web connector beside an administrator's session: its start by
// nrvopen -w, the record the proxy keeps of it, and the close request at
// the proxy's stop.
namespace nrvopen::connector_handler {

// Route workers of the administrator's proxy.
bytes update_connector_state(route::call& call, std::error_code& ec);
bytes get_connector_state(route::call& call, std::error_code& ec);

// Called once after the proxy's loop has ended: asks a connector that
// announced itself to close. True when it is known closed or none ran.
bool try_terminate_connector(ConnectorContext& connector);

// Starts "/usr/bin/nrvface" with the configuration's port and time-out;
// false with the spawn error.
bool spawn_nrvface(const ConfigContext& config, std::error_code& ec);

}  // namespace nrvopen::connector_handler
