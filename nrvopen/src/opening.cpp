// Opening a session: the workstation check, the system bus name that is the
// session's single-instance lock, the handshake with the daemon, and the
// hand-over to the proxy in the detached process.
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "client/client_error.h"
#include "client/network_timeout.h"
#include "client/printing.h"
#include "client/remote_call.h"
#include "client/timer.h"
#include "client/tio.h"
#include "connector_handler.h"
#include "crypto/init_vector.h"
#include "crypto/random_vector.h"
#include "daemon/service_paths.h"
#include "database/entry_info.h"
#include "foundation/cast.h"
#include "foundation/defer.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/os.h"
#include "foundation/secret.h"
#include "nrvopen.h"
#include "opening.h"
#include "proxy.h"
#include "session/bus_names.h"
#include "session/system_iface.h"

namespace nrvopen {

namespace {

namespace sys = dbus_iface::system;
using foundation::tr;

// The limit for each reply of the daemon, applied to the system client by setup_system_client.
constexpr int reply_timeout_ms = network_timeout::timeout_cast<1000>(60);

// A seeding step failed: 8 when it left an error, 9 when it did not.
retcode seeding_failure(const std::error_code& ec)
{
    return ec ? retcode::random_failure : retcode::crypto_failure;
}

// Seeds in two rounds: the vector from util::get_init_vector first makes the factory able to draw
// a random vector, which then initializes it a second time. An empty draw fails, and
// seeding_failure decides from ec whether that is 8 or 9.
bool seed_factory(crypto_factory& factory, std::error_code& ec)
{
    if (!factory.initialize(util::get_init_vector()))
        return false;
    std::vector<unsigned char> seed = misc::get_random_vector(factory, ec);
    if (seed.empty())
        return false;
    return factory.initialize(std::move(seed));
}

// The daemon's payload for a request of the open session; nothing with the
// error recorded when its envelope carried one.
bytes ask(DbusClient& client, dbus_iface::iface&& method, const std::string& login, std::error_code& ec)
{
    remote::reply answer = remote::call(client.protocol(), std::move(method), cast::to_vector(login), ec);
    return ec ? bytes{} : std::move(answer.payload);
}

// Gives 0 when the profile request failed, came back empty or did not deserialize;
// try_to_establish_session turns 0 into 255. Otherwise session_type_of maps the entry type, so
// 4096 gives an administrator's proxy and 8192 a user's.
unsigned get_proxy_type(DbusClient& client, const std::string& login, std::error_code& ec)
{
    const bytes payload = ask(client, sys::status::get_profile(), login, ec);
    if (payload.empty())
        return 0;
    entry_profile profile;
    try {
        profile.desiarialize(payload);
    } catch (const std::exception&) {
        return 0;
    }
    return session_type_of(static_cast<unsigned>(profile.type));
}

}  // namespace

// Runs the handshake in a fixed order: container, authentication, context switch, token, setup,
// completion. It stops at the first step that fails, leaving that step's error in ec. An empty
// container with no error also returns false with ec clear, which handshake_failure reports as
// 255.
bool establish_secured_steps(DbusClient& client, const std::string& login, const std::wstring& password,
                             std::error_code& ec)
{
    auto& protocol = client.protocol();
    bytes container = ask(client, sys::user_manage::common::get_container(), login, ec);
    if (container.empty())
        return false;
    // Each step first points the network at its own method, so every request is sent to the
    // interface set just before it.
    protocol.network().set_interface(sys::session::auth::set_auth_data());
    const bool authenticated = protocol.authenticate(password, container, ec);
    // Wiped before the result is checked, so the container is cleared on both paths.
    foundation::wipe(container);
    if (!authenticated)
        return false;
    protocol.network().set_interface(sys::session::switch_context());
    if (!protocol.switch_context(ec))
        return false;
    protocol.network().set_interface(sys::session::apply_private());
    if (!protocol.apply_token(ec))
        return false;
    protocol.network().set_interface(sys::session::setup());
    if (!protocol.establish(ec))
        return false;
    protocol.network().set_interface(sys::session::setup_complete());
    return protocol.setup_complete(ec) && protocol.is_session_established();
}

bool open_plain(DbusClient& client, std::error_code& ec)
{
    client.protocol().network().set_interface(sys::session::open());
    return client.protocol().open(false, ec);
}

// Closes the daemon's session only when one was established, and disconnects whether or not it
// was. A failed close is logged only when the caller asks.
void close_system_session(DbusClient& client, bool log)
{
    if (client.protocol().is_session_established()) {
        std::error_code ec;
        client.protocol().network().set_interface(sys::session::close());
        if (!client.protocol().close(false, ec) && log)
            nrvl::Logger::warning("Unable to close the system session: %s", ec.message());
    }
    if (client.is_connected())
        client.disconnect();
}

void setup_system_client(DbusClient& client)
{
    client.protocol().network().set_destination(dbus::bus::server);
    client.protocol().network().set_timeout(reply_timeout_ms);
}

// The spinner runs only for a caller at a terminal (not spawned), ticking every 500 ms.
retcode try_to_establish_session(SessionContext& session, bool spawned, std::error_code& ec)
{
    Timer spinner;
    if (!spawned)
        spinner.start(500, spin_update);
    // Joined before anything forks.
    auto stop_spinner = foundation::make_deferred([&spinner] { spinner.stop(); });

    if (!seed_factory(session.factory, ec))
        return seeding_failure(ec);
    DbusClient& client = *session.client;
    if (!client.protocol().init_crypto(session.factory, ec))
        return retcode::crypto_failure;
    const std::string& login = session.credential.login;

    // A spawned opener has no password: it opens a plain session and only asks the daemon to
    // identify the login. Any transport error gives 255, and an answer other than true gives 5.
    if (spawned) {
        if (!open_plain(client, ec))
            return retcode::other;
        session.daemon_name = client.protocol().network().get_sender_id();
        const remote::reply answer =
            remote::call(client.protocol(), sys::auth::identify_user(), cast::to_vector(login), ec);
        if (ec)
            return retcode::other;
        if (answer.status.code() != reply_status_code::true_value)
            return retcode::invalid_credentials;
        session.credential.type = session_kind::user;
        return retcode::success;
    }

    // take_password has already rejected text that is not UTF-8, so this conversion gets valid
    // input.
    const wide_secret password(session.credential.password.utf8());
    if (!open_plain(client, ec))
        return handshake_failure(ec);
    session.daemon_name = client.protocol().network().get_sender_id();
    if (!establish_secured_steps(client, login, password.get(), ec))
        return handshake_failure(ec);
    session.credential.type = get_proxy_type(client, login, ec);
    return session.credential.type != 0 ? retcode::success : retcode::other;
}

namespace {

// -p as given, or typed without echo; empty for text that is not UTF-8.
void take_password(AppContext& app, std::string& out)
{
    // Swapping empties app.password, since out starts empty, so the -p value is left in only one
    // place.
    if (!app.password.empty())
        out.swap(app.password);
    else
        out = tio::getpass(tr("Enter password: "));
    // Invalid text becomes empty, which open_session reports as 3, the same as no password.
    if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr))
        foundation::wipe(out);
}

retcode open_session(AppContext& app, const ConfigContext& config, std::shared_ptr<DbusClient> client,
                     std::error_code& ec)
{
    SessionContext session;
    session.client = std::move(client);
    // Whatever happens from here, an established system session is closed
    // before the process ends: the daemon unmounts the user's disk on it.
    bool proxy_ran = false;
    // Declared after session, so it runs before session is destroyed while the client is still
    // held. Only the process that reached the proxy logs a failed close.
    auto close = foundation::make_deferred([&] { close_system_session(*session.client, proxy_ran); });

    const std::string login = os::getuser();
    // With -u, the name must match the user running the program, or the run ends with 4.
    if (!app.user.empty() && app.user != login)
        return retcode::user_mismatch;
    session.credential.login = login;

    if (!app.spawned) {
        std::string typed;
        take_password(app, typed);
        if (typed.empty())
            return retcode::empty_password;
        session.credential.password.assign(typed);
    }

    const retcode established = try_to_establish_session(session, app.spawned, ec);
    if (established != retcode::success)
        return established;

    // Only an administrator's session started with -w gets a connector. Its record starts as
    // started (1), so the proxy leaves it alone at stop until it announces itself. A face_port
    // that is not a number gives atoi's 0.
    if (session.credential.type == session_kind::admin && app.web) {
        if (!connector_handler::spawn_nrvface(config, ec))
            return retcode::other;
        session.connector.state = 1;
        session.connector.ip = config.face_ip;
        session.connector.port = std::atoi(config.face_port.c_str());
    }
    // Read before detach: its two forks leave the proxy with a different parent.
    session.process.parent_pid = static_cast<std::int32_t>(::getppid());

    // ready is -1 when a fork failed. Setting detached keeps main from printing an exit report
    // from this process, since the starting process has already reported.
    const int ready = detach(app.spawned);
    proxy_ran = true;
    app.detached = true;
    const int result = session.credential.type == session_kind::admin ? aproxy(session, ready) : uproxy(session, ready);
    return result == 0 ? retcode::success : retcode::other;
}

}  // namespace

retcode open(AppContext& app, const ConfigContext& config, std::error_code& ec)
{
    // Both service files must exist. A missing one (ENOENT) gives 10, and any other failure to
    // check gives 255.
    for (const std::string& path : {name::service::make_database_path(config.service_path),
                                    name::service::make_service_path(config.service_path)}) {
        std::error_code missing;
        if (!os::exists(path, missing))
            return missing.value() == ENOENT ? retcode::not_initialized : retcode::other;
    }

    auto client = std::make_shared<DbusClient>(misc::get_server_bus_name());
    setup_system_client(*client);
    if (!client->connect(DBUS_BUS_SYSTEM, ec)) {
        // The client holds no session yet, so it is simply released before the busy path talks to
        // the session that is already running.
        if (ec == client_error::bus_in_use) {
            // Any refusal of the name lands here, the bus policy's too.
            ec.clear();
            client.reset();
            return handle_busy_error(app, config, ec);
        }
        return retcode::other;
    }
    return open_session(app, config, std::move(client), ec);
}

}  // namespace nrvopen
