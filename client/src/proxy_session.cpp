/*
 * Holds one client connection to the server for the object's lifetime: the constructor fixes the
 * destination and the timeout, open() connects to the session bus and opens a plain session, and
 * the destructor closes that session and disconnects.
 */
#include "client/proxy_session.h"

#include "client/session_iface.h"
#include "session/bus_names.h"
#include "session/network_error.h"

proxy_session::proxy_session(int timeout_ms) : m_client(misc::get_client_bus_name())
{
    m_client.protocol().network().set_destination(misc::get_server_bus_name());
    m_client.protocol().network().set_timeout(timeout_ms);
}

proxy_session::~proxy_session()
{
    // The tool's answer is already decided: nothing here may change it, so
    // errors are dropped.
    std::error_code ignored;
    // A close is sent only when it was asked for and a session was actually established.
    if (m_send_stop && m_client.protocol().is_session_established()) {
        m_client.protocol().network().set_interface(dbus_iface::session::session::close());
        m_client.protocol().close(false, ignored);
    }
    if (m_client.is_connected())
        m_client.disconnect();
}

proxy_session::outcome proxy_session::open(std::error_code& ec)
{
    if (!m_client.connect(DBUS_BUS_SESSION, ec))
        return outcome::failed;
    m_client.protocol().network().set_interface(dbus_iface::session::session::open());
    if (m_client.protocol().open(false, ec))
        return outcome::open;
    // A peer that did not process the open request counts as no proxy, which callers can tell
    // apart from other failures.
    return ec == network_error::not_processed ? outcome::no_proxy : outcome::failed;
}
