#pragma once

#include <string>
#include <system_error>

#include "support/test_server.h"

class DbusClient;

namespace nrvtest {

// The daemon-side handshake as a session opener runs it: Open, GetContainer,
// SetAuthData, SwitchContext, SetPrivateParameter (unless skipped),
// SetupAuthenticatedSession and SetupComplete.
bool secure_handshake(DbusClient& client, const credentials& cred, const std::wstring& password, std::error_code& ec,
                      bool skip_parameter = false);
// The same on a factory of the caller's: a fresh one remembers no password
// derivation, as in a tool that has just started.
bool secure_handshake(DbusClient& client, crypto_factory factory, const credentials& cred, const std::wstring& password,
                      std::error_code& ec, bool skip_parameter = false);

// A client on the system bus addressed at the daemon's name.
void address_server(DbusClient& client, int timeout_ms = 60000);

}  // namespace nrvtest
