// A server whose bus goes away under it. This kills the process's private
// bus, so it is a program of its own: no later case could reach a bus.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <optional>

#include "session/bus_names.h"
#include "session/dbus_server.h"
#include "session/deferred_call.h"
#include "session/system_iface.h"
#include "support/private_bus.h"
#include "support/private_connection.h"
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
    // A call kept for a later answer, as a handler that waits on work of
    // the loop's keeps it; the bus dies once it is kept. Left to the bus
    // library, the whole test process would end here; a loop that never
    // noticed would run until the watchdog stops it.
    std::optional<deferred_call> kept;
    auto handler = [&kept, &bus](transfer_session& session, nrvl::StoreManager&) {
        kept.emplace(session);
        g_idle_add(
            [](gpointer p) {
                static_cast<private_bus*>(p)->crash();
                return G_SOURCE_REMOVE;
            },
            &bus);
        return DBUS_HANDLER_RESULT_HANDLED;
    };
    ASSERT_TRUE(server.register_handler(sys::session::open(), handler, ec)) << ec.message();
    server.setup_connection();
    private_connection peer;
    ASSERT_NE(peer.send_words(dbus::bus::server, sys::session::open().path(), sys::session::open().interface(),
                              sys::session::open().method(), {2, 1}),
              0u);

    EXPECT_TRUE(start_returns_by_itself(server, std::chrono::seconds(30))) << "the server served on without its bus";
    EXPECT_TRUE(server.disconnected());
    EXPECT_FALSE(server.is_connected());
    // The late answer finds the connection it holds, no longer connected:
    // nothing is sent, and nothing the server let go of is touched.
    ASSERT_TRUE(kept.has_value()) << "the call never came";
    EXPECT_FALSE(kept->answer([](transfer_session&) {}));
    // The owner's own stop afterwards is harmless.
    server.stop();
    EXPECT_TRUE(server.disconnected());
}
