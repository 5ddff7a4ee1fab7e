/*
 * Drives a client through the server's session setup in a fixed order: crypto init, open, fetching
 * the login's container, authentication, context switch, the optional private token, establish and
 * setup completion. Before each step the network's interface is set to that step's method, so each
 * set_interface must stay directly before its call. The first failure returns false with ec set by
 * that step. address_server only points the network at the server name with the given time-out.
 */
#include "handshake.h"

#include "client/dbus_client.h"
#include "crypto/crypto_factory.h"
#include "foundation/cast.h"
#include "session/bus_names.h"
#include "session/reply.h"
#include "session/system_iface.h"

namespace nrvtest {

namespace sys = dbus_iface::system;

void address_server(DbusClient& client, int timeout_ms)
{
    client.protocol().network().set_destination(dbus::bus::server);
    client.protocol().network().set_timeout(timeout_ms);
}

bool secure_handshake(DbusClient& client, const credentials& cred, const std::wstring& password, std::error_code& ec,
                      bool skip_parameter)
{
    // Uses the factory carried in the credentials.
    return secure_handshake(client, cred.factory, cred, password, ec, skip_parameter);
}

bool secure_handshake(DbusClient& client, crypto_factory factory, const credentials& cred, const std::wstring& password,
                      std::error_code& ec, bool skip_parameter)
{
    auto& p = client.protocol();
    if (!p.init_crypto(factory, ec))
        return false;
    p.network().set_interface(sys::session::open());
    if (!p.open(false, ec))
        return false;
    const bytes envelope =
        p.context()->request(sys::user_manage::common::get_container(), cast::to_vector(cred.login), ec);
    // request gives its result as bytes, so failure shows only in ec.
    if (ec)
        return false;
    reply_builder reply(envelope);
    const bytes container = reply.buffer();
    p.network().set_interface(sys::session::auth::set_auth_data());
    if (!p.authenticate(password, container, ec))
        return false;
    p.network().set_interface(sys::session::switch_context());
    if (!p.switch_context(ec))
        return false;
    // skip_parameter leaves out the apply_private step and goes straight to setup.
    if (!skip_parameter) {
        p.network().set_interface(sys::session::apply_private());
        if (!p.apply_token(ec))
            return false;
    }
    p.network().set_interface(sys::session::setup());
    if (!p.establish(ec))
        return false;
    p.network().set_interface(sys::session::setup_complete());
    // Success also needs the protocol to report the session as established.
    return p.setup_complete(ec) && p.is_session_established();
}

}  // namespace nrvtest
