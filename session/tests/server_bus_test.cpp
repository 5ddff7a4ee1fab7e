// The server binding on its own, on a private system bus that loads the
// shipped policy: what a DbusServer answers to raw calls, the order of its
// start-up, and what it leaves behind. The secure session end to end, with
// the client half, is tested in client/tests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/cast.h"
#include "session/bus_names.h"
#include "session/dbus_server.h"
#include "session/network_error.h"
#include "session/network_protocol.h"
#include "session/server_error.h"
#include "session/system_iface.h"
#include "session/transfer_words.h"
#include "support/bus_monitor.h"
#include "support/kept_method.h"
#include "support/private_bus.h"
#include "support/private_connection.h"
#include "support/server_watch.h"
#include "support/test_server.h"

namespace sys = dbus_iface::system;
using namespace nrvtest;
using header_word = transfer_protocol_header;
using phase_word = transfer_protocol_phase;

namespace {

// The well-known name every test in this file addresses, both through test_server and through raw
// connections.
constexpr const char* server_name = dbus::bus::server;

class ServerBus : public ::testing::Test {
protected:
    // Obtains the shared private bus, which loads the shipped policy, before any server or
    // connection of the test exists.
    void SetUp() override { system_bus(); }
};

// What a server answered in words: header, phase, status and the bytes.
using answer = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bytes>;

// A peer on a connection of its own that speaks the plain words itself, as
// any local account can.
class plain_peer {
public:
    plain_peer()
    {
        // No interface is set here. Each call sets its own method before sending.
        m_net.set_connection(m_connection.get());
        m_net.set_destination(server_name);
    }

    // The server's answer, or none when the server left the call unanswered
    // (the bus library's error).
    std::optional<answer> call(dbus_iface::iface&& method, std::uint32_t header, std::uint32_t phase,
                               const std::optional<bytes>& data = std::nullopt)
    {
        m_net.set_interface(std::move(method));
        std::error_code ec;
        const bool answered = data ? m_net.request(header, phase, *data, ec) : m_net.request(header, phase, ec);
        // When the call goes unanswered, the only failure accepted is not_processed. Any other
        // error code fails the test but still yields no answer.
        if (!answered) {
            EXPECT_EQ(ec, make_error_code(network_error::not_processed)) << ec.message();
            return std::nullopt;
        }
        return m_net.receive_total(ec);
    }

    private_connection& connection() { return m_connection; }

private:
    private_connection m_connection;
    network_protocol m_net;
};

// One step of a table: the method, the words sent, and the answer expected,
// or none.
struct step {
    const char* what;
    kept_method method;
    std::uint32_t header, phase;
    std::optional<bytes> data;
    std::optional<answer> expected;
};

// Runs the steps in order on one peer, so later steps see the session state left by earlier ones.
// Each step gets a fresh copy of its kept_method, because call consumes an rvalue. A step passes
// when the presence of an answer matches what was expected and, if both are present, the whole
// tuple is equal. context prefixes every failure message to tell table runs apart.
void run_steps(plain_peer& peer, const std::vector<step>& steps, const char* context = "")
{
    for (const auto& st : steps) {
        const std::optional<answer> got = peer.call(kept_method(st.method), st.header, st.phase, st.data);
        EXPECT_EQ(got.has_value(), st.expected.has_value()) << context << st.what;
        if (got && st.expected) {
            EXPECT_EQ(*got, *st.expected) << context << st.what;
        }
    }
}

// Builds an expected answer. The text becomes the payload bytes and is empty by default, so
// words(4, 64, 1) expects no data.
answer words(std::uint32_t header, std::uint32_t phase, std::uint32_t status, const std::string& data = {})
{
    return {header, phase, status, cast::to_vector(data)};
}

}  // namespace

TEST_F(ServerBus, EachCallGetsExactlyOneAnswerAndNoReplyCallsNone)
{
    test_server server;
    bus_monitor monitor(system_bus().address());
    private_connection peer;
    const std::string s = server.unique_name();
    // Counts is sent as a sentinel, and the monitor collects until the server replies to it. Every
    // earlier call has then been handled, and any reply to it has been seen.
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
    // A second sentinel gives a late second answer, for example from Twice, time to reach the
    // monitor.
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
    // A handler that stays silent still yields exactly one answer, and that answer is an error
    // rather than a method return.
    one_of(silent, DBUS_MESSAGE_TYPE_ERROR);
    one_of(twice, DBUS_MESSAGE_TYPE_METHOD_RETURN);
    one_of(opened, DBUS_MESSAGE_TYPE_METHOD_RETURN);
    // Calls sent without expecting a reply get no answer at all. This holds for a Close whose
    // words ask for confirmation and for a member nobody serves.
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
    // The same object path with a different member is accepted. Only an exact repeat of a
    // registered method is refused, with interface_in_use.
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
    // The call goes to the unique name of the process's shared connection rather than to the
    // well-known name. The old path is therefore reached directly, whoever owns the name.
    const std::string self = dbus_bus_get_unique_name(shared);
    private_connection peer;
    const std::uint32_t serial =
        peer.send_words(self, "/ru/corvane/system/session", "ru.corvane.system.session", "Open",
                        {word(header_word::open_plain), word(phase_word::confirm_required)});
    ASSERT_NE(serial, 0u);
    // The shared connection has no running loop, so it is dispatched by hand for about a second.
    // This lets the library read the call and answer it.
    for (int i = 0; i < 20; ++i)
        dbus_connection_read_write_dispatch(shared, 50);
    DBusMessage* reply = nullptr;
    // The peer is polled for up to 100 rounds of 50 ms. The first message answering the serial is
    // kept, and every other message is released at once.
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
    // dbus_bus_get handed out a reference to the shared connection, so it is released here along
    // with the reply.
    dbus_connection_unref(shared);

    // And a new server of the same process can serve the path again.
    DbusServer second;
    // The new server registers the same path on the same shared connection. Success shows that the
    // first server unregistered it when it was destroyed.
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
    // Emitting a signal without a connection fails in the network category with disconnected,
    // while register_handler fails in the server category with not_connected.
    EXPECT_FALSE(server.emit_signal(dbus_iface::signal::shutdown(), ec));
    EXPECT_EQ(ec, make_error_code(network_error::disconnected));

    server.set_name(misc::get_server_bus_name());
    ASSERT_TRUE(server.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
    ec.clear();
    // A second connect is refused with bus_in_use and must not drop the first connection.
    EXPECT_FALSE(server.connect(DBUS_BUS_SYSTEM, ec)) << "connected twice";
    EXPECT_EQ(ec, make_error_code(server_error::bus_in_use));
    EXPECT_TRUE(server.is_connected()) << "the first connection was lost";
    // create_loop and, below, setup_connection are each called twice, and the repeat is expected
    // to change nothing.
    server.create_loop();
    server.create_loop();
    // With a loop but no setup_connection yet, start still returns by itself.
    EXPECT_TRUE(start_returns_by_itself(server, 5s)) << "start before setup_connection";
    ASSERT_TRUE(server.register_handler(sys::session::open(), handler, ec)) << ec.message();
    server.setup_connection();
    server.setup_connection();
    // Only after connect, create_loop, register_handler and setup_connection, in that order, does
    // start keep running past 200 ms. That run is then ended from outside, and the next check
    // shows this does not count as a lost bus.
    EXPECT_FALSE(start_returns_by_itself(server, 200ms)) << "a server set up in order did not run until stopped";
    EXPECT_FALSE(server.disconnected()) << "a stop of the owner's own read as a lost bus";

    // Stopped for good.
    EXPECT_FALSE(server.is_connected());
    // After that stop the server cannot connect again: connect fails with invalid_connection, and
    // registering fails with not_connected.
    EXPECT_FALSE(server.connect(DBUS_BUS_SYSTEM, ec));
    EXPECT_EQ(ec, make_error_code(server_error::invalid_connection));
    ec.clear();
    EXPECT_FALSE(server.register_handler(sys::session::close(), handler, ec));
    EXPECT_EQ(ec, make_error_code(server_error::not_connected));
    // After a stop, create_loop and setup_connection do not revive the server, and start returns
    // on its own.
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
    // A second call answered normally shows that the loop still serves after the handler reran the
    // start-up.
    EXPECT_TRUE(peer.call_words(server_name, "/ru/corvane/test", "ru.corvane.test", "Counts", {0, 0}))
        << "the server stopped serving";
}

TEST_F(ServerBus, OneSetAuthDataPerOpenAndARepeatCostsNoCrypto)
{
    test_server server;
    plain_peer peer;
    const kept_method open = sys::session::open();
    const kept_method auth = sys::session::auth::set_auth_data();
    const kept_method switch_context = sys::session::switch_context();
    const kept_method close = sys::session::close();
    // Runs answers with how many times the secret has been derived. It is queried after each group
    // of SetAuthData calls.
    const kept_method runs = test_member("Runs");
    // The first SetAuthData of each Open gets status 1. A repeat, even with another header word,
    // gets status 2 and does not derive again, so the count is 1 after the first Open and 2 after
    // the second. Once the session is secured by the two SwitchContext calls, SetAuthData gets no
    // answer at all, and the count stays at 2.
    run_steps(peer, {
                        {"Open", open, 4, 4, {}, words(4, 64, 1)},
                        {"SetAuthData", auth, 7, 4, {}, words(7, 5, 1)},
                        {"SetAuthData again", auth, 7, 4, {}, words(7, 5, 2)},
                        {"SetAuthData again, another header", auth, 6, 4, {}, words(6, 5, 2)},
                        {"one derivation", runs, 0, 0, {}, words(1, 0, 0)},
                        {"Close", close, 32, 4, {}, words(32, 64, 1)},
                        {"a new Open", open, 4, 4, {}, words(4, 64, 1)},
                        {"SetAuthData of the new Open", auth, 7, 4, {}, words(7, 5, 1)},
                        {"SetAuthData again", auth, 7, 4, {}, words(7, 5, 2)},
                        {"two derivations", runs, 0, 0, {}, words(2, 0, 0)},
                        // The refusals left the accepted SetAuthData in place.
                        {"SwitchContext (512)", switch_context, 512, 4, {}, words(512, 64, 1)},
                        {"SwitchContext (16)", switch_context, 16, 4, {}, words(16, 64, 1)},
                        {"SetAuthData on the secured session", auth, 7, 4, {}, std::nullopt},
                        {"still two", runs, 0, 0, {}, words(2, 0, 0)},
                    });
}

TEST_F(ServerBus, SetPrivateParameterWithoutAParameterIsRefusedInPlainWords)
{
    test_server server;
    const auto& cred = credentials::get();
    struct row {
        const char* what;
        std::optional<std::string> login;
        std::uint32_t status;
    };
    // With no entry bound, or with an entry that has no parameter, SetPrivateParameter answers
    // status 2. With the user's own entry it answers status 1.
    const row rows[] = {
        {"no entry bound: ", std::nullopt, 2},
        {"an entry without a parameter: ", "noparam", 2},
        {"the user's entry: ", cred.login, 1},
    };
    for (const row& r : rows) {
        plain_peer peer;
        run_steps(peer, {{"Open", sys::session::open(), 4, 4, {}, words(4, 64, 1)}}, r.what);
        if (r.login) {
            // GetContainer with a login binds that entry to the session. An answer with phase word
            // 128 is all that is checked here.
            auto got = peer.call(sys::user_manage::common::get_container(), 2, 16, cast::to_vector(*r.login));
            ASSERT_TRUE(got.has_value()) << r.what;
            EXPECT_EQ(std::get<1>(*got), 128u) << r.what;
        }
        run_steps(peer,
                  {
                      {"SetAuthData", sys::session::auth::set_auth_data(), 7, 4, {}, words(7, 5, 1)},
                      {"SwitchContext (512)", sys::session::switch_context(), 512, 4, {}, words(512, 64, 1)},
                      {"SwitchContext (16)", sys::session::switch_context(), 16, 4, {}, words(16, 64, 1)},
                      {"SetPrivateParameter", sys::session::apply_private(), 256, 4, {}, words(256, 64, r.status)},
                  },
                  r.what);
        // A refused session cannot go on to the key agreement.
        auto material = peer.call(sys::session::setup(), 256, 16);
        EXPECT_EQ(material.has_value(), r.status == 1) << r.what;
        if (material) {
            EXPECT_EQ(std::get<0>(*material), 256u) << r.what;
            EXPECT_EQ(std::get<1>(*material), 128u) << r.what;
        }
    }
}

TEST_F(ServerBus, TheBoundEntryKeepsItsNameThroughTheHandshake)
{
    test_server server;
    const auto& cred = credentials::get();
    plain_peer peer;
    const kept_method bound = test_member("Bound");
    // bind calls GetContainer with a login and requires an answer. ASSERT_TRUE inside the lambda
    // ends only the lambda, not the test.
    auto bind = [&](const std::string& login) {
        auto got = peer.call(sys::user_manage::common::get_container(), 2, 16, cast::to_vector(login));
        ASSERT_TRUE(got.has_value()) << login;
    };
    run_steps(peer, {
                        {"Open", sys::session::open(), 4, 4, {}, words(4, 64, 1)},
                        {"nothing bound", bound, 0, 0, {}, words(0, 0, 0)},
                    });
    bind(cred.login);
    // Bound answers with a counter of bindings as its first word and the bound login as its data.
    // It reads 0 and empty before any GetContainer.
    run_steps(peer, {{"bound by GetContainer", bound, 0, 0, {}, words(1, 0, 0, cred.login)}});
    bind("noparam");
    // Rebinding raises the counter to 2 and replaces the name with it. After SetAuthData and both
    // SwitchContext calls, Bound still reports 2 and "noparam", so the handshake keeps the
    // binding.
    run_steps(peer, {
                        {"bound anew, id and name together", bound, 0, 0, {}, words(2, 0, 0, "noparam")},
                        {"SetAuthData", sys::session::auth::set_auth_data(), 7, 4, {}, words(7, 5, 1)},
                        {"SwitchContext (512)", sys::session::switch_context(), 512, 4, {}, words(512, 64, 1)},
                        {"SwitchContext (16)", sys::session::switch_context(), 16, 4, {}, words(16, 64, 1)},
                        {"kept by the new session ids", bound, 0, 0, {}, words(2, 0, 0, "noparam")},
                    });
}

TEST_F(ServerBus, TheCallersUidIsAskedOfTheBusOncePerSession)
{
    test_server server;
    bus_monitor monitor(system_bus().address());
    plain_peer first;
    plain_peer second;
    // WhoAsks answers with the caller's uid as its first word, then 1 and 0. Every call from this
    // process must see its own uid.
    const answer mine = words(static_cast<std::uint32_t>(getuid()), 1, 0);
    // The first peer calls three times and the second once, which makes two sessions. The server
    // should have asked the bus twice in all.
    for (plain_peer* peer : {&first, &first, &second, &first}) {
        auto got = peer->call(test_member("WhoAsks"), 0, 0);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, mine);
    }
    const std::uint32_t sentinel =
        second.connection().send_words(server_name, "/ru/corvane/test", "ru.corvane.test", "Counts", {0, 0});
    // The sentinel's reply marks the point by which every GetConnectionUnixUser call the server
    // made has been collected.
    monitor.collect_until_reply(server.unique_name(), sentinel);
    const auto asked = std::count_if(monitor.messages().begin(), monitor.messages().end(), [&](const auto& m) {
        return m.type == DBUS_MESSAGE_TYPE_METHOD_CALL && m.sender == server.unique_name() &&
               m.member == "GetConnectionUnixUser";
    });
    EXPECT_EQ(asked, 2) << "one question per session";
}

TEST_F(ServerBus, TheOpenerPolicyOpensTheSystemInterfaceOnTheDaemonAlone)
{
    // Another service of the bus that answers nothing: the test user's own
    // opener name, which its generated policy lets it own.
    private_connection other;
    // The name is the current login's own opener name, which the generated policy lets the test
    // user own. Taking it must succeed outright, with no queueing.
    const std::string other_name = misc::get_server_bus_name(current_login());
    ASSERT_EQ(other.request_name(other_name, DBUS_NAME_FLAG_DO_NOT_QUEUE), DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    private_connection caller;
    DBusMessage* call =
        dbus_message_new_method_call(other_name.c_str(), "/ru/corvane/system", "ru.corvane.system", "Anything");
    DBusError error;
    dbus_error_init(&error);
    // The call waits up to 5000 ms. Any reply is released unread, because only the error name
    // matters.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(caller.get(), call, 5000, &error);
    dbus_message_unref(call);
    if (reply != nullptr)
        dbus_message_unref(reply);
    // Delivered, the call would end without an answer instead.
    EXPECT_TRUE(dbus_error_has_name(&error, DBUS_ERROR_ACCESS_DENIED)) << (error.name ? error.name : "no error");
    dbus_error_free(&error);
}

// An owner that stops from a handler quits the loop and keeps the
// connection until it lets go itself; a caller that leaves the bus is
// reported by its unique name.
TEST_F(ServerBus, QuitEndsTheRunAloneAndADepartureIsReported)
{
    DbusServer server;
    server.set_name(server_name);
    std::error_code ec;
    ASSERT_TRUE(server.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
    server.create_loop();
    std::vector<std::string> left;
    // Records the unique name of every departed bus client that the server reports.
    server.on_departure([&left](const std::string& name) { left.push_back(name); });
    // The handler quits the loop from inside a dispatch and returns NOT_YET_HANDLED. Quit must end
    // the run without dropping the connection.
    auto handler = [&server](transfer_session&, nrvl::StoreManager&) {
        server.quit();
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    };
    ASSERT_TRUE(server.register_handler(kept_method("/ru/corvane/test", "ru.corvane.test", "Quit"), handler, ec))
        << ec.message();
    server.setup_connection();

    std::string caller;
    {
        private_connection peer;
        caller = peer.unique_name();
        // The Quit call is sent without expecting a reply. The peer's connection closes when the
        // block ends, which is the departure the server should report.
        ASSERT_NE(peer.send_words(server_name, "/ru/corvane/test", "ru.corvane.test", "Quit", {0, 0}, true), 0u);
    }
    // start must come back on its own after the quit. The server must still be connected and must
    // not count itself as disconnected.
    EXPECT_TRUE(start_returns_by_itself(server, std::chrono::seconds(30))) << "quit did not end the run";
    EXPECT_TRUE(server.is_connected());
    EXPECT_FALSE(server.disconnected());
    // The default GLib context is pumped for up to about two seconds, in steps of 10 ms, until the
    // caller's unique name appears among the departures.
    for (int i = 0; i < 200 && std::find(left.begin(), left.end(), caller) == left.end(); ++i) {
        g_main_context_iteration(nullptr, FALSE);
        usleep(10000);
    }
    EXPECT_NE(std::find(left.begin(), left.end(), caller), left.end()) << "the caller's departure was not reported";
    // Only the owner's own stop releases the connection. The quit after it runs with no loop and
    // must do nothing.
    server.stop();
    EXPECT_FALSE(server.is_connected());
    // A quit with no loop running does nothing.
    server.quit();
}
