/*
 * Tests the connector record, the plain HTTP getter and connector termination. The state payload
 * is compared byte by byte for each state, and apply is checked against announcements with valid,
 * empty, invalid and out-of-range values. gurl::get and try_terminate_connector run against
 * one_shot_listener, a loopback server on its own thread. It accepts one connection and hands back
 * the request it read, so a test can check exactly what was sent.
 */
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connector_handler.h"
#include "database/requests.h"
#include "gurl.h"
#include "testsupport/loopback.h"

namespace {

using namespace nrvopen;
using namespace std::chrono_literals;

// The answers are compared with bytes worked out from the item list format:
// a u64 length of what follows, then each item as a u32 length and its bytes.
TEST(ConnectorState, PayloadCarriesAddressAndPortOnlyWhileRunning)
{
    // One case: a name that identifies the row in failure messages, the record, and the exact
    // bytes expected.
    struct row {
        const char* name;
        ConnectorContext context;
        bytes expected;
    };
    // Worked from the format: "no connector" is length 8 then one 4-byte item holding 2. "started"
    // holds 1 and leaves out its address and port. "running" is 29 = (4+4) for state 0, (4+9) for
    // "localhost" and (4+4) for port 80, all little-endian.
    const std::vector<row> rows = {
        {"no connector", {}, {8, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0}},
        {"started, address kept back",
         {connector_state::started, "127.0.0.1", 8080},
         {8, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}},
        {"running",
         {connector_state::running, "localhost", 80},
         {29, 0,   0,   0,   0,   0,   0,   0,   4,   0,   0, 0, 0, 0, 0,  0, 9, 0, 0,
          0,  'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 4, 0, 0, 0, 80, 0, 0, 0}},
    };
    // Streaming the row name makes a failing case identify itself.
    for (const row& r : rows)
        EXPECT_EQ(connector_handler::state_payload(r.context), r.expected) << r.name;
}

TEST(ConnectorState, AnnouncementsChangeTheRecordAsTheirPortSays)
{
    // before is the record going in, address and port are the announcement, accepted is apply's
    // result, and after is the record expected afterwards.
    struct row {
        const char* name;
        ConnectorContext before;
        std::string address;
        std::int32_t port;
        bool accepted;
        ConnectorContext after;
    };
    // A record started but not yet announced, holding the address and port configured for it.
    const ConnectorContext configured{connector_state::started, "127.0.0.1", 8080};
    const ConnectorContext running{connector_state::running, "localhost", 80};
    // The rows cover the range rules. Ports 0 to 65535 are taken, while an empty or invalid
    // address keeps the earlier one but still takes the port. A port outside the range is refused
    // and leaves the record as it was. -1 sets the state to none and leaves the address and port
    // in place.
    const std::vector<row> rows = {
        {"valid address and port", {}, "localhost", 80, true, running},
        {"port 0 is valid", {}, "10.1.2.3", 0, true, {connector_state::running, "10.1.2.3", 0}},
        {"top port", {}, "localhost", 65535, true, {connector_state::running, "localhost", 65535}},
        // nrvface started by nrvopen announces no address of its own.
        {"empty address keeps the configured one",
         configured,
         "",
         9000,
         true,
         {connector_state::running, "127.0.0.1", 9000}},
        {"invalid address kept out",
         configured,
         "256.0.0.1",
         9000,
         true,
         {connector_state::running, "127.0.0.1", 9000}},
        {"port above the range", running, "127.0.0.1", 65536, false, running},
        {"negative port other than -1", running, "127.0.0.1", -2, false, running},
        {"-1 keeps address and port", running, "127.0.0.1", -1, true, {connector_state::none, "localhost", 80}},
    };
    for (const row& r : rows) {
        // Each row starts from its own copy, so no row sees another's changes.
        ConnectorContext context = r.before;
        EXPECT_EQ(connector_handler::apply(context, ConnectorInfo(r.address, r.port)), r.accepted) << r.name;
        EXPECT_EQ(context.state, r.after.state) << r.name;
        EXPECT_EQ(context.ip, r.after.ip) << r.name;
        EXPECT_EQ(context.port, r.after.port) << r.name;
    }
}

TEST(ConnectorState, EmptyAnnouncementReadsAsGone)
{
    ConnectorContext context{connector_state::running, "localhost", 80};
    ConnectorInfo info;
    // An announcement read from no bytes at all.
    info.deserialize({});
    EXPECT_TRUE(connector_handler::apply(context, info));
    EXPECT_EQ(context.state, connector_state::none);
    // After the change, the payload is the same as the "no connector" row's.
    EXPECT_EQ(connector_handler::state_payload(context), (bytes{8, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0}));
}

// A listener on the loopback that accepts one connection, reads the request
// and then does what the test says: answer, close, or hold the connection
// open.
class one_shot_listener {
public:
    enum class mode { answer, close, hold };

    // The port is left 0 so the system picks a free one, which getsockname reads back. The serving
    // thread starts only after the socket listens, so a client can connect as soon as the
    // constructor returns.
    explicit one_shot_listener(mode how) : m_how(how)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // A failure at any step throws, so a test never runs against a listener without a port.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 1) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        m_port = ntohs(address.sin_port);
        m_received = std::async(std::launch::async, [this] { return serve(); });
    }
    ~one_shot_listener()
    {
        // Releasing the promise ends a hold-mode wait at once instead of after 10 seconds. The
        // thread is awaited before the listening socket closes.
        m_release.set_value();
        // After received() has consumed the future it is no longer valid, and waiting on it then
        // is not allowed.
        if (m_received.valid())
            m_received.wait();
        ::close(m_fd);
    }

    int port() const { return m_port; }
    // Blocks until serve returns. It can be called only once, because get consumes the future.
    std::string received() { return m_received.get(); }

private:
    std::string serve()
    {
        const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            return {};
        std::string request;
        char chunk[512];
        // The request is read in every mode: closing on unread bytes would
        // reset the connection instead of ending it.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::read(peer, chunk, sizeof(chunk));
            if (got <= 0)
                break;
            request.append(chunk, static_cast<std::size_t>(got));
        }
        if (m_how == mode::answer) {
            // A fixed reply with an empty body, which the getter test expects back byte for byte.
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            (void)!::write(peer, reply.data(), reply.size());
        }
        if (m_how == mode::hold)
            m_released.wait_for(10s);
        ::close(peer);
        return request;
    }

    mode m_how;
    int m_fd = -1;
    int m_port = 0;
    std::promise<void> m_release;
    // m_release is declared before this member, so the promise exists when its future is taken.
    std::shared_future<void> m_released = m_release.get_future().share();
    std::future<std::string> m_received;
};

TEST(Gurl, GetSendsTheRequestAndReturnsTheFirstAnswer)
{
    one_shot_listener listener(one_shot_listener::mode::answer);
    GError* error = nullptr;
    // The Host header must carry the listener's port, which is why the expected request is built
    // after the call.
    const std::string answer = gurl::get("127.0.0.1", listener.port(), "/close", &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const std::string expected = "GET /close HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener.port()) +
                                 "\r\nUser-Agent: nrvopen\r\nConnection: keep-alive\r\n\r\n";
    EXPECT_EQ(listener.received(), expected);
}

TEST(Gurl, FailuresGiveAnEmptyAnswer)
{
    {
        // Nobody listens: the connection fails and says why.
        GError* error = nullptr;
        // free_port gives a port with no listener, so the connection is refused.
        EXPECT_EQ(gurl::get("127.0.0.1", nrvtest::free_port(), "/close", &error), "");
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) << error->message;
        g_clear_error(&error);
    }
    {
        // Closed without an answer: nothing read, and no error to show.
        one_shot_listener listener(one_shot_listener::mode::close);
        GError* error = nullptr;
        // An orderly close with nothing read gives an empty answer and no error.
        EXPECT_EQ(gurl::get("127.0.0.1", listener.port(), "/close", &error), "");
        EXPECT_EQ(error, nullptr);
    }
    {
        // Accepted and never answered: the read gives up after the time-out.
        one_shot_listener listener(one_shot_listener::mode::hold);
        GError* error = nullptr;
        const auto start = std::chrono::steady_clock::now();
        // This overload takes a time-out of 1. The bounds below allow it one second with slack,
        // and the hold listener never answers.
        EXPECT_EQ(gurl::get("127.0.0.1", listener.port(), "/close", 1, &error), "");
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << error->message;
        g_clear_error(&error);
        // At least 900 ms shows the time-out was waited out; under 5 s shows it did not run to the
        // listener's 10-second hold.
        EXPECT_GE(waited, 900ms);
        EXPECT_LT(waited, 5s);
    }
}

TEST(Gurl, TerminateContactsOnlyAnAnnouncedConnector)
{
    // Started but never announced: nothing is sent, and the address given
    // would fail if it were tried.
    ConnectorContext started{connector_state::started, "127.0.0.1", 1};
    // Returning true for a record that is not running means there was nothing to do.
    EXPECT_TRUE(connector_handler::try_terminate_connector(started));
    ConnectorContext none;
    EXPECT_TRUE(connector_handler::try_terminate_connector(none));

    one_shot_listener listener(one_shot_listener::mode::answer);
    ConnectorContext running{connector_state::running, "127.0.0.1", listener.port()};
    EXPECT_TRUE(connector_handler::try_terminate_connector(running));
    // Only the running record reaches the listener, with the close request.
    EXPECT_NE(listener.received().find("GET /close HTTP/1.1\r\n"), std::string::npos);
}

}  // namespace
