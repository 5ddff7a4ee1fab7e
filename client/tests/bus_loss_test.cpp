// A client whose bus goes away under it. This kills the process's private
// bus, so it is a program of its own: no later case could reach a bus.
// And a client that connects again once its bus has restarted.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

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

namespace {

// Connects, lets the bus restart at the same address, connects again.
void restart_in(const private_bus::session_form& form)
{
    auto first = std::make_unique<private_bus>(form);
    // The address as a desktop gives it, without the daemon's guid, which
    // would not match the next daemon's.
    const std::string address = "unix:path=" + form.dir + "/session_bus_socket";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    std::error_code ec;
    {
        DbusClient before(misc::get_client_bus_name());
        ASSERT_TRUE(before.connect(DBUS_BUS_SESSION, ec)) << ec.message();
        before.disconnect();
    }
    first->crash();
    first.reset();
    private_bus second(form);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    DbusClient after(misc::get_client_bus_name());
    EXPECT_TRUE(after.connect(DBUS_BUS_SESSION, ec)) << ec.message();
    EXPECT_TRUE(after.is_connected());
    after.disconnect();
}

}  // namespace

// The session bus restarts (its daemon ends and a new one listens at the
// same address) while the program holds no connection to it, as a tray
// that waits for its proxy between two tries of Start: the bus library
// still hands out the shared connection to the old daemon, which it finds
// closed only when it talks over it. A client that connects again reaches
// the new bus.
TEST(ClientBusLoss, AClientConnectingAgainAfterItsBusRestartedReachesTheNewBus)
{
    char dir[] = "/tmp/nrvrestart.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    private_bus::session_form form;
    form.dir = std::string(dir) + "/bus";
    restart_in(form);
    ::rmdir(dir);
}
