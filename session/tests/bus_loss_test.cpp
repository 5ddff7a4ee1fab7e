// A server whose bus goes away under it. This kills the process's private
// bus, so it is a program of its own: no later case could reach a bus.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>

#include "session/bus_names.h"
#include "session/dbus_server.h"
#include "session/system_iface.h"
#include "support/private_bus.h"
#include "support/server_watch.h"

namespace sys = dbus_iface::system;
using namespace nrvtest;

TEST(BusLoss, AServerWhoseBusDiesStopsAndSaysSo)
{
    private_bus& bus = system_bus();
    DbusServer server;
    server.set_name(dbus::bus::server);
    std::error_code ec;
    ASSERT_TRUE(server.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
    server.create_loop();
    auto handler = [](transfer_session&, nrvl::StoreManager&) { return DBUS_HANDLER_RESULT_HANDLED; };
    ASSERT_TRUE(server.register_handler(sys::session::open(), handler, ec)) << ec.message();
    server.setup_connection();

    // The bus dies once the loop runs. Left to the bus library, the whole
    // test process would end here; a loop that never noticed would run
    // until the watchdog stops it.
    g_idle_add(
        [](gpointer p) {
            static_cast<private_bus*>(p)->crash();
            return G_SOURCE_REMOVE;
        },
        &bus);
    EXPECT_TRUE(start_returns_by_itself(server, std::chrono::seconds(30))) << "the server served on without its bus";
    EXPECT_TRUE(server.disconnected());
    EXPECT_FALSE(server.is_connected());
    // The owner's own stop afterwards is harmless.
    server.stop();
    EXPECT_TRUE(server.disconnected());
}
