// Signal delivery through the client binding on a private system bus.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <string>

#include "client/client_error.h"
#include "client/dbus_client.h"
#include "client/session_iface.h"
#include "session/bus_names.h"
#include "support/private_bus.h"
#include "support/private_connection.h"
#include "support/test_server.h"

using namespace nrvtest;
namespace sig = dbus_iface::signal;

namespace {

class SignalBus : public ::testing::Test {
protected:
    void SetUp() override { system_bus(); }

    // After any test server is up: a forked server must not inherit this
    // process's shared connection.
    void connect()
    {
        std::error_code ec;
        ASSERT_TRUE(m_client.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
    }

    // Runs the main loop until `count` reaches `want` or the time is up. A
    // wait for something that must not come is short; one for something
    // that must come ends as soon as it does, so it can afford to be long.
    void pump_until(const int& count, int want, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (count < want && std::chrono::steady_clock::now() < end)
            g_main_context_iteration(nullptr, FALSE);
        // Let anything still queued arrive too.
        for (int i = 0; i < 20; ++i)
            g_main_context_iteration(nullptr, FALSE);
    }

    DbusClient m_client{misc::get_server_bus_name()};
};

}  // namespace

TEST_F(SignalBus, ARestrictedSubscriptionIgnoresOtherSenders)
{
    test_server daemon;
    connect();
    private_connection impostor;

    int shutdowns = 0;
    std::error_code ec;
    ASSERT_TRUE(m_client.signal_subscribe(
        sig::shutdown(),
        [&](transfer_client&) {
            ++shutdowns;
            return DBUS_HANDLER_RESULT_HANDLED;
        },
        dbus::bus::server, ec))
        << ec.message();

    impostor.emit("/ru/corvane/signal", "ru.corvane.signal.action", "Shutdown");
    pump_until(shutdowns, 1, std::chrono::seconds(1));
    EXPECT_EQ(shutdowns, 0) << "a Shutdown from a connection that is not the daemon was delivered";

    ASSERT_TRUE(impostor.call_words(dbus::bus::server, "/ru/corvane/test", "ru.corvane.test", "EmitShutdown", {}));
    pump_until(shutdowns, 1);
    EXPECT_EQ(shutdowns, 1);
}

TEST_F(SignalBus, TheSenderIsFollowedWhenTheNameChangesHands)
{
    connect();
    int shutdowns = 0;
    std::error_code ec;
    ASSERT_TRUE(m_client.signal_subscribe(
        sig::shutdown(),
        [&](transfer_client&) {
            ++shutdowns;
            return DBUS_HANDLER_RESULT_HANDLED;
        },
        dbus::bus::server, ec));
    // The daemon starts after the subscription.
    private_connection daemon;
    ASSERT_EQ(daemon.request_name(dbus::bus::server, 0), DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    pump_until(shutdowns, 1, std::chrono::seconds(1));
    daemon.emit("/ru/corvane/signal", "ru.corvane.signal.action", "Shutdown");
    pump_until(shutdowns, 1);
    EXPECT_EQ(shutdowns, 1);
}

TEST_F(SignalBus, OnlySignalsOfTheSubscribedTripleReachTheHandler)
{
    connect();
    private_connection peer;
    int terminated = 0;
    int updated = 0;
    std::error_code ec;
    ASSERT_TRUE(m_client.signal_subscribe(
        sig::terminate_session(),
        [&](transfer_client&) {
            ++terminated;
            return DBUS_HANDLER_RESULT_HANDLED;
        },
        ec));
    // A second subscription of the same triple is refused and the first kept.
    EXPECT_FALSE(m_client.signal_subscribe(
        sig::terminate_session(), [&](transfer_client&) { return DBUS_HANDLER_RESULT_HANDLED; }, ec));
    EXPECT_EQ(ec, make_error_code(client_error::invalid_connection));
    ASSERT_TRUE(m_client.signal_subscribe(
        sig::update(),
        [&](transfer_client&) {
            ++updated;
            return DBUS_HANDLER_RESULT_HANDLED;
        },
        ec));

    // A method call with the subscribed names is no signal.
    peer.send_words(misc::get_server_bus_name(), "/ru/corvane/signal", "ru.corvane.signal.action", "TerminateSession",
                    {}, true);
    peer.emit("/ru/corvane/signal", "ru.corvane.signal.action", "Shutdown");
    pump_until(terminated, 1, std::chrono::seconds(1));
    EXPECT_EQ(terminated, 0);

    peer.emit("/ru/corvane/signal", "ru.corvane.signal.action", "TerminateSession");
    peer.emit("/ru/corvane/signal", "ru.corvane.signal.notify", "UpdateDiskStatus");
    pump_until(updated, 1);
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(updated, 1);
}

TEST_F(SignalBus, ASenderThatIsNoBusNameIsRefused)
{
    connect();
    auto handler = [](transfer_client&) { return DBUS_HANDLER_RESULT_HANDLED; };
    // Such a sender would rewrite the match rule, or make the bus library
    // abort when it is sent along.
    for (const char* sender : {"ru.corvane.server',interface='x", "ru corvane", "ru.\xff.x"}) {
        std::error_code ec;
        EXPECT_FALSE(m_client.signal_subscribe(sig::shutdown(), handler, sender, ec)) << sender;
        EXPECT_EQ(ec, make_error_code(client_error::invalid_bus_name)) << sender;
    }
    EXPECT_EQ(m_client.get_context("/ru/corvane/signal", "ru.corvane.signal.action", "Shutdown"), nullptr);
    std::error_code ec;
    EXPECT_TRUE(m_client.signal_subscribe(sig::shutdown(), handler, dbus::bus::server, ec)) << ec.message();
}

// The proxy's watch of the daemon that holds its session: nothing while
// that connection owns the name, one call when it leaves (however many
// changes follow), one call at once when another already owns it.
TEST_F(SignalBus, AWatchedOwnerIsLostOnce)
{
    connect();
    private_connection daemon;
    ASSERT_EQ(daemon.request_name(dbus::bus::server, 0), DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    const std::string held_by = daemon.unique_name();
    int lost = 0;
    std::error_code ec;
    ASSERT_TRUE(m_client.watch_owner(
        dbus::bus::server, held_by, [&] { ++lost; }, ec))
        << ec.message();
    // Other names coming and going are not the daemon's.
    private_connection other;
    ASSERT_EQ(other.request_name(dbus::bus::helper, 0), DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    other.close();
    pump_until(lost, 1, std::chrono::seconds(1));
    EXPECT_EQ(lost, 0);

    daemon.close();
    pump_until(lost, 1);
    EXPECT_EQ(lost, 1);
    // A successor takes the name: the watch has fired already.
    private_connection successor;
    ASSERT_EQ(successor.request_name(dbus::bus::server, 0), DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    pump_until(lost, 2, std::chrono::seconds(1));
    EXPECT_EQ(lost, 1);

    // Watched after the old owner left: the loss is reported before the
    // call returns.
    int late = 0;
    EXPECT_TRUE(m_client.watch_owner(
        dbus::bus::server, held_by, [&] { ++late; }, ec));
    EXPECT_EQ(late, 1);
    pump_until(late, 2, std::chrono::seconds(1));
    EXPECT_EQ(late, 1);
}

TEST_F(SignalBus, AWatchOfNamesThatAreNoBusNamesIsRefused)
{
    connect();
    int lost = 0;
    struct row {
        const char* name;
        const char* owner;
    };
    // The owner must be a unique name; both go into a match rule.
    for (const row& r :
         {row{"ru.corvane.server',arg0='x", ":1.1"}, row{"ru corvane", ":1.1"},
          row{dbus::bus::server, dbus::bus::server}, row{dbus::bus::server, ":1.1'"}, row{dbus::bus::server, ""}}) {
        std::error_code ec;
        EXPECT_FALSE(m_client.watch_owner(
            r.name, r.owner, [&] { ++lost; }, ec))
            << r.name << " " << r.owner;
        EXPECT_EQ(ec, make_error_code(client_error::invalid_bus_name)) << r.name << " " << r.owner;
    }
    EXPECT_EQ(lost, 0);
}
