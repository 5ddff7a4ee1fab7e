// One request and its reply envelope through remote::call, against the route
// rows of the test server (session/tests/support/test_server.h) on a private
// system bus.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/dbus_client.h"
#include "client/remote_call.h"
#include "foundation/cast.h"
#include "session/bus_names.h"
#include "session/network_error.h"
#include "session/system_iface.h"
#include "session/transfer_error.h"
#include "support/handshake.h"
#include "support/private_bus.h"
#include "support/test_server.h"

using namespace nrvtest;
namespace sys = dbus_iface::system;

namespace {

class RemoteCall : public ::testing::Test {
protected:
    // system_bus() runs before each test so that the private system bus is up before any client or
    // server in the test connects to DBUS_BUS_SYSTEM; the returned reference is not kept.
    void SetUp() override { system_bus(); }

    // After the test server is up: a forked server must not inherit this
    // process's shared connection.
    void open_session()
    {
        // The order is connect, address the server, set the Open descriptor, then open. A failed
        // ASSERT here returns only from open_session and not from the test, so the rows that
        // follow still run against a client that is not open.
        std::error_code ec;
        ASSERT_TRUE(m_client.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
        address_server(m_client);
        m_client.protocol().network().set_interface(sys::session::open());
        ASSERT_TRUE(m_client.protocol().open(false, ec)) << ec.message();
    }

    // The client uses the opener name from misc::get_server_bus_name, the same name a second
    // DbusClient in this process could not take, so each test has exactly one such client.
    DbusClient m_client{misc::get_server_bus_name()};
};

// A code that a previous call left behind; every call must clear it.
std::error_code stale()
{
    // io_error is only a nonzero code that differs from every code the rows expect. A call that
    // leaves ec untouched then fails both the ec.value() check and the is_remote_error check.
    return std::make_error_code(std::errc::io_error);
}

}  // namespace

TEST_F(RemoteCall, TheEnvelopeBecomesStatusAndPayloadOrTheRemoteError)
{
    test_server server;
    open_session();
    struct row {
        const char* what;
        std::string member;
        std::optional<bytes> payload;
        int error;  // 0: none
        const char* category;
        const char* message;
        reply_status_code status;
        std::string data;
    };
    // Each row names a route member of the test server, and a present payload selects the overload
    // that sends data. For example, "yes" sends "x" to Verdict and expects true_value, while "no"
    // sends nothing and expects false_value. Rows with error 0 require the stale code to come back
    // cleared, including "Failure", whose failure status carries no error code.
    const row rows[] = {
        {"error record", "Error", std::nullopt, 4105, "DBus server", "Client isn't registered",
         reply_status_code::failure, ""},
        {"worker failed", "Throw", std::nullopt, 4106, "DBus server", "Internal error", reply_status_code::failure, ""},
        {"empty payload, no error", "Empty", std::nullopt, 0, "", "", reply_status_code::success, ""},
        {"yes", "Verdict", cast::to_vector(std::string("x")), 0, "", "", reply_status_code::true_value, ""},
        {"no", "Verdict", std::nullopt, 0, "", "", reply_status_code::false_value, ""},
        {"bare failure is no error code", "Failure", std::nullopt, 0, "", "", reply_status_code::failure, ""},
    };
    for (const row& r : rows) {
        std::error_code ec = stale();
        remote::reply answer = r.payload ? remote::call(m_client.protocol(), route_member(r.member), *r.payload, ec)
                                         : remote::call(m_client.protocol(), route_member(r.member), ec);
        // is_remote_error must hold exactly for the codes decoded from an error record in the
        // reply envelope, and never for a cleared code.
        EXPECT_EQ(ec.value(), r.error) << r.what;
        EXPECT_EQ(remote::is_remote_error(ec), r.error != 0) << r.what;
        if (r.error != 0) {
            EXPECT_STREQ(ec.category().name(), r.category) << r.what;
            EXPECT_EQ(ec.message(), r.message) << r.what;
        }
        EXPECT_EQ(answer.status.code(), r.status) << r.what;
        EXPECT_EQ(cast::to_string(answer.payload), r.data) << r.what;
    }

    // get_info is answered by the test server's echo, which returns the sent payload behind an
    // "echo:" mark.
    std::error_code ec = stale();
    remote::reply echo =
        remote::call(m_client.protocol(), sys::status::get_info(), cast::to_vector(std::string("abc")), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(cast::to_string(echo.payload), "echo:abc");
}

TEST_F(RemoteCall, FailuresBeforeAnyEnvelopeAreTheirOwnCodes)
{
    test_server server;
    open_session();
    // Nobody owns the destination: the bus answers for it.
    m_client.protocol().network().set_destination("ru.corvane.nobody");
    // The bus itself answers for the missing owner, and remote::call maps that answer to
    // network_error::not_processed with an empty reply.
    std::error_code ec;
    remote::reply answer = remote::call(m_client.protocol(), route_member("Empty"), ec);
    EXPECT_EQ(ec, make_error_code(network_error::not_processed)) << ec.message();
    EXPECT_FALSE(remote::is_remote_error(ec)) << "the exchange failed; no peer answered";
    EXPECT_EQ(answer.status.code(), reply_status_code::failure) << "a call that got no envelope reads as success";
    EXPECT_TRUE(answer.payload.empty());

    // No session open: nothing is sent.
    DbusClient unopened(dbus::bus::helper);
    // This client uses the helper name because a second client with the opener name would be
    // turned away at connect. It is connected and addressed but never opened.
    ASSERT_TRUE(unopened.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
    address_server(unopened);
    // The payload overload is used here so that the not-established refusal is also shown for a
    // call that carries data.
    answer = remote::call(unopened.protocol(), route_member("Empty"), bytes{1}, ec);
    EXPECT_EQ(ec, make_error_code(transfer_error::not_established));
    EXPECT_FALSE(remote::is_remote_error(ec));
    EXPECT_EQ(answer.status.code(), reply_status_code::failure);
}

TEST_F(RemoteCall, ASecureSessionCarriesTheRequestAndItsEnvelopeEncrypted)
{
    test_server server;
    std::error_code ec;
    ASSERT_TRUE(m_client.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
    address_server(m_client);
    const auto& cred = credentials::get();
    ASSERT_TRUE(secure_handshake(m_client, cred, cred.user_password, ec)) << ec.message();
    // The checks below go through a context known to be secure, so each result has crossed the
    // encrypted path.
    ASSERT_TRUE(m_client.protocol().context()->is_secure());

    // The guard lets an opened session through, and its worker runs.
    remote::reply answer = remote::call(m_client.protocol(), route_member("Guarded"), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.status.code(), reply_status_code::success);
    // GuardedRuns answers with a count read as unsigned. A value of 1 shows that the Guarded
    // worker ran exactly once.
    answer = remote::call(m_client.protocol(), route_member("GuardedRuns"), ec);
    EXPECT_EQ(cast::to_integer<unsigned>(answer.payload), 1u);
    // In the plain rows, Verdict gave true_value for a payload and false_value for none. A single
    // zero byte turns into false_value if the zero is lost after decryption.
    answer = remote::call(m_client.protocol(), route_member("Verdict"), bytes{0}, ec);
    EXPECT_EQ(answer.status.code(), reply_status_code::true_value) << "the encrypted payload was not read";
    answer = remote::call(m_client.protocol(), route_member("Error"), ec);
    EXPECT_EQ(ec.value(), 4105);
    EXPECT_STREQ(ec.category().name(), "DBus server");
}
