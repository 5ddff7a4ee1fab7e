#pragma once
#include <chrono>

#include "session/dbus_server.h"

namespace nrvtest {

// Runs server.start() under a watchdog and says whether start() came back by
// itself, before the watchdog stopped the server after `limit`: a start that
// should return at once cannot hang the test, and one that should run does
// until the watchdog stops it.
bool start_returns_by_itself(DbusServer& server, std::chrono::milliseconds limit);

}  // namespace nrvtest
