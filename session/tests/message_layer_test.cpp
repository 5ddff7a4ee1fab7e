// The message layer and the server steps without a bus: messages are built
// locally and handed in as the call being served.
#include <gtest/gtest.h>

#include <dbus/dbus.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "session/bus_names.h"
#include "session/dbus_server.h"
#include "session/network_error.h"
#include "session/network_protocol.h"
#include "session/reply.h"
#include "session/route.h"
#include "session/server_error.h"
#include "session/system_iface.h"
#include "session/transfer_error.h"
#include "session/transfer_server.h"
#include "session/transfer_session.h"
#include "testsupport/logged_warnings.h"

namespace {

// A method call carrying the given arguments, appended in order.
struct message {
    // Every test message is a call to the server name with path "/p", interface "i.f" and member
    // "M"; the sender-field test reads these back.
    DBusMessage* m = dbus_message_new_method_call(dbus::bus::server, "/p", "i.f", "M");
    ~message() { dbus_message_unref(m); }
    // Each appender returns the message so that calls chain in argument order.
    message& u(std::uint32_t v)
    {
        dbus_message_append_args(m, DBUS_TYPE_UINT32, &v, DBUS_TYPE_INVALID);
        return *this;
    }
    message& i(std::int32_t v)
    {
        dbus_message_append_args(m, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID);
        return *this;
    }
    // Byte arrays go through network_protocol::append, the same routine the layer uses to write
    // them.
    message& ay(const bytes& b)
    {
        std::error_code ec;
        network_protocol::append(m, b, ec);
        return *this;
    }
    message& s(const char* text)
    {
        // libdbus takes a string argument as the address of the char pointer.
        dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        return *this;
    }
};

using words = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bytes>;

}  // namespace

TEST(PlainArguments, ReaderTakesWordsThenOneByteArray)
{
    struct row {
        const char* what;
        message msg;
        words expected;
    };
    row rows[3 + 7];
    // Built in place: message is not copyable.
    rows[0].what = "uu";
    rows[0].msg.u(4).u(4);
    rows[0].expected = {4, 4, 0, {}};
    rows[1].what = "uuay";
    rows[1].msg.u(2).u(16).ay({1, 2});
    rows[1].expected = {2, 16, 0, {1, 2}};
    rows[2].what = "uuu";
    rows[2].msg.u(7).u(5).u(1);
    rows[2].expected = {7, 5, 1, {}};
    rows[3].what = "uuuay";
    rows[3].msg.u(1).u(128).u(4).ay({9});
    rows[3].expected = {1, 128, 4, {9}};
    rows[4].what = "ay";
    rows[4].msg.ay({5, 6, 7});
    rows[4].expected = {0, 0, 0, {5, 6, 7}};
    rows[5].what = "uuuu: a fourth word reads as empty bytes";
    rows[5].msg.u(1).u(2).u(3).u(4);
    rows[5].expected = {1, 2, 3, {}};
    rows[6].what = "empty array";
    rows[6].msg.u(2).u(128).ay({});
    rows[6].expected = {2, 128, 0, {}};
    rows[7].what = "signed word is not a word";
    rows[7].msg.i(-1).u(4);
    rows[7].expected = {0, 0, 0, {}};
    rows[8].what = "text instead of words";
    rows[8].msg.s("uu").ay({1});
    rows[8].expected = {0, 0, 0, {}};
    rows[9].what = "word after the array is ignored";
    rows[9].msg.ay({3}).u(9);
    rows[9].expected = {0, 0, 0, {3}};
    // A fresh layer per row. No shape sets an error, even a wrong one: up to three leading
    // unsigned words are read, then an array only if it comes next. Any other type ends the read,
    // and what was not read stays zero or empty.
    for (auto& r : rows) {
        network_protocol net;
        net.set_message(r.msg.m);
        std::error_code ec;
        EXPECT_EQ(net.receive_total(ec), r.expected) << r.what;
        EXPECT_FALSE(ec) << r.what;
    }
}

TEST(PlainArguments, MissingArgumentsAndMessages)
{
    network_protocol net;
    std::error_code ec;
    // With no message set, the reader returns zeros and invalid_argument.
    EXPECT_EQ(net.receive_total(ec), (words{0, 0, 0, {}}));
    EXPECT_EQ(ec, make_error_code(network_error::invalid_argument));

    message empty;
    net.set_message(empty.m);
    ec.clear();
    // A message with no arguments at all is an invalid argument for receive, while a message whose
    // first argument is a word gives empty bytes with no error.
    EXPECT_TRUE(net.receive(ec).empty());
    EXPECT_EQ(ec, make_error_code(network_error::invalid_argument));

    message words_only;
    words_only.u(1).u(2);
    net.set_message(words_only.m);
    ec.clear();
    EXPECT_TRUE(net.receive(ec).empty()) << "only a leading array is a frame";
    EXPECT_FALSE(ec);
}

TEST(NetworkProtocol, CallsWithoutAConnectionOrAddressFail)
{
    network_protocol net;
    std::error_code ec;
    // With no connection, each of request, response and emit_signal fails with disconnected.
    EXPECT_FALSE(net.request(4, 4, ec));
    EXPECT_EQ(ec, make_error_code(network_error::disconnected));
    ec.clear();
    EXPECT_FALSE(net.response(4, 64, 1, ec));
    EXPECT_EQ(ec, make_error_code(network_error::disconnected));
    ec.clear();
    EXPECT_FALSE(net.emit_signal(ec));
    EXPECT_EQ(ec, make_error_code(network_error::disconnected));
    // check_parameters needs both a destination and an interface before it passes.
    EXPECT_FALSE(net.check_parameters());
    net.set_destination(dbus::bus::server);
    net.set_interface(dbus_iface::system::session::open());
    EXPECT_TRUE(net.check_parameters());
    EXPECT_EQ(net.get_timeout(), -1);
}

TEST(NetworkProtocol, OversizedByteArraysAreRefusedBeforeAnythingIsAppended)
{
    message m;
    std::error_code ec;
    const unsigned char dummy = 0;
    // 0x80000000 bytes is 2^31. The size check fails with no_buffer_space, and iter_init returning
    // false shows the message still has no arguments.
    EXPECT_FALSE(network_protocol::append(m.m, &dummy, 0x80000000ul, ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_buffer_space));
    DBusMessageIter iter;
    EXPECT_FALSE(dbus_message_iter_init(m.m, &iter));
}

TEST(NetworkProtocol, ArraysAboveTheLibrarysLimitAreRefusedNotFatal)
{
    // The library ends the process for an array above its ceiling instead
    // of refusing it; the layer must refuse first, with "no memory".
    const bytes too_long(DBUS_MAXIMUM_ARRAY_LENGTH + 1, 0x5A);
    message m;
    std::error_code ec;
    // One byte over the library's ceiling is refused with not_enough_memory, while exactly the
    // ceiling is accepted below: the limit is inclusive.
    EXPECT_FALSE(network_protocol::append(m.m, too_long, ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::not_enough_memory));
    DBusMessageIter iter;
    EXPECT_FALSE(dbus_message_iter_init(m.m, &iter)) << "something was appended";

    const bytes longest(DBUS_MAXIMUM_ARRAY_LENGTH, 0x5A);
    ec.clear();
    EXPECT_TRUE(network_protocol::append(m.m, longest, ec)) << ec.message();
}

TEST(ServerBinding, ConnectRefusesNamesTheBusCannotTake)
{
    // Nothing may reach a bus: any attempt ends here.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nrv-no-bus", 1);
    // A login inside the name that is no bus-name element.
    for (const char* name : {"", "ru.corvane.j.doe@example", "ru.corvane.1st", "ru.corvane.", "ru..corvane"}) {
        DbusServer server;
        server.set_name(name);
        std::error_code ec;
        EXPECT_FALSE(server.connect(DBUS_BUS_SYSTEM, ec)) << name;
        EXPECT_EQ(ec, make_error_code(server_error::invalid_name)) << name;
        EXPECT_FALSE(server.is_connected()) << name;
    }
}

TEST(NetworkProtocol, SenderFieldsOfTheCurrentMessage)
{
    network_protocol net;
    // With no message set, the sender id is empty.
    EXPECT_EQ(net.get_sender_id(), "");
    message m;
    net.set_message(m.m);
    EXPECT_EQ(net.get_sender_path(), "/p");
    EXPECT_EQ(net.get_sender_interface(), "i.f");
    EXPECT_EQ(net.get_sender_method(), "M");
    EXPECT_TRUE(net.is_received_method("i.f", "M"));
    EXPECT_FALSE(net.is_received_method("i.f", "N"));
}

// Each step refused on a precondition must refuse before parsing the call. The message carries 7
// and 4, so a read would have left header 7 instead of 0, and no answer may have been sent.
TEST(TransferServer, StepsRefusedOnTheirPreconditionsReadNothing)
{
    struct row {
        const char* step;
        std::function<bool(transfer_server&, std::error_code&)> run;
        transfer_error code;
    };
    const row rows[] = {
        {"SetAuthData before Open",
         [](transfer_server& s, std::error_code& e) { return s.authenticate(L"pw", {1}, e); },
         transfer_error::not_established},
        {"SwitchContext before SetAuthData", [](transfer_server& s, std::error_code& e) { return s.switch_context(e); },
         transfer_error::not_authorized},
        {"SetPrivateParameter without key agreement",
         [](transfer_server& s, std::error_code& e) { return s.apply_token({1}, e); },
         transfer_error::object_not_initialized},
        {"SetupAuthenticatedSession unsecured", [](transfer_server& s, std::error_code& e) { return s.establish(e); },
         transfer_error::establish_non_secured},
        {"SetupComplete unsecured", [](transfer_server& s, std::error_code& e) { return s.setup_complete(e); },
         transfer_error::establish_non_secured},
        {"Close before Open", [](transfer_server& s, std::error_code& e) { return s.close(e); },
         transfer_error::not_established},
        {"Close checked before Open", [](transfer_server& s, std::error_code& e) { return s.check_close(e); },
         transfer_error::not_established},
        {"Close answered unchecked", [](transfer_server& s, std::error_code& e) { return s.answer_close(e); },
         transfer_error::invalid_start_condition},
        {"Close answered after a refused check",
         [](transfer_server& s, std::error_code& e) {
             std::error_code checked;
             s.check_close(checked);
             return s.answer_close(e);
         },
         transfer_error::not_established},
        {"SetAuthData refused before Open",
         [](transfer_server& s, std::error_code& e) { return s.refuse_authenticate(e); },
         transfer_error::not_established},
        {"SetPrivateParameter refused without key agreement",
         [](transfer_server& s, std::error_code& e) { return s.refuse_token(e); },
         transfer_error::object_not_initialized},
    };
    for (const auto& r : rows) {
        transfer_server server;
        message m;
        m.u(7).u(4);
        server.network().set_message(m.m);
        std::error_code ec;
        EXPECT_FALSE(r.run(server, ec)) << r.step;
        EXPECT_EQ(ec, make_error_code(r.code)) << r.step;
        EXPECT_EQ(server.get_header(), 0u) << r.step << ": the call was read";
        EXPECT_FALSE(server.network().answered()) << r.step;
    }
}

TEST(TransferServer, OpenWithOtherWordsIsAnInvalidStart)
{
    transfer_server server;
    message m;
    // Words 4 and 5 are not the start that open accepts, so it refuses with
    // invalid_start_condition and no session is established.
    m.u(4).u(5);
    server.network().set_message(m.m);
    std::error_code ec;
    EXPECT_FALSE(server.open(ec));
    EXPECT_EQ(ec, make_error_code(transfer_error::invalid_start_condition));
    EXPECT_FALSE(server.is_session_established());
}

TEST(TransferContexts, PreconditionsRefuseBeforeSending)
{
    transfer_protocol p;
    std::error_code ec;
    p.set_unsafe_context();
    // The unsafe context refuses a request while nothing is established.
    EXPECT_TRUE(p.context()->request(dbus_iface::system::status::get_info(), ec).empty());
    EXPECT_EQ(ec, make_error_code(transfer_error::not_established));

    p.set_secure_context();
    ec.clear();
    // In the secure context a response is refused as not_secured, while a signal is refused as
    // not_established: the two calls check different conditions first.
    EXPECT_FALSE(p.context()->response(bytes{1}, ec));
    EXPECT_EQ(ec, make_error_code(transfer_error::not_secured));
    ec.clear();
    EXPECT_FALSE(p.context()->emit_signal(dbus_iface::signal::shutdown(), ec));
    EXPECT_EQ(ec, make_error_code(transfer_error::not_established));

    ec.clear();
    // auth refuses an empty password or empty data with invalid_argument.
    EXPECT_FALSE(p.auth(L"", bytes{1}, ec));
    EXPECT_EQ(ec, make_error_code(transfer_error::invalid_argument));
    ec.clear();
    EXPECT_FALSE(p.auth(L"pw", bytes{}, ec));
    EXPECT_EQ(ec, make_error_code(transfer_error::invalid_argument));
}

TEST(TransferContexts, AMovedProtocolTakesItsContextAlong)
{
    transfer_protocol a;
    a.set_unsafe_context();
    transfer_protocol b(std::move(a));
    // The move leaves the source with no context at all.
    EXPECT_EQ(a.context(), nullptr);
    ASSERT_NE(b.context(), nullptr);
    std::error_code ec;
    // The context now judges b's flags (not established), not a's.
    EXPECT_TRUE(b.context()->request(dbus_iface::system::status::get_info(), ec).empty());
    EXPECT_EQ(ec, make_error_code(transfer_error::not_established));
}

TEST(TransferSession, IdsIncreaseAndSwitchingTakesANewOne)
{
    transfer_session first;
    transfer_session second;
    // Each new session takes a higher id than any created before it.
    EXPECT_GT(second.id(), first.id());
    EXPECT_EQ(first.user_id(), 0u);
    first.user_id(42);
    first.set_role(true);
    first.open();
    first.set_access(true);
    const auto before = first.id();
    // Switching takes a fresh id and clears the opened and accessed flags, but keeps the user id
    // and the admin role.
    first.switch_context();
    EXPECT_GT(first.id(), before);
    EXPECT_FALSE(first.is_opened());
    EXPECT_FALSE(first.is_accessed());
    EXPECT_EQ(first.user_id(), 42u);
    EXPECT_TRUE(first.is_admin());

    transfer_session moved(std::move(first));
    EXPECT_EQ(moved.user_id(), 42u);
    // The source of a move ends with user id 0 and an id below that of the session it moved into.
    EXPECT_EQ(first.user_id(), 0u);
    EXPECT_GT(moved.id(), first.id());
}

namespace {}  // namespace

TEST(Route, WithoutAContextTheRowStillDecidesAndLeavesTheCallToTheBusLibrary)
{
    // Warnings are recorded so that each row can compare exactly which lines were logged.
    ASSERT_TRUE(nrvtest::record_warnings());
    // A session whose sender never opened one, or closed it: nothing can be
    // answered, but a stop that a worker asks for must still happen.
    enum class worker_does { answer, throws, declines };
    struct row {
        const char* what;
        bool guard_refuses;
        worker_does does;
        bool ran;
        bool followed;
        const char* warning;
    };
    const row rows[] = {
        {"served", false, worker_does::answer, true, true, nullptr},
        {"guard refuses", true, worker_does::answer, false, false, "Unable to serve: Permission denied"},
        {"worker throws", false, worker_does::throws, true, false, "Unable to serve: Internal error"},
        {"worker declines", false, worker_does::declines, true, false, nullptr},
    };
    for (const row& r : rows) {
        nrvtest::logged_warnings().clear();
        // This session was never opened, so any payload read fails with not_established, and serve
        // returns NOT_YET_HANDLED in every row.
        transfer_session session;
        nrvl::StoreManager store;
        bool ran = false;
        bool followed = false;
        std::error_code read;
        const route::row under_test(
            dbus_iface::system::status::get_info(),
            [&r](transfer_session&) {
                return r.guard_refuses ? std::make_error_code(std::errc::permission_denied) : std::error_code();
            },
            [&](route::call& in, std::error_code&) {
                ran = true;
                in.payload(read);
                in.then([&followed] { followed = true; });
                if (r.does == worker_does::throws)
                    throw std::runtime_error("worker failure");
                if (r.does == worker_does::declines)
                    in.decline();
                return reply_builder::success();
            },
            "Unable to serve");
        EXPECT_EQ(under_test.serve(session, store), DBUS_HANDLER_RESULT_NOT_YET_HANDLED) << r.what;
        EXPECT_EQ(ran, r.ran) << r.what;
        EXPECT_EQ(followed, r.followed) << r.what;
        if (r.ran) {
            // The read error is checked only in rows where the worker ran.
            EXPECT_EQ(read, make_error_code(transfer_error::not_established)) << r.what;
        }
        EXPECT_EQ(nrvtest::logged_warnings(),
                  r.warning ? std::vector<std::string>{r.warning} : std::vector<std::string>{})
            << r.what;
    }
}

TEST(TransferSession, TheBoundEntryTravelsWithItsNameAndOnlyTogether)
{
    transfer_session first;
    EXPECT_EQ(first.user_id(), 0u);
    EXPECT_TRUE(first.user_name().empty());
    // bind_entry sets the id and the name together, and a context switch keeps both.
    first.bind_entry(7, "alice");
    first.set_role(false);
    const std::uint64_t before = first.id();
    first.switch_context();
    EXPECT_GT(first.id(), before);
    EXPECT_EQ(first.user_id(), 7u) << "a new handshake stage lost the binding";
    EXPECT_EQ(first.user_name(), "alice");

    // The binding follows the record into the server's table; the source
    // keeps none of it.
    transfer_session moved(std::move(first));
    EXPECT_EQ(moved.user_id(), 7u);
    EXPECT_EQ(moved.user_name(), "alice");
    EXPECT_EQ(first.user_id(), 0u);
    EXPECT_TRUE(first.user_name().empty());

    // An id bound alone carries no name that a look-up could match.
    moved.user_id(9);
    EXPECT_EQ(moved.user_id(), 9u);
    EXPECT_TRUE(moved.user_name().empty());
    const transfer_session_safe& view = moved;
    EXPECT_TRUE(view.user_name().empty());
}
