// The server on loopback, driven by a raw socket client: how requests are
// gathered, answered, refused and ended.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nrvface_http/envelope.h"
#include "nrvface_http/http_server.h"
#include "nrvface_http/response_builder.h"
#include "support/served.h"

namespace {

using namespace std::chrono_literals;
using nrvtest::connect_to;
using nrvtest::read_to_end;
using nrvtest::send_all;

// The reply each test expects whenever the echo route handles a request; tests compare whole reply
// bytes against it.
const std::string success = app::response::make_response(app::response::code::success);

std::string echo_request(const std::string& body, const std::string& extra_head = "")
{
    // Content-Length is derived from the body, so every such request is complete; extra_head lines
    // go between Host and Content-Length.
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_head +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends text and reads the whole answer.
nrvtest::received ask(int port, const std::string& text)
{
    const int fd = connect_to("127.0.0.1", port);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(send_all(fd, text));
    // The read runs until the peer closes or 5 s pass, and the result also tells whether it ended
    // in EOF or a reset.
    nrvtest::received got = read_to_end(fd, 5s);
    ::close(fd);
    return got;
}

TEST(Server, HeadAndBodyInSeparateSegmentsAreOneRequest)
{
    nrvtest::served server;
    const std::string body = R"({"username":"alice","filename":"alice"})";
    const std::string text = echo_request(body);
    // This is the byte count up to and including the empty line; the body is then sent as 10 bytes
    // followed by the rest.
    const std::size_t head = text.size() - body.size();
    const int fd = connect_to("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, text.substr(0, head)));
    // The pauses make each piece likely to arrive as its own read, so the server must keep
    // gathering until the announced body is in.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(send_all(fd, text.substr(head, 10)));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(send_all(fd, text.substr(head + 10)));
    const nrvtest::received got = read_to_end(fd, 5s);
    ::close(fd);
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(got.text, success);
    // bodies() records what the handler saw, here the whole body, once.
    EXPECT_EQ(server.bodies(), std::vector<std::string>{body});
}

TEST(Server, RequestsPastTheCapAreAnsweredWithAnEmptyBodyAndTheReplyArrives)
{
    nrvtest::served server;
    // Both sizes are past the reader's cap, one far past. The handler still runs, with an empty
    // body, and the peer sees a clean close rather than a reset.
    for (const std::size_t size : {std::size_t{5000}, std::size_t{300000}}) {
        SCOPED_TRACE(size);
        const nrvtest::received got = ask(server.port(), echo_request(std::string(size, 'x')));
        EXPECT_TRUE(got.eof);
        EXPECT_FALSE(got.reset);
        EXPECT_EQ(got.text, success);
    }
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{"", ""}));
}

TEST(Server, LongRepliesAreWrittenWhole)
{
    nrvtest::served server;
    // A small window and a late reader: the reply must wait for room.
    const int fd = connect_to("127.0.0.1", server.port(), 16384);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The pause lets the reply fill the small window before the client reads anything.
    std::this_thread::sleep_for(200ms);
    const nrvtest::received got = read_to_end(fd, 10s);
    ::close(fd);
    EXPECT_TRUE(got.eof);
    // Checking the size first gives a short failure message; the full check uses == so a mismatch
    // does not print both long strings.
    EXPECT_EQ(got.text.size(), nrvtest::big_reply().size());
    EXPECT_TRUE(got.text == nrvtest::big_reply());
}

TEST(Server, PeersThatCloseAtOnceCostNothing)
{
    nrvtest::served server;
    // Twenty connections close before sending anything; handled() stays at 1 below, so none of
    // them reached a handler.
    for (int i = 0; i < 20; ++i) {
        const int fd = connect_to("127.0.0.1", server.port());
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // Ending the sending side with nothing sent is an empty request: 404.
    const int fd = connect_to("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    const nrvtest::received got = read_to_end(fd, 5s);
    ::close(fd);
    // shutdown(SHUT_WR) ends the request with no bytes, which parses to an empty path and gets 404
    // without running a handler.
    EXPECT_EQ(got.text, http::not_found_reply());
    EXPECT_EQ(ask(server.port(), echo_request("{}")).text, success);
    // The server must also drop its side of the twenty connections closed at once.
    EXPECT_TRUE(nrvtest::eventually([&] { return server.open_connections() == 0; }, 5s));
    EXPECT_EQ(server.handled(), 1);
}

TEST(Server, IdleAndIncompleteConnectionsEndAtTheDeadlineWithoutAReply)
{
    nrvtest::served_options options;
    // The 5 s deadline is also the bound the test uses to show the asked request was not held up
    // behind the idle ones.
    options.limits.deadline = 5s;
    nrvtest::served server(options);
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(connect_to("127.0.0.1", server.port()));
        ASSERT_GE(idle.back(), 0);
    }
    const int partial = connect_to("127.0.0.1", server.port());
    // This announces 10 body bytes and sends 5, so the request never completes.
    ASSERT_TRUE(send_all(partial, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12345"));

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(server.port(), echo_request("{}")).text, success);
    // Answered while the idle ones still held their places.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    // At least the 100 idle connections are still open when the answer arrives.
    EXPECT_GE(server.open_connections(), 100u);

    idle.push_back(partial);
    for (const int fd : idle) {
        const nrvtest::received got = read_to_end(fd, 5s);
        // Each idle or partial connection ends at the deadline with nothing written, by a close or
        // a reset.
        EXPECT_TRUE(got.eof || got.reset);
        EXPECT_EQ(got.text, "");
        ::close(fd);
    }
    // The partial request's 5 bytes never reach the handler.
    EXPECT_EQ(server.bodies(), std::vector<std::string>{"{}"});
    EXPECT_TRUE(nrvtest::eventually([&] { return server.open_connections() == 0; }, 5s));
}

TEST(Server, ConnectionsPastTheCapAreClosedAtOnce)
{
    nrvtest::served_options options;
    // Only two connections are allowed at once; a third gets no reply and ends well within the 5 s
    // read limit.
    options.limits.max_connections = 2;
    nrvtest::served server(options);
    const int first = connect_to("127.0.0.1", server.port());
    const int second = connect_to("127.0.0.1", server.port());
    // Waiting until both count makes sure the third connection meets the cap.
    ASSERT_TRUE(nrvtest::eventually([&] { return server.open_connections() == 2; }, 5s));
    const auto asked = std::chrono::steady_clock::now();
    const nrvtest::received refused = ask(server.port(), echo_request("{}"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(refused.text, "");
    ::close(first);
    ::close(second);
    EXPECT_TRUE(nrvtest::eventually([&] { return server.open_connections() == 0; }, 5s));
    EXPECT_EQ(ask(server.port(), echo_request("{}")).text, success);
    // handled() is 1: the refused request never ran its handler.
    EXPECT_EQ(server.handled(), 1);
}

TEST(Server, ForeignOriginOrHostGets400AndNoHandlerRuns)
{
    nrvtest::served server;
    // A foreign Origin, the literal "null" origin and a foreign Host with a port are all refused
    // with 400, and the connection still closes cleanly.
    for (const char* head : {"Origin: http://evil.test\r\n", "Origin: null\r\n", "Host: evil.test:8080\r\n"}) {
        SCOPED_TRACE(head);
        const nrvtest::received got = ask(server.port(), echo_request("{}", head));
        EXPECT_EQ(got.text, http::bad_request_reply());
        EXPECT_TRUE(got.eof);
    }
    EXPECT_EQ(ask(server.port(), echo_request("{}", "Origin: http://127.0.0.1:8080\r\n")).text, success);
    EXPECT_EQ(server.handled(), 1);
}

TEST(Server, ThrowingHandlerGets500AndTheServerGoesOn)
{
    nrvtest::served server;
    EXPECT_EQ(ask(server.port(), "GET /throw HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").text, http::internal_error_reply());
    // A second request after the 500 shows the loop kept serving.
    EXPECT_EQ(ask(server.port(), echo_request("{}")).text, success);
}

TEST(Server, QuitAfterReplyLetsTheReplyOutFirst)
{
    nrvtest::served server;
    // The /close route stops the loop only after its success reply has arrived in full; the Host
    // port 1 is ignored by the host check.
    const nrvtest::received got = ask(server.port(), "GET /close HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    EXPECT_EQ(got.text, success);
    EXPECT_TRUE(nrvtest::eventually([&] { return !server.loop_running(); }, 5s));
}

std::string listeners(int port)
{
    // ss lists listening TCP sockets with numeric addresses, no header line, filtered to this
    // port.
    const std::string command = "ss -ltnH 'sport = :" + std::to_string(port) + "'";
    // pclose as deleter closes the pipe on every path; if popen fails the pointer is null and the
    // loop reads nothing.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char line[512];
    while (pipe && std::fgets(line, sizeof line, pipe.get()) != nullptr)
        out += line;
    return out;
}

TEST(Server, ListensOnTheGivenAddressesOnly)
{
    struct row {
        std::vector<std::string> addresses;
        std::vector<std::string> expected;
    };
    const std::vector<row> rows = {
        {{"127.0.0.1"}, {"127.0.0.1:"}},
        {*http::listen_addresses("localhost"), {"127.0.0.1:", "[::1]:"}},
    };
    for (const row& r : rows) {
        nrvtest::served_options options;
        options.addresses = r.addresses;
        nrvtest::served server(options);
        const std::string ss = listeners(server.port());
        SCOPED_TRACE(ss);
        // The fourth column is the local address and port.
        std::vector<std::string> local;
        std::istringstream lines(ss);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string state, recv_q, send_q, address;
            // The columns are State, Recv-Q and Send-Q, then the local address and port.
            fields >> state >> recv_q >> send_q >> address;
            local.push_back(address);
        }
        std::vector<std::string> expected;
        for (const std::string& address : r.expected)
            expected.push_back(address + std::to_string(server.port()));
        EXPECT_EQ(local, expected);
        // Each address answers, and the peer check finds its clients in
        // the table of their family; an IPv6 client reaching 127.0.0.1
        // through a mapped address is listed in tcp6.
        std::vector<std::string> clients = r.addresses;
        clients.push_back("::ffff:127.0.0.1");
        for (const std::string& address : clients) {
            SCOPED_TRACE(address);
            const int fd = connect_to(address, server.port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, echo_request("{}")));
            EXPECT_EQ(read_to_end(fd, 5s).text, success);
            ::close(fd);
        }
    }
}

TEST(Server, SetupRefusesBadPortsAndAddressesWithAnError)
{
    struct row {
        std::vector<std::string> addresses;
        int port;
    };
    // This port is free when taken and is used by the rows that must fail on the address rather
    // than the port.
    const int port = nrvtest::free_port();
    // Ports outside 1..65535 fail. So do both wildcards, the name localhost (which
    // listen_addresses expands beforehand), an empty list, an empty entry and the three-part
    // "1.2.3". Each gives G_IO_ERROR_INVALID_ARGUMENT with a non-empty message.
    const std::vector<row> rows = {
        {{"127.0.0.1"}, 0},        {{"127.0.0.1"}, -1}, {{"127.0.0.1"}, 65536}, {{"127.0.0.1"}, 70000},
        {{"0.0.0.0"}, port},       {{"::"}, port},      {{"localhost"}, port},  {{}, port},
        {{"127.0.0.1", ""}, port}, {{"1.2.3"}, port},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.addresses) + " " + std::to_string(r.port));
        HttpServer server(http::request_guard({}, {}));
        GError* error = nullptr;
        EXPECT_FALSE(server.setup(r.addresses, r.port, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
        EXPECT_NE(std::string(error->message), "");
        g_error_free(error);
    }

    // A port in use fails the whole, with GLib's own error.
    HttpServer first(http::request_guard({}, {}));
    ASSERT_TRUE(first.setup({"127.0.0.1"}, port, nullptr));
    HttpServer second(http::request_guard({}, {}));
    GError* error = nullptr;
    EXPECT_FALSE(second.setup({"::1", "127.0.0.1"}, port, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE));
    g_error_free(error);
}

TEST(Server, ListenAddressesOfAConfiguredAddress)
{
    using list = std::vector<std::string>;
    EXPECT_EQ(http::listen_addresses("localhost"), (list{"127.0.0.1", "::1"}));
    EXPECT_EQ(http::listen_addresses("127.0.0.1"), list{"127.0.0.1"});
    EXPECT_EQ(http::listen_addresses("::1"), list{"::1"});
    EXPECT_EQ(http::listen_addresses("10.1.2.3"), list{"10.1.2.3"});
    // Refused are the empty text, the two wildcards, other host names, localhost in another case
    // and an address with a leading blank.
    for (const char* refused : {"", "0.0.0.0", "::", "example.test", "LOCALHOST", " 127.0.0.1"})
        EXPECT_FALSE(http::listen_addresses(refused)) << refused;
}

}  // namespace
