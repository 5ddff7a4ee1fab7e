#pragma once

#include <string>
#include <system_error>

#include "client/dbus_client.h"

// The handshake pieces the opener and the proxy's EstablishSafe share.
namespace nrvopen {

// Addressing of the daemon: "ru.corvane.server", 60-second replies.
void setup_system_client(DbusClient& client);
// Open: a plain session with the daemon.
bool open_plain(DbusClient& client, std::error_code& ec);
// GetContainer to SetupComplete on an open plain session; the first failing
// step ends it with its error.
bool establish_secured_steps(DbusClient& client, const std::string& login, const std::wstring& password,
                             std::error_code& ec);
// The system Close when the session is established (its failure logged
// when log is set), then the client's disconnection.
void close_system_session(DbusClient& client, bool log);

}  // namespace nrvopen
