// The name is taken: a session of this user runs already. The busy path
// reports on it and, for a user's session opened without password (the
// tray's), hands it the password so that it becomes secure.
#include <glib.h>

#include <cstdio>

#include "client/client_error.h"
#include "client/network_timeout.h"
#include "client/printing.h"
#include "client/remote_call.h"
#include "client/session_iface.h"
#include "client/timer.h"
#include "client/tio.h"
#include "connector_handler.h"
#include "foundation/cast.h"
#include "foundation/defer.h"
#include "foundation/i18n.h"
#include "foundation/os.h"
#include "foundation/secret.h"
#include "nrvopen.h"
#include "opening.h"
#include "session/bus_names.h"
#include "session/network_error.h"
#include "session/system_iface.h"

namespace nrvopen {

namespace {

namespace sys = dbus_iface::system;
namespace proxy_iface = dbus_iface::session;
using foundation::tr;

constexpr int reply_timeout_ms = network_timeout::timeout_cast<1000>(60);

// Whether the daemon serves at all: a plain session opened and closed
// under the probes' shared name.
bool check_service_status(std::error_code& ec)
{
    DbusClient helper(dbus::bus::helper);
    setup_system_client(helper);
    if (!helper.connect(DBUS_BUS_SYSTEM, ec) || !open_plain(helper, ec))
        return false;
    close_system_session(helper, false);
    return true;
}

retcode try_to_establish_safe(AppContext& app, DbusClient& proxy, std::error_code& ec)
{
    const std::string login = os::getuser();
    if (!app.user.empty() && app.user != login)
        return retcode::user_mismatch;
    std::string typed;
    if (!app.password.empty())
        typed.swap(app.password);
    else
        typed = tio::getpass(tr("Enter password: "));
    if (!g_utf8_validate(typed.data(), static_cast<gssize>(typed.size()), nullptr))
        foundation::wipe(typed);
    if (typed.empty())
        return retcode::empty_password;

    // Turned on after the prompt, which it would otherwise overwrite.
    Timer spinner(500, spin_update);
    bytes payload = cast::to_vector(typed);
    foundation::wipe(typed);
    const remote::reply answer = remote::call(proxy.protocol(), proxy_iface::service::establish_safe(), payload, ec);
    foundation::wipe(payload);
    spinner.stop();
    switch (remote::classify(answer, ec)) {
    case remote::verdict::refused:
        return retcode::service_error;
    case remote::verdict::exchange_failed:
        return retcode::other;
    case remote::verdict::bare_failure:
    case remote::verdict::other_status:
        // Only a plain success secured the session; the proxy's bare
        // failure (an empty payload, a session no longer established) is
        // none.
        return retcode::other;
    case remote::verdict::done:
        break;
    }
    print_message(tr("Success"));
    return retcode::success;
}

}  // namespace

retcode handle_busy_error(AppContext& app, const ConfigContext& config, std::error_code& ec)
{
    if (!check_service_status(ec))
        return retcode::other;

    DbusClient proxy(misc::get_client_bus_name());
    proxy.protocol().network().set_destination(misc::get_server_bus_name());
    proxy.protocol().network().set_timeout(reply_timeout_ms);
    if (!proxy.connect(DBUS_BUS_SESSION, ec))
        return retcode::other;
    proxy.protocol().network().set_interface(proxy_iface::session::open());
    if (!proxy.protocol().open(false, ec)) {
        if (ec == network_error::not_processed) {
            // Nobody serves this user's proxy: the name is held by
            // something else, or the caller may not talk to it.
            ec.clear();
            return retcode::invalid_credentials;
        }
        return retcode::other;
    }
    auto stop = foundation::make_deferred([&proxy] {
        std::error_code ignored;
        proxy.protocol().network().set_interface(proxy_iface::session::close());
        proxy.protocol().close(false, ignored);
        proxy.disconnect();
    });

    const remote::reply type = remote::call(proxy.protocol(), proxy_iface::info::get_type(), ec);
    const unsigned kind = ec ? 0 : cast::to_integer<unsigned>(type.payload);
    if (kind == session_kind::admin) {
        if (!app.web)
            return retcode::already_open;
        return connector_handler::spawn_nrvface(config, ec) ? retcode::success : retcode::other;
    }
    if (kind != session_kind::user)
        return retcode::other;

    const remote::reply secure = remote::call(proxy.protocol(), proxy_iface::service::get_secure(), ec);
    if (!ec && secure.status.code() == reply_status_code::true_value)
        return retcode::already_open;
    ec.clear();
    return try_to_establish_safe(app, proxy, ec);
}

}  // namespace nrvopen
