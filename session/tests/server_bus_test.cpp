// The server binding on its own, on a private system bus that loads the
// shipped policy: what a DbusServer answers to raw calls, the order of its
// start-up, and what it leaves behind. The secure session end to end, with
// the client half, is tested in client/tests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "session/bus_names.h"
#include "session/dbus_server.h"
#include "session/network_error.h"
#include "session/server_error.h"
#include "session/system_iface.h"
#include "session/transfer_words.h"
#include "support/bus_monitor.h"
#include "support/private_bus.h"
#include "support/private_connection.h"
#include "support/test_server.h"

namespace sys = dbus_iface::system;
using namespace nrvtest;
using header_word = transfer_protocol_header;
using phase_word = transfer_protocol_phase;

namespace {

constexpr const char* server_name = dbus::bus::server;

class ServerBus : public ::testing::Test {
protected:
    void SetUp() override { system_bus(); }
};

// Whether start() came back by itself, before a timer stopped the server
// after `limit`: a start that should return at once cannot hang the test,
// and one that should run does until the timer stops it.
bool start_returns_by_itself(DbusServer& server, std::chrono::milliseconds limit)
{
    struct watch {
        DbusServer* server;
        bool fired = false;
    } w{&server};
    const guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer p) {
            auto* w = static_cast<watch*>(p);
            w->fired = true;
            w->server->stop();
            return G_SOURCE_REMOVE;
        },
        &w);
    server.start();
    if (!w.fired)
        g_source_remove(timer);
    return !w.fired;
}

}  // namespace

TEST_F(ServerBus, EachCallGetsExactlyOneAnswerAndNoReplyCallsNone)
{
    test_server server;
    bus_monitor monitor(system_bus().address());
    private_connection peer;
    const std::string s = server.unique_name();
    auto sentinel = [&] {
        const std::uint32_t serial =
            peer.send_words(server_name, "/ru/corvane/test", "ru.corvane.test", "Counts", {0, 0});
        monitor.collect_until_reply(s, serial);
    };

    const std::uint32_t refused = peer.send_words(server_name, "/ru/corvane/test", "ru.corvane.test", "Refuse",
                                                  {word(header_word::unsafe_data), word(phase_word::request)});
    const std::uint32_t silent = peer.send_words(server_name, "/ru/corvane/test", "ru.corvane.test", "Silent",
                                                 {word(header_word::unsafe_data), word(phase_word::request)});
    const std::uint32_t twice = peer.send_words(server_name, "/ru/corvane/test", "ru.corvane.test", "Twice",
                                                {word(header_word::unsafe_data), word(phase_word::request)});
    const std::uint32_t opened =
        peer.send_words(server_name, "/ru/corvane/system/session", "ru.corvane.system.session", "Open",
                        {word(header_word::open_plain), word(phase_word::confirm_required)});
    // A close that asks for confirmation in its words but was sent without
    // expecting a reply, and one to a member nobody serves.
    const std::uint32_t closed =
        peer.send_words(server_name, "/ru/corvane/system/session", "ru.corvane.system.session", "Close",
                        {word(header_word::close_plain), word(phase_word::confirm_required)}, true);
    const std::uint32_t unknown = peer.send_words(server_name, "/ru/corvane/test", "ru.corvane.test", "Nope",
                                                  {word(header_word::unsafe_data), word(phase_word::request)}, true);
    sentinel();
    sentinel();

    auto one_of = [&](std::uint32_t serial, int type) {
        const auto replies = monitor.replies_to(s, serial);
        EXPECT_EQ(replies.size(), 1u) << "call " << serial;
        if (!replies.empty()) {
            EXPECT_EQ(replies.front().type, type) << "call " << serial;
        }
    };
    one_of(refused, DBUS_MESSAGE_TYPE_METHOD_RETURN);
    one_of(silent, DBUS_MESSAGE_TYPE_ERROR);
    one_of(twice, DBUS_MESSAGE_TYPE_METHOD_RETURN);
    one_of(opened, DBUS_MESSAGE_TYPE_METHOD_RETURN);
    EXPECT_TRUE(monitor.replies_to(s, closed).empty());
    EXPECT_TRUE(monitor.replies_to(s, unknown).empty());
}

TEST_F(ServerBus, RegisteringAHandlerTwiceIsRefused)
{
    DbusServer server;
    server.set_name(misc::get_server_bus_name());
    std::error_code ec;
    ASSERT_TRUE(server.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
    auto handler = [](transfer_session&, nrvl::StoreManager&) { return DBUS_HANDLER_RESULT_HANDLED; };
    EXPECT_TRUE(server.register_handler(sys::session::open(), handler, ec));
    EXPECT_TRUE(server.register_handler(sys::session::close(), handler, ec)) << "same path, new member";
    EXPECT_FALSE(server.register_handler(sys::session::open(), handler, ec));
    EXPECT_EQ(ec, make_error_code(server_error::interface_in_use));
}

TEST_F(ServerBus, AServerThatIsGoneLeavesNoPathsBehind)
{
    auto handler = [](transfer_session&, nrvl::StoreManager&) { return DBUS_HANDLER_RESULT_HANDLED; };
    std::error_code ec;
    {
        DbusServer first;
        first.set_name(misc::get_server_bus_name());
        ASSERT_TRUE(first.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
        ASSERT_TRUE(first.register_handler(sys::session::open(), handler, ec)) << ec.message();
    }
    // The process's shared connection lives on. A call to the old path must
    // not reach the destroyed server: the library answers it itself.
    DBusConnection* shared = dbus_bus_get(DBUS_BUS_SYSTEM, nullptr);
    ASSERT_NE(shared, nullptr);
    const std::string self = dbus_bus_get_unique_name(shared);
    private_connection peer;
    const std::uint32_t serial =
        peer.send_words(self, "/ru/corvane/system/session", "ru.corvane.system.session", "Open",
                        {word(header_word::open_plain), word(phase_word::confirm_required)});
    ASSERT_NE(serial, 0u);
    for (int i = 0; i < 20; ++i)
        dbus_connection_read_write_dispatch(shared, 50);
    DBusMessage* reply = nullptr;
    for (int i = 0; i < 100 && reply == nullptr; ++i) {
        dbus_connection_read_write(peer.get(), 50);
        while (DBusMessage* m = dbus_connection_pop_message(peer.get())) {
            if (reply == nullptr && dbus_message_get_reply_serial(m) == serial)
                reply = m;
            else
                dbus_message_unref(m);
        }
    }
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(dbus_message_get_type(reply), DBUS_MESSAGE_TYPE_ERROR);
    EXPECT_EQ(dbus_message_get_reply_serial(reply), serial);
    dbus_message_unref(reply);
    dbus_connection_unref(shared);

    // And a new server of the same process can serve the path again.
    DbusServer second;
    second.set_name(misc::get_server_bus_name());
    ASSERT_TRUE(second.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
    EXPECT_TRUE(second.register_handler(sys::session::open(), handler, ec)) << ec.message();
}

TEST_F(ServerBus, StartUpCallsOutOfOrderFailOrDoNothing)
{
    using namespace std::chrono_literals;
    auto handler = [](transfer_session&, nrvl::StoreManager&) { return DBUS_HANDLER_RESULT_HANDLED; };
    DbusServer server;
    std::error_code ec;

    // Nothing connected yet.
    server.setup_connection();
    EXPECT_TRUE(start_returns_by_itself(server, 5s)) << "start without a loop";
    server.stop();
    EXPECT_FALSE(server.register_handler(sys::session::open(), handler, ec));
    EXPECT_EQ(ec, make_error_code(server_error::not_connected));
    ec.clear();
    EXPECT_FALSE(server.emit_signal(dbus_iface::signal::shutdown(), ec));
    EXPECT_EQ(ec, make_error_code(network_error::disconnected));

    server.set_name(misc::get_server_bus_name());
    ASSERT_TRUE(server.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
    ec.clear();
    EXPECT_FALSE(server.connect(DBUS_BUS_SYSTEM, ec)) << "connected twice";
    EXPECT_EQ(ec, make_error_code(server_error::bus_in_use));
    EXPECT_TRUE(server.is_connected()) << "the first connection was lost";
    server.create_loop();
    server.create_loop();
    EXPECT_TRUE(start_returns_by_itself(server, 5s)) << "start before setup_connection";
    ASSERT_TRUE(server.register_handler(sys::session::open(), handler, ec)) << ec.message();
    server.setup_connection();
    server.setup_connection();
    EXPECT_FALSE(start_returns_by_itself(server, 200ms)) << "a server set up in order did not run until stopped";

    // Stopped for good.
    EXPECT_FALSE(server.is_connected());
    EXPECT_FALSE(server.connect(DBUS_BUS_SYSTEM, ec));
    EXPECT_EQ(ec, make_error_code(server_error::invalid_connection));
    ec.clear();
    EXPECT_FALSE(server.register_handler(sys::session::close(), handler, ec));
    EXPECT_EQ(ec, make_error_code(server_error::not_connected));
    server.create_loop();
    server.setup_connection();
    EXPECT_TRUE(start_returns_by_itself(server, 5s)) << "start after stop";
    server.stop();
    server.disconnect();
}

TEST_F(ServerBus, AHandlerThatRunsTheStartUpAgainDoesNotStallTheServer)
{
    test_server server;
    private_connection peer;
    // A nested run of the loop would never return to the handler: the call
    // would end only by its time-out, as an error.
    EXPECT_TRUE(peer.call_words(server_name, "/ru/corvane/test", "ru.corvane.test", "StartAgain", {0, 0}));
    EXPECT_TRUE(peer.call_words(server_name, "/ru/corvane/test", "ru.corvane.test", "Counts", {0, 0}))
        << "the server stopped serving";
}
