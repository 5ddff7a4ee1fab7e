#include <cstdio>

#include "client/dbus_client.h"
#include "client/printing.h"
#include "client/session_iface.h"
#include "daemon/locale.h"
#include "nrvstatus.h"
#include "session/bus_names.h"
#include "session/network_error.h"

namespace {

using namespace nrvstatus;

constexpr int reply_timeout_ms = 60000;

// The proxy session ends with Stop, not awaited, on every way out once the
// session stands; then the connection goes.
void close_session(DbusClient& client)
{
    if (client.protocol().is_session_established()) {
        std::error_code ignored;
        client.protocol().network().set_interface(dbus_iface::session::session::close());
        client.protocol().close(false, ignored);
    }
    if (client.is_connected())
        client.disconnect();
}

int run(int argc, char* argv[])
{
    setup_locale();
    AppContext context;
    const int parsed = parse_args(argc, argv, context);
    if (parsed >= 0)
        return parsed;

    DbusClient client(misc::get_client_bus_name());
    client.protocol().network().set_destination(misc::get_server_bus_name());
    client.protocol().network().set_timeout(reply_timeout_ms);
    std::error_code ec;
    if (!client.connect(DBUS_BUS_SESSION, ec)) {
        print_error(retcode_to_string(retcode::other), ec.message());
        return static_cast<int>(retcode::other);
    }
    struct closing {
        DbusClient& client;
        ~closing() { close_session(client); }
    } at_exit{client};

    client.protocol().network().set_interface(dbus_iface::session::session::open());
    if (!client.protocol().open(false, ec)) {
        if (ec == network_error::not_processed) {
            print_error(retcode_to_string(retcode::session_not_open));
            return static_cast<int>(retcode::session_not_open);
        }
        print_error(retcode_to_string(retcode::other), ec.message());
        return static_cast<int>(retcode::other);
    }
    const retcode code = context.check_web ? get_connector_info(client.protocol()) : show_status(client.protocol());
    std::fflush(stdout);
    return static_cast<int>(code);
}

}  // namespace

int main(int argc, char* argv[])
{
    try {
        return run(argc, argv);
    } catch (...) {
        std::fflush(stdout);
        print_error(retcode_to_string(retcode::other));
        return static_cast<int>(retcode::other);
    }
}
