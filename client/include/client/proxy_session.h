#pragma once

#include <system_error>

#include "client/dbus_client.h"

// A command-line tool's one plain session with the caller's session proxy:
// the client under the caller's client name on the session bus, the proxy
// as destination, a reply time-out (60 seconds unless the tool waits
// longer for its own request; Start then waits as long), then Start. Once connected,
// the session is closed on every way out: Stop without waiting for its
// answer while the session stands, then the disconnection. A tool whose
// request ends the proxy's whole session (Close) asks for no Stop.
class proxy_session {
public:
    static constexpr int reply_timeout_ms = 60000;

    enum class outcome {
        open,      // Start accepted: requests may follow
        no_proxy,  // nobody serves the caller's proxy name ("network" 0x10002)
        failed,    // the connection or Start failed otherwise; the code tells
    };

    explicit proxy_session(int timeout_ms = reply_timeout_ms);
    ~proxy_session();
    proxy_session(const proxy_session&) = delete;
    proxy_session& operator=(const proxy_session&) = delete;

    // Connects and sends Start; ec holds the failure's code.
    outcome open(std::error_code& ec);
    transfer_client& protocol() { return m_client.protocol(); }
    DbusClient& client() { return m_client; }
    // No Stop at the end, only the disconnection.
    void skip_stop() { m_send_stop = false; }

private:
    DbusClient m_client;
    bool m_send_stop = true;
};
