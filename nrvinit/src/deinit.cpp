#include "client/client_error.h"
#include "client/dbus_client.h"
#include "client/printing.h"
#include "client/remote_call.h"
#include "client/session_iface.h"
#include "foundation/i18n.h"
#include "foundation/interrupt.h"
#include "foundation/os.h"
#include "nrvinit.h"
#include "nrvinit/console.h"
#include "session/bus_names.h"
#include "session/network_error.h"

namespace nrvinit {

namespace {

using foundation::tr;

constexpr int reply_timeout_ms = 60000;

}  // namespace

retcode deinit_outcome(const remote::reply& answer, const std::error_code& ec)
{
    switch (remote::classify(answer, ec)) {
    case remote::verdict::refused:
        print_error(tr("Service error"), ec.message());
        return retcode::service_error;
    case remote::verdict::exchange_failed:
        print_error(retcode_to_string(retcode::other), ec.message());
        return retcode::other;
    case remote::verdict::bare_failure:
    case remote::verdict::other_status:
        // A bare failure (the proxy's own session gone, say) is not a
        // success.
        print_error(retcode_to_string(retcode::other));
        return retcode::other;
    case remote::verdict::done:
        break;
    }
    print_message(tr("Deinitialization successful"));
    return retcode::success;
}

retcode daemon_deinit(const AppContext& context)
{
    bool confirmed = false;
    {
        // A signal ends the key's wait: the question gives the terminal its
        // modes back before the signal ends the run.
        const interrupt::guard signals;
        confirmed = confirm_or_not(tr("Deinitialize this system"));
    }
    interrupt::end_if_signalled();
    if (!confirmed)
        return retcode::success;
    if (!os::exists(context.service_file) || !os::exists(context.database_file)) {
        print_error(retcode_to_string(retcode::not_initialized));
        return retcode::not_initialized;
    }

    DbusClient client(misc::get_client_bus_name());
    client.protocol().network().set_destination(misc::get_server_bus_name());
    client.protocol().network().set_timeout(reply_timeout_ms);
    std::error_code ec;
    if (!client.connect(DBUS_BUS_SESSION, ec)) {
        print_error(retcode_to_string(retcode::other), ec.message());
        return retcode::other;
    }
    client.protocol().network().set_interface(dbus_iface::session::session::open());
    if (!client.protocol().open(false, ec)) {
        if (ec == network_error::not_processed) {
            print_error(retcode_to_string(retcode::session_not_open));
            return retcode::session_not_open;
        }
        print_error(retcode_to_string(retcode::other), ec.message());
        return retcode::other;
    }
    // The session is left to the proxy: the daemon stops once it has
    // deleted the files.
    const remote::reply answer = remote::call(client.protocol(), dbus_iface::session::applied::deinit(), ec);
    return deinit_outcome(answer, ec);
}

}  // namespace nrvinit
