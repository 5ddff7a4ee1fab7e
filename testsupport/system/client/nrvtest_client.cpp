// The client of the whole-system tests. The sandbox runs it as a test
// account, so the bus reports that account's uid to the daemon, and talks to
// it through its standard input and output: one step a line, one answer a
// line (testsupport/test_client.h lists the steps; src/client_lines.h the
// lines). It keeps one bus connection and one transfer session for its whole
// run and goes on after a failed step, so a test can check what a session
// can still do after a refusal.
//
//   nrvtest_client [--timeout MS]
//
// MS is the reply time-out of each bus call (60000 by default). The program
// ends at the end of its input, with status 0.
#include <dbus/dbus.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "client/client_error.h"
#include "client/dbus_client.h"
#include "client/remote_call.h"
#include "client/session_iface.h"
#include "client_lines.h"
#include "crypto/crypto_factory.h"
#include "crypto/crypto_service.h"
#include "crypto/init_vector.h"
#include "foundation/cast.h"
#include "session/bus_names.h"
#include "session/system_iface.h"
#include "support/handshake.h"
#include "support/kept_method.h"

namespace {

namespace sys = dbus_iface::system;
using words = std::vector<std::string>;

struct answer {
    bool ok = false;
    unsigned status = 255;
    std::error_code error;
    bytes payload;
};

answer from(bool done, const std::error_code& ec, bytes payload = {})
{
    answer out;
    out.ok = done && !ec;
    out.status = out.ok ? 0 : 255;
    out.error = ec;
    // A step that failed without naming why must not read as success.
    if (!out.ok && !ec)
        out.error = std::make_error_code(std::errc::protocol_error);
    out.payload = std::move(payload);
    return out;
}

std::string line_of(const answer& a)
{
    const bool failed = static_cast<bool>(a.error);
    return nrvtest::lines::join({a.ok ? "1" : "0", std::to_string(a.status), std::to_string(a.error.value()),
                                 failed ? a.error.category().name() : "", failed ? a.error.message() : "",
                                 nrvtest::lines::to_hex(a.payload)});
}

class client_program {
public:
    explicit client_program(int timeout_ms) : m_timeout(timeout_ms)
    {
        if (!m_factory.initialize(util::get_init_vector()))
            throw std::runtime_error("the crypto factory cannot be seeded");
    }

    answer run(const words& step)
    {
        const std::string& verb = step[0];
        const std::size_t args = step.size() - 1;
        std::error_code ec;
        if (verb == "connect" && args == 1)
            return from(connect(step[1], ec), ec);
        if (verb == "proxy" && args <= 1)
            return from(connect_proxy(args == 1 ? misc::get_server_bus_name(step[1]) : misc::get_server_bus_name(), ec),
                        ec);
        if (!connected(ec))
            return from(false, ec);
        auto& p = m_client->protocol();
        if (verb == "open" && args == 0) {
            if (!p.init_crypto(m_factory, ec))
                return from(false, ec);
            if (m_proxy)
                p.network().set_interface(dbus_iface::session::session::open());
            else
                p.network().set_interface(sys::session::open());
            return from(p.open(false, ec), ec);
        }
        if (verb == "get-container" && args == 1) {
            remote::reply reply =
                remote::call(p, sys::user_manage::common::get_container(), cast::to_vector(step[1]), ec);
            m_container = reply.payload;
            return called(std::move(reply), ec);
        }
        if (verb == "auth" && args == 1) {
            p.network().set_interface(sys::session::auth::set_auth_data());
            return from(p.authenticate(cast::to_wstring(step[1]), m_container, ec), ec);
        }
        if (verb == "auth-own" && args == 0) {
            // A key pair of its own under a password of its own: everything
            // a peer without the user's password can bring.
            const std::wstring password = L"not the user's password";
            crypto_service own;
            if (!own.initialize(m_factory, ec))
                return from(false, ec);
            const bytes container = own.export_container(password, ec);
            if (container.empty())
                return from(false, ec);
            p.network().set_interface(sys::session::auth::set_auth_data());
            return from(p.authenticate(password, container, ec), ec);
        }
        if (verb == "switch" && args == 0) {
            p.network().set_interface(sys::session::switch_context());
            return from(p.switch_context(ec), ec);
        }
        if (verb == "private" && args == 0) {
            p.network().set_interface(sys::session::apply_private());
            return from(p.apply_token(ec), ec);
        }
        if (verb == "setup" && args == 0) {
            p.network().set_interface(sys::session::setup());
            return from(p.establish(ec), ec);
        }
        if (verb == "complete" && args == 0) {
            p.network().set_interface(sys::session::setup_complete());
            return from(p.setup_complete(ec), ec);
        }
        if (verb == "handshake" && args == 2) {
            nrvtest::credentials who;
            who.factory = m_factory;
            who.login = step[1];
            return from(nrvtest::secure_handshake(*m_client, who, cast::to_wstring(step[2]), ec), ec);
        }
        if (verb == "call" && args == 4) {
            // Any method, by its three names: the test sends the descriptor's own.
            nrvtest::kept_method method(step[1], step[2], step[3]);
            if (step[4] == "-")
                return called(remote::call(p, std::move(method), ec), ec);
            bytes payload;
            if (!nrvtest::lines::from_hex(step[4], payload))
                return from(false, std::make_error_code(std::errc::invalid_argument));
            return called(remote::call(p, std::move(method), payload, ec), ec);
        }
        if ((verb == "close" || verb == "close-nowait") && args == 0) {
            if (m_proxy)
                p.network().set_interface(dbus_iface::session::session::close());
            else
                p.network().set_interface(sys::session::close());
            return from(p.close(verb == "close", ec), ec);
        }
        if (verb == "uid" && args == 0)
            return uid();
        return from(false, std::make_error_code(std::errc::invalid_argument));
    }

private:
    bool connect(const std::string& name, std::error_code& ec)
    {
        if (m_client) {
            ec = std::make_error_code(std::errc::already_connected);
            return false;
        }
        m_client = std::make_unique<DbusClient>(name);
        if (!m_client->connect(DBUS_BUS_SYSTEM, ec)) {
            m_client.reset();
            return false;
        }
        nrvtest::address_server(*m_client, m_timeout);
        return true;
    }

    // The session proxy of this client's own user, on its session bus,
    // under a client name of the proxy's form: open and close then send
    // Start and Stop.
    bool connect_proxy(const std::string& proxy, std::error_code& ec)
    {
        if (m_client) {
            ec = std::make_error_code(std::errc::already_connected);
            return false;
        }
        m_client = std::make_unique<DbusClient>(misc::get_client_bus_name());
        if (!m_client->connect(DBUS_BUS_SESSION, ec)) {
            m_client.reset();
            return false;
        }
        m_client->protocol().network().set_destination(proxy);
        m_client->protocol().network().set_timeout(m_timeout);
        m_proxy = true;
        return true;
    }

    bool connected(std::error_code& ec) { return m_client != nullptr || connect(dbus::bus::helper, ec); }

    static answer called(remote::reply&& reply, const std::error_code& ec)
    {
        answer out;
        out.ok = !ec;
        out.status = reply.status.value();
        out.error = ec;
        out.payload = std::move(reply.payload);
        return out;
    }

    answer uid()
    {
        DBusConnection* connection = m_client->protocol().network().connection();
        DBusError error;
        dbus_error_init(&error);
        const unsigned long uid = dbus_bus_get_unix_user(connection, dbus_bus_get_unique_name(connection), &error);
        const bool known = !dbus_error_is_set(&error);
        dbus_error_free(&error);
        if (!known)
            return from(false, std::make_error_code(std::errc::no_such_process));
        return from(true, {}, cast::to_vector(std::to_string(uid)));
    }

    int m_timeout;
    crypto_factory m_factory;
    std::unique_ptr<DbusClient> m_client;
    bytes m_container;
    bool m_proxy = false;
};

}  // namespace

int main(int argc, char** argv)
{
    int timeout = 60000;
    if (argc == 3 && std::strcmp(argv[1], "--timeout") == 0) {
        timeout = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--timeout MS]\n", argv[0]);
        return 2;
    }
    try {
        client_program program(timeout);
        for (std::string line; std::getline(std::cin, line);) {
            const words step = nrvtest::lines::split(line);
            std::cout << line_of(program.run(step)) << '\n' << std::flush;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nrvtest_client: %s\n", e.what());
        return 1;
    }
    return 0;
}
