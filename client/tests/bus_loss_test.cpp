// A client whose bus goes away under it. This kills the process's private
// bus, so it is a program of its own: no later case could reach a bus.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>

#include "client/dbus_client.h"
#include "client/remote_call.h"
#include "session/bus_names.h"
#include "session/system_iface.h"
#include "support/private_bus.h"

namespace sys = dbus_iface::system;
using namespace nrvtest;

TEST(ClientBusLoss, AClientWhoseBusDiesLivesOnAndSaysSo)
{
    private_bus& bus = system_bus();
    DbusClient client(dbus::bus::helper);
    std::error_code ec;
    ASSERT_TRUE(client.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
    client.protocol().network().set_destination(dbus::bus::server);
    // A subscription attaches the connection to the main loop, as the
    // session proxy's does.
    ASSERT_TRUE(client.signal_subscribe(
        sys::session::close(), [](transfer_client&) { return DBUS_HANDLER_RESULT_HANDLED; }, ec))
        << ec.message();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int told = 0;
    client.on_disconnect([&told, loop] {
        ++told;
        g_main_loop_quit(loop);
    });

    // Left to the bus library, the whole test process would end here.
    g_idle_add(
        [](gpointer p) {
            static_cast<private_bus*>(p)->crash();
            return G_SOURCE_REMOVE;
        },
        &bus);
    const guint watchdog = g_timeout_add_seconds(
        30,
        [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    EXPECT_EQ(told, 1) << "the loss was not reported";
    EXPECT_TRUE(client.disconnected());
    EXPECT_FALSE(client.is_connected());
    if (told == 1)
        g_source_remove(watchdog);
    g_main_loop_unref(loop);

    // Later calls fail instead of ending the process.
    client.protocol().network().set_interface(sys::session::open());
    EXPECT_FALSE(client.protocol().open(false, ec));
    EXPECT_TRUE(client.disconnect());
}
