// The secure session end to end: a transfer_client on the shared system
// connection of this process against a DbusServer in a child process, both
// on a private system bus that loads the shipped policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "client/client_error.h"
#include "client/dbus_client.h"
#include "foundation/cast.h"
#include "session/bus_names.h"
#include "session/dbus_server.h"
#include "session/network_error.h"
#include "session/network_protocol.h"
#include "session/reply.h"
#include "session/server_error.h"
#include "session/system_iface.h"
#include "session/transfer_error.h"
#include "session/transfer_words.h"
#include "support/bus_monitor.h"
#include "support/handshake.h"
#include "support/private_bus.h"
#include "support/private_connection.h"
#include "support/test_server.h"

namespace sys = dbus_iface::system;
using namespace nrvtest;
using header_word = transfer_protocol_header;
using phase_word = transfer_protocol_phase;
using status_word = transfer_protocol_status;

namespace {

// This is the name the test server holds. It is the target of raw calls from private connections
// and the name a second owner tries to take.
constexpr const char* server_name = dbus::bus::server;

class ServerBus : public ::testing::Test {
protected:
    void SetUp() override { system_bus(); }

    // A client that owns the test user's opener name, aimed at the server.
    std::unique_ptr<DbusClient> connect_client(int timeout_ms = 60000)
    {
        // Failures are reported with EXPECT rather than ASSERT, so the client is returned either
        // way and the test's own checks report what went wrong.
        auto client = std::make_unique<DbusClient>(misc::get_server_bus_name());
        std::error_code ec;
        EXPECT_TRUE(client->connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
        address_server(*client, timeout_ms);
        return client;
    }

    // (live sessions, callers ever) as the server counts them.
    std::pair<unsigned, unsigned> counts(DbusClient& client)
    {
        std::error_code ec;
        auto& net = client.protocol().network();
        // counts overwrites the interface of the client's network protocol, so every caller sets
        // the descriptor again before its next request. The request goes out with header and phase
        // 0, outside any session.
        net.set_interface(test_member("Counts"));
        EXPECT_TRUE(net.request(0, 0, ec)) << ec.message();
        // The first two words of the answer are read as the live and total counts, and the third
        // word and the data are dropped.
        auto [live, ever, unused, data] = net.receive_total(ec);
        return {live, ever};
    }
};

bytes echo_request(DbusClient& client, const bytes& payload, std::error_code& ec)
{
    // With no session context nothing is sent and the result is empty, which never equals an
    // "echo:" string. Otherwise the request goes through the context, so it is encrypted once the
    // session is secured.
    auto* context = client.protocol().context();
    if (context == nullptr)
        return {};
    return reply_builder(context->request(sys::status::get_info(), payload, ec)).buffer();
}

}  // namespace

TEST_F(ServerBus, FullHandshakeCarriesEncryptedRequestsUntilClose)
{
    test_server server;
    auto client = connect_client();
    const auto& cred = credentials::get();
    std::error_code ec;
    ASSERT_TRUE(secure_handshake(*client, cred, cred.user_password, ec)) << ec.message();
    auto& p = client->protocol();
    EXPECT_TRUE(p.is_session_secured());
    EXPECT_TRUE(p.is_session_authenticated());
    ASSERT_NE(p.context(), nullptr);
    EXPECT_TRUE(p.context()->is_secure());

    // Requests and answers both carry data, several times over one cipher.
    for (std::string text : {"first", "a longer second request that spans blocks", ""}) {
        const bytes answer = echo_request(*client, cast::to_vector(text), ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(cast::to_string(answer), "echo:" + text);
    }

    // close(true) leaves the session neither established nor secured and drops the context to
    // nullptr.
    p.network().set_interface(sys::session::close());
    EXPECT_TRUE(p.close(true, ec)) << ec.message();
    EXPECT_FALSE(p.is_session_established());
    EXPECT_FALSE(p.is_session_secured());
    EXPECT_EQ(p.context(), nullptr);

    // The same connection can open a plain session again after the close.
    p.network().set_interface(sys::session::open());
    // echo_request now goes through the new plain context.
    EXPECT_TRUE(p.open(false, ec)) << ec.message();
    const bytes plain = echo_request(*client, cast::to_vector(std::string("plain")), ec);
    EXPECT_EQ(cast::to_string(plain), "echo:plain");
}

TEST_F(ServerBus, HandshakeStepsAnswerOrRefuseWithTheirWords)
{
    test_server server;
    auto client = connect_client();
    auto& net = client->protocol().network();
    struct step {
        const char* what;
        std::function<void()> method;
        std::uint32_t header, phase;
        // The answer's words, or none: refused before reading, so the bus
        // library answers with its error at once.
        std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> answer;
    };
    // The descriptor is copied into each step and moved out when that step runs, so each step's
    // method is meant to be run once, as the loop does.
    auto on = [&net](auto descriptor) {
        return [&net, descriptor]() mutable { net.set_interface(std::move(descriptor)); };
    };
    using words = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
    // The server's session state carries from row to row, so the order of rows is part of the
    // test. For example, Open with phase 5 is refused, Open with 4 and 4 is answered, and a second
    // Open is refused. SetAuthData is refused before Open but answered after it, and SwitchContext
    // is refused until SetAuthData has succeeded. Each answered row echoes the request's header as
    // its first word.
    const step steps[] = {
        {"Open with other words", on(sys::session::open()), 4, 5, std::nullopt},
        {"SetAuthData before Open", on(sys::session::auth::set_auth_data()), 7, 4, std::nullopt},
        {"Open", on(sys::session::open()), 4, 4, words{4, 64, 1}},
        {"Open again", on(sys::session::open()), 4, 4, std::nullopt},
        {"SetAuthData, wrong header", on(sys::session::auth::set_auth_data()), 6, 4, words{6, 5, 2}},
        {"SetAuthData, wrong phase", on(sys::session::auth::set_auth_data()), 7, 3, words{7, 5, 2}},
        {"SwitchContext before SetAuthData", on(sys::session::switch_context()), 512, 4, std::nullopt},
        {"SetAuthData", on(sys::session::auth::set_auth_data()), 7, 4, words{7, 5, 1}},
        {"SwitchContext, unknown header", on(sys::session::switch_context()), 99, 4, words{99, 64, 2}},
        {"SetPrivateParameter while established", on(sys::session::apply_private()), 256, 4, std::nullopt},
        {"SetupComplete while established", on(sys::session::setup_complete()), 256, 128, std::nullopt},
        {"Close, unknown header", on(sys::session::close()), 99, 4, words{99, 64, 2}},
        {"Close", on(sys::session::close()), 32, 4, words{32, 64, 1}},
        {"Close again", on(sys::session::close()), 32, 4, std::nullopt},
    };
    for (const auto& st : steps) {
        st.method();
        std::error_code ec;
        // A refused step never reaches a handler that reads it, and the bus library reports that
        // refusal as network_error::not_processed.
        const bool answered = net.request(st.header, st.phase, ec);
        if (!st.answer) {
            EXPECT_FALSE(answered) << st.what;
            EXPECT_EQ(ec, make_error_code(network_error::not_processed)) << st.what;
            continue;
        }
        ASSERT_TRUE(answered) << st.what << ": " << ec.message();
        // receive_total yields the header, phase, status and data of the answer. No answered
        // handshake step carries data here.
        auto [h, p, status, data] = net.receive_total(ec);
        EXPECT_EQ((words{h, p, status}), *st.answer) << st.what;
        EXPECT_TRUE(data.empty()) << st.what;
    }
}

TEST_F(ServerBus, WrongPasswordFailsAtSetAuthData)
{
    test_server server;
    auto client = connect_client();
    const auto& cred = credentials::get();
    std::error_code ec;
    EXPECT_FALSE(secure_handshake(*client, cred, L"not the password", ec));
    // The container did not open locally: the step failed in the crypto
    // service, before any key material was exchanged.
    EXPECT_STREQ(ec.category().name(), "crypto") << ec.message();
    // The error code comes from the crypto category, not from the network, which places the
    // failure in SetAuthData itself.
    EXPECT_EQ(ec.value(), 529);
    // Open had already succeeded, so the session stays established while the failed authentication
    // leaves it unsecured.
    EXPECT_TRUE(client->protocol().is_session_established());
    EXPECT_FALSE(client->protocol().is_session_secured());
}

TEST_F(ServerBus, SkippingThePrivateParameterCannotCompleteTheSession)
{
    test_server server;
    // A refusal must come back at once, not after the reply time-out.
    auto client = connect_client(60000);
    // The reply time-out is 60000 ms. The 30 s bound checked below can only hold if each refusal
    // comes back at once rather than by time-out.
    const auto& cred = credentials::get();
    std::error_code ec;
    EXPECT_FALSE(secure_handshake(*client, cred, cred.user_password, ec, /*skip_parameter=*/true));
    EXPECT_EQ(ec, make_error_code(network_error::not_processed)) << ec.message();
    auto& p = client->protocol();
    const auto start = std::chrono::steady_clock::now();
    ec.clear();
    p.network().set_interface(sys::session::setup_complete());
    // Once the private parameter has been skipped, both SetupComplete and a fresh setup are
    // refused, and the session is not established afterwards.
    EXPECT_FALSE(p.setup_complete(ec));
    EXPECT_EQ(ec, make_error_code(network_error::not_processed));
    ec.clear();
    p.network().set_interface(sys::session::setup());
    EXPECT_FALSE(p.establish(ec));
    EXPECT_EQ(ec, make_error_code(network_error::not_processed));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(p.is_session_established());
}

TEST_F(ServerBus, SetAuthDataOnASecuredSessionIsRefusedAndTheSessionGoesOn)
{
    test_server server;
    auto client = connect_client();
    const auto& cred = credentials::get();
    std::error_code ec;
    ASSERT_TRUE(secure_handshake(*client, cred, cred.user_password, ec)) << ec.message();
    auto& net = client->protocol().network();
    net.set_interface(sys::session::auth::set_auth_data());
    // These words go to SetAuthData on a session that is already secured, and the server refuses
    // them without reading.
    EXPECT_FALSE(net.request(word(header_word::authenticate), word(phase_word::confirm_required), ec));
    EXPECT_EQ(ec, make_error_code(network_error::not_processed));
    ec.clear();
    // The echo still succeeds, which shows the refusal did not tear down the secured session.
    EXPECT_EQ(cast::to_string(echo_request(*client, cast::to_vector(std::string("still")), ec)), "echo:still");
    EXPECT_FALSE(ec) << ec.message();
}

TEST_F(ServerBus, ASecureFrameThatIsNotARequestIsRefused)
{
    test_server server;
    auto client = connect_client();
    const auto& cred = credentials::get();
    std::error_code ec;
    ASSERT_TRUE(secure_handshake(*client, cred, cred.user_password, ec)) << ec.message();
    auto& p = client->protocol();
    p.network().set_interface(sys::status::get_info());
    // A well-encrypted frame with the words of a response, as a replay of
    // an earlier answer would carry.
    packet reply = p.request(word(header_word::secure_data), word(phase_word::response), word(status_word::unset),
                             cast::to_vector(std::string("replayed")), ec);
    // The frame is encrypted correctly but carries the response phase instead of the request
    // phase. The server answers it inside the session, so parse must decrypt the answer before the
    // envelope can be read.
    ASSERT_FALSE(ec) << ec.message();
    auto [ok, envelope] = p.parse(std::move(reply));
    ASSERT_TRUE(ok);
    reply_builder answer(envelope);
    EXPECT_EQ(answer.status().code(), reply_status_code::failure);
    // The refusal comes back as an error record in the transfer category, not as a missing reply.
    EXPECT_EQ(answer.error().value(), 0x2000c);
    EXPECT_EQ(answer.error().category(), "transfer");
}

TEST_F(ServerBus, UnknownMembersAndThrowingHandlersReportTheNetworkCode)
{
    test_server server;
    auto client = connect_client();
    auto& net = client->protocol().network();
    struct row {
        const char* what;
        std::string member;
    };
    for (const row& r : {row{"no handler", "Nope"}, row{"throwing handler", "Throw"}, row{"silent handler", "Silent"},
                         row{"throwing again", "Throw"}}) {
        std::error_code ec;
        // Handlers that are missing, that throw or that stay silent all leave the call with no
        // answer. The second throw shows that the first one did not stop the server.
        net.set_interface(test_member(r.member));
        EXPECT_FALSE(net.request(word(header_word::unsafe_data), word(phase_word::request), ec)) << r.what;
        EXPECT_EQ(ec, make_error_code(network_error::not_processed)) << r.what;
    }
    // The server is still serving, and every caller above got a session.
    auto [live, ever] = counts(*client);
    // The counts come over the same connection, so one live session and one caller show that the
    // failed calls opened no further sessions and that the server kept serving.
    EXPECT_EQ(live, 1u);
    EXPECT_EQ(ever, 1u);
}

TEST_F(ServerBus, SessionsGoWithTheirConnections)
{
    test_server server;
    auto client = connect_client();
    // Each visitor opens a plain session on its own connection and leaves when it goes out of
    // scope at the end of its iteration.
    constexpr unsigned visitors = 25;
    for (unsigned i = 0; i < visitors; ++i) {
        private_connection visitor;
        ASSERT_TRUE(visitor.call_words(server_name, "/ru/corvane/system/session", "ru.corvane.system.session", "Open",
                                       {word(header_word::open_plain), word(phase_word::confirm_required)}));
    }
    std::pair<unsigned, unsigned> seen;
    // The bus notices each departure on its own time; under load that can
    // take a while, so wait generously (the loop ends as soon as it is seen).
    for (int attempt = 0; attempt < 500; ++attempt) {
        // The loop polls up to 500 times with 20 ms pauses, about ten seconds of waiting, and
        // stops as soon as only the client's own session is left.
        seen = counts(*client);
        if (seen.first == 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(seen.first, 1u) << "sessions of departed connections are kept";
    // Total callers must be 25 visitors plus this client, which is 26, even though their sessions
    // are gone.
    EXPECT_EQ(seen.second, visitors + 1) << "every caller still counts for the stop signal";
}

TEST_F(ServerBus, ASecondOwnerOfAHeldNameIsTurnedAway)
{
    test_server server;
    // Against a server: the client binding and the server binding both learn
    // that the name is taken.
    DbusClient client(server_name);
    // The connection's unique name cannot take a name the test server holds. The client binding
    // reports this as 0x802 in its "DBus client" category, the value the name probe maps to exit
    // status 2.
    std::error_code ec;
    EXPECT_FALSE(client.connect(DBUS_BUS_SYSTEM, ec));
    EXPECT_EQ(ec.value(), 0x802);
    EXPECT_STREQ(ec.category().name(), "DBus client");

    // The server binding refuses the same situation with its own server_error::bus_in_use.
    DbusServer second;
    second.set_name(server_name);
    ec.clear();
    EXPECT_FALSE(second.connect(DBUS_BUS_SYSTEM, ec));
    EXPECT_EQ(ec, make_error_code(server_error::bus_in_use));
}

TEST_F(ServerBus, AHeldOpenerNameMeansTheSessionRuns)
{
    private_connection opener;
    const std::string name = misc::get_server_bus_name();
    // No test server runs here, so a bare private connection holding the opener name is enough to
    // turn away a DbusClient with that name.
    ASSERT_EQ(opener.request_name(name, 0), DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    DbusClient second(name);
    std::error_code ec;
    EXPECT_FALSE(second.connect(DBUS_BUS_SYSTEM, ec));
    EXPECT_EQ(ec.value(), 0x802);
}

TEST_F(ServerBus, AProbeQueuedBehindAnotherHolderOfTheHelperNameStillWorks)
{
    test_server server;
    private_connection other;
    ASSERT_EQ(other.request_name(dbus::bus::helper, 0), DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    DbusClient probe(dbus::bus::helper);
    std::error_code ec;
    // Another connection is primary owner of the helper name, yet connect still succeeds. Requests
    // go to the server's destination, so the probe can open and close a session.
    ASSERT_TRUE(probe.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
    address_server(probe);
    auto& p = probe.protocol();
    p.network().set_interface(sys::session::open());
    EXPECT_TRUE(p.open(false, ec)) << ec.message();
    p.network().set_interface(sys::session::close());
    EXPECT_TRUE(p.close(false, ec)) << ec.message();
}

TEST_F(ServerBus, AHandlerCanStopTheServerAfterServingAndNothingLeaks)
{
    test_server server;
    auto client = connect_client();
    const auto& cred = credentials::get();
    std::error_code ec;
    // Work the server through every kind of call before the stop: a whole
    // secure session closed without waiting, calls that are refused, that
    // throw, that try to answer twice, and callers that leave.
    ASSERT_TRUE(secure_handshake(*client, cred, cred.user_password, ec)) << ec.message();
    // A full secure session is used, then closed with close(false), which does not wait for the
    // answer.
    EXPECT_EQ(cast::to_string(echo_request(*client, cast::to_vector(std::string("x")), ec)), "echo:x");
    auto& p = client->protocol();
    p.network().set_interface(sys::session::close());
    EXPECT_TRUE(p.close(false, ec)) << ec.message();
    p.network().set_interface(sys::session::open());
    // The reopen can only succeed if the server reset its session on the unanswered close.
    EXPECT_TRUE(p.open(false, ec)) << "a no-reply close still resets the server's session: " << ec.message();
    auto& net = p.network();
    // The results are deliberately not checked here. These calls only drive the server through a
    // missing handler, a throw, a double answer and a silent handler.
    for (const char* member : {"Nope", "Throw", "Twice", "Silent"}) {
        net.set_interface(test_member(member));
        net.request(word(header_word::unsafe_data), word(phase_word::request), ec);
    }
    // The three visitors each open a plain session and disconnect, which leaves departed sessions
    // for the server to drop before it stops.
    for (int i = 0; i < 3; ++i) {
        private_connection visitor;
        visitor.call_words(server_name, "/ru/corvane/system/session", "ru.corvane.system.session", "Open",
                           {word(header_word::open_plain), word(phase_word::confirm_required)});
    }

    ec.clear();
    net.set_interface(test_member("Stop"));
    // Stop is answered before the server exits. wait_exit then returns the child's status, which
    // must be 0.
    EXPECT_TRUE(net.request(0, 0, ec)) << ec.message();
    EXPECT_EQ(server.wait_exit(), 0) << "the loop did not end cleanly, or the server leaked";
    net.set_interface(sys::session::open());
    // With the server gone, the bus answers Open itself and the call reports not_processed.
    EXPECT_FALSE(net.request(word(header_word::open_plain), word(phase_word::confirm_required), ec));
    EXPECT_EQ(ec, make_error_code(network_error::not_processed)) << "nobody serves the name any more";
}

TEST_F(ServerBus, APeerThatVanishesMidCallEndsTheWaitAtOnce)
{
    test_server server;
    auto client = connect_client(60000);
    auto& net = client->protocol().network();
    std::error_code ec;
    net.set_interface(test_member("Vanish"));
    const auto start = std::chrono::steady_clock::now();
    // The Vanish handler drops the server while the call is pending, and the bus then answers for
    // it.
    EXPECT_FALSE(net.request(word(header_word::unsafe_data), word(phase_word::request), ec));
    EXPECT_EQ(ec, make_error_code(network_error::not_processed)) << ec.message();
    // After the failure the protocol keeps no reply message.
    EXPECT_EQ(net.message(), nullptr);
    // The bus answers for the departed peer; the client does not sit out
    // its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The server's exit status is 0 after the vanishing call.
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST_F(ServerBus, MalformedNamesAreRefusedInsteadOfEndingTheProcess)
{
    // No test server is started, because every refusal below happens on this side before anything
    // reaches the bus.
    auto client = connect_client();
    auto& net = client->protocol().network();
    std::error_code ec;
    // A destination built from a login that is no bus name.
    net.set_destination("ru.corvane.j.doe@example");
    net.set_interface(sys::session::open());
    // A destination containing "@" fails check_parameters. request and send both refuse with
    // invalid_argument instead of passing the name to the bus library.
    EXPECT_FALSE(net.check_parameters());
    EXPECT_FALSE(net.request(word(header_word::open_plain), word(phase_word::confirm_required), ec));
    EXPECT_EQ(ec, make_error_code(network_error::invalid_argument));
    ec.clear();
    EXPECT_FALSE(net.send(word(header_word::close_plain), word(phase_word::key_material), ec));
    EXPECT_EQ(ec, make_error_code(network_error::invalid_argument));

    // A signal from a protocol that was never given a descriptor.
    network_protocol bare;
    // The bare protocol shares the client's connection but has no descriptor, so emit_signal has
    // no path, interface or member to build a signal from.
    bare.set_connection(client->protocol().network().connection());
    ec.clear();
    EXPECT_FALSE(bare.emit_signal(ec));
    EXPECT_EQ(ec, make_error_code(network_error::invalid_argument));
    ec.clear();
    // A member containing spaces is refused the same way as a missing descriptor.
    bare.set_interface(test_member("not a member"));
    EXPECT_FALSE(bare.emit_signal(ec));
    EXPECT_EQ(ec, make_error_code(network_error::invalid_argument));

    DbusServer server;
    server.set_name(misc::get_server_bus_name());
    ASSERT_TRUE(server.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
    ec.clear();
    // The server binding checks the member name before emitting and refuses "Bad-Member" with
    // invalid_argument.
    EXPECT_FALSE(server.emit_signal(test_member("Bad-Member"), ec));
    EXPECT_EQ(ec, make_error_code(network_error::invalid_argument));
    // A path without a leading slash is not a valid object path. register_handler refuses it with
    // server_error::path_in_use.
    struct bad_path : dbus_iface::iface {
        std::string path() const override { return "ru/corvane/relative"; }
        std::string interface() const override { return "ru.corvane.test"; }
        std::string method() const override { return "Call"; }
    };
    ec.clear();
    // The handler only marks the call handled, and it is never reached because registration fails.
    auto handler = [](transfer_session&, nrvl::StoreManager&) { return DBUS_HANDLER_RESULT_HANDLED; };
    EXPECT_FALSE(server.register_handler(bad_path(), handler, ec));
    EXPECT_EQ(ec, make_error_code(server_error::path_in_use));
}

TEST_F(ServerBus, OnlyASecureCloseOfAnOpenedSessionReleasesAndBeforeItsAnswer)
{
    test_server server;
    auto client = connect_client();
    const auto& cred = credentials::get();
    auto& p = client->protocol();
    auto& net = p.network();
    // Runs is read outside any session, and its second word is the number of releases the server
    // has made so far.
    auto released = [&] {
        std::error_code ec;
        net.set_interface(test_member("Runs"));
        EXPECT_TRUE(net.request(0, 0, ec)) << ec.message();
        return std::get<1>(net.receive_total(ec));
    };
    auto open = [&] {
        std::error_code ec;
        net.set_interface(sys::session::open());
        ASSERT_TRUE(p.open(false, ec)) << ec.message();
    };
    auto handshake = [&] {
        std::error_code ec;
        ASSERT_TRUE(secure_handshake(*client, cred, cred.user_password, ec)) << ec.message();
    };
    // A frame sent without waiting; the server has no session left after
    // it that this side could still use.
    auto close_without_answer = [&](std::function<bool(std::error_code&)> send) {
        // After a frame sent without waiting, p.reset() clears this side's session so the next row
        // starts from a fresh open or handshake.
        std::error_code ec;
        net.set_interface(sys::session::close());
        EXPECT_TRUE(send(ec)) << ec.message();
        p.reset();
    };
    struct row {
        const char* what;
        std::function<void()> run;
        unsigned releases;
    };
    // Each row adds its releases to a running total checked after it. Only the two secure closes
    // of an opened session count, so the totals go 0, 0, 0, 0, 1, 2, 2. Plain closes, close header
    // words sent in plain frames or in the wrong encrypted frame, and a frame that does not
    // decrypt never release.
    const row rows[] = {
        {"plain close of an Open-only session",
         [&] {
             open();
             std::error_code ec;
             net.set_interface(sys::session::close());
             EXPECT_TRUE(p.close(true, ec)) << ec.message();
         },
         0},
        {"plain close after GetContainer, without the password",
         [&] {
             open();
             std::error_code ec;
             // GetContainer is sent on a plain session without the password, which shows that
             // naming the container alone does not count as opening it for release.
             p.context()->request(sys::user_manage::common::get_container(), cast::to_vector(cred.login), ec);
             EXPECT_FALSE(ec) << ec.message();
             net.set_interface(sys::session::close());
             EXPECT_TRUE(p.close(true, ec)) << ec.message();
         },
         0},
        {"header 64 in plain words",
         [&] {
             open();
             close_without_answer([&](std::error_code& ec) {
                 return net.send(word(header_word::close_secured), word(phase_word::key_material), ec);
             });
         },
         0},
        {"an encrypted frame with header 32 from an opened session",
         [&] {
             handshake();
             close_without_answer([&](std::error_code& ec) {
                 return p.send(word(header_word::close_plain), word(phase_word::key_material), ec);
             });
         },
         0},
        {"secure close of an opened session without an answer",
         [&] {
             handshake();
             std::error_code ec;
             net.set_interface(sys::session::close());
             EXPECT_TRUE(p.close(false, ec)) << ec.message();
         },
         1},
        {"secure close of an opened session, answered after the release",
         [&] {
             handshake();
             // The monitor is attached before the close so that it sees the Released signal and
             // the answer to Close in bus order.
             bus_monitor monitor(system_bus().address());
             std::error_code ec;
             net.set_interface(sys::session::close());
             EXPECT_TRUE(p.close(true, ec)) << ec.message();
             // This connection's unique name lets the monitor pick out this client's own Close
             // call and its serial.
             const std::string self = dbus_bus_get_unique_name(net.connection());
             std::uint32_t close_serial = 0;
             // Collection stops at the server's reply to that serial. Released must come before
             // that reply in the collected order, and a missing signal leaves the iterator at end,
             // which also fails the comparison.
             monitor.collect_until([&](const bus_monitor::seen& m) {
                 if (m.type == DBUS_MESSAGE_TYPE_METHOD_CALL && m.sender == self && m.member == "Close")
                     close_serial = m.serial;
                 return close_serial != 0 && m.type == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
                        m.sender == server.unique_name() && m.reply_serial == close_serial;
             });
             const auto& seen = monitor.messages();
             auto signal = std::find_if(seen.begin(), seen.end(), [](const auto& m) {
                 return m.type == DBUS_MESSAGE_TYPE_SIGNAL && m.member == "Released";
             });
             auto answer = std::find_if(seen.begin(), seen.end(), [&](const auto& m) {
                 return m.type == DBUS_MESSAGE_TYPE_METHOD_RETURN && m.reply_serial == close_serial;
             });
             ASSERT_NE(answer, seen.end());
             EXPECT_LT(signal, answer) << "the close was answered before the release";
         },
         1},
        {"a frame that does not decrypt from an opened session",
         [&] {
             handshake();
             // The 32 bytes of 0x5a are not a valid encrypted frame for the session.
             close_without_answer([&](std::error_code& ec) { return net.send(bytes(32, 0x5a), ec); });
         },
         0},
    };
    unsigned total = 0;
    for (const row& r : rows) {
        r.run();
        total += r.releases;
        // released() is called after every row, so a wrong total is reported against the row that
        // caused it.
        EXPECT_EQ(released(), total) << r.what;
    }
}
