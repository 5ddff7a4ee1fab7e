// Route rows of the test server (support/test_server.h) against callers on
// the private system bus: what the guard and the worker decide reaches the
// caller as one reply envelope, and a failing worker does not stop the
// server.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "foundation/cast.h"
#include "session/bus_names.h"
#include "session/network_protocol.h"
#include "session/reply.h"
#include "session/system_iface.h"
#include "session/transfer_words.h"
#include "support/bus_monitor.h"
#include "support/private_bus.h"
#include "support/private_connection.h"
#include "support/test_server.h"

namespace sys = dbus_iface::system;
using namespace nrvtest;

namespace {

// The well-known name that the test server owns on the private bus. Every call in these tests is
// addressed to it.
constexpr const char* server_name = dbus::bus::server;
using header_word = transfer_protocol_header;
using phase_word = transfer_protocol_phase;

// A caller with a plain session on a connection of its own, speaking the
// plain words of an open session itself: (2, 16[, payload]) out, and the
// envelope as the payload of (2, 128) back.
class plain_caller {
public:
    // The session is opened once, in the constructor, so that every later ask runs inside that
    // session. The Open call must be confirmed with no error.
    plain_caller()
    {
        m_net.set_connection(m_connection.get());
        m_net.set_destination(server_name);
        m_net.set_interface(sys::session::open());
        std::error_code ec;
        EXPECT_TRUE(m_net.request(word(header_word::open_plain), word(phase_word::confirm_required), ec))
            << ec.message();
    }

    // Points the protocol at the given member, sends the unsafe_data and request words (with the
    // payload when one is given), then reads the whole answer. If the request fails, it returns an
    // empty reply_builder and leaves the reason in ec. The header must echo the one that was sent,
    // and the phase must be response.
    reply_builder ask(dbus_iface::iface&& method, const std::optional<bytes>& payload, std::error_code& ec)
    {
        m_net.set_interface(std::move(method));
        const unsigned header = word(header_word::unsafe_data);
        const unsigned phase = word(phase_word::request);
        if (!(payload ? m_net.request(header, phase, *payload, ec) : m_net.request(header, phase, ec)))
            return reply_builder();
        // The status word of the answer is not checked here. Only the envelope, which is the
        // answer's payload, is handed back for reading.
        auto [answer_header, answer_phase, status, envelope] = m_net.receive_total(ec);
        EXPECT_EQ(answer_header, header);
        EXPECT_EQ(answer_phase, word(phase_word::response));
        return reply_builder(envelope);
    }

private:
    private_connection m_connection;
    network_protocol m_net;
};

class RouteBus : public ::testing::Test {
protected:
    // system_bus() is called before each test, so the shared private bus is obtained before any
    // server or connection is made.
    void SetUp() override { system_bus(); }
};

}  // namespace

TEST_F(RouteBus, TheGuardAndTheWorkerDecideTheOneEnvelope)
{
    test_server server;
    plain_caller caller;
    struct row {
        const char* what;
        std::string member;
        std::optional<bytes> payload;
        reply_status_code status;
        int error;  // 0: no error record
        const char* category;
        const char* message;
        std::string data;
    };
    // Row order matters: the Verdict row right after Throw shows that the server still serves once
    // a worker has thrown. An error of 0 means there is no error record, so its category and
    // message are expected empty.
    const row rows[] = {
        {"guard refuses", "Guarded", std::nullopt, reply_status_code::failure, 13, "generic", "Permission denied", ""},
        {"worker's error", "Error", std::nullopt, reply_status_code::failure, 4105, "DBus server",
         "Client isn't registered", ""},
        {"worker throws", "Throw", std::nullopt, reply_status_code::failure, 4106, "DBus server", "Internal error", ""},
        {"served after a throw", "Verdict", cast::to_vector(std::string("x")), reply_status_code::true_value, 0, "", "",
         ""},
        {"no payload", "Verdict", std::nullopt, reply_status_code::false_value, 0, "", "", ""},
        {"worker gives nothing", "Nothing", std::nullopt, reply_status_code::failure, 4106, "DBus server",
         "Internal error", ""},
        {"short success", "Empty", std::nullopt, reply_status_code::success, 0, "", "", ""},
        {"worker answered first", "Twice", std::nullopt, reply_status_code::true_value, 0, "", "", ""},
    };
    for (const row& r : rows) {
        std::error_code ec;
        reply_builder answer = caller.ask(route_member(r.member), r.payload, ec);
        ASSERT_FALSE(ec) << r.what << ": " << ec.message();
        EXPECT_EQ(answer.status().code(), r.status) << r.what;
        EXPECT_EQ(answer.error().value(), r.error) << r.what;
        EXPECT_EQ(answer.error().category(), r.category) << r.what;
        EXPECT_EQ(answer.error().message(), r.message) << r.what;
        // Only the payload row sends "x", and every row expects an empty buffer, so a worker's
        // verdict shows in the status code and not in the data.
        EXPECT_EQ(cast::to_string(answer.buffer()), r.data) << r.what;
    }
    std::error_code ec;
    // GuardedRuns answers with how often the Guarded worker has run. Zero shows that the guard
    // refused before the worker was reached.
    reply_builder runs = caller.ask(route_member("GuardedRuns"), std::nullopt, ec);
    EXPECT_EQ(cast::to_integer<unsigned>(runs.buffer()), 0u) << "a refused call ran its worker";
}

TEST_F(RouteBus, EachCallGetsExactlyOneAnswer)
{
    test_server server;
    // The monitor watches the whole bus, so it sees the server's replies to the peer's calls. That
    // lets the test count answers instead of waiting for them.
    bus_monitor monitor(system_bus().address());
    private_connection peer;
    const std::string s = server.unique_name();
    // The session is opened with a blocking call. The route calls after it are sent without
    // waiting, so each keeps only its serial.
    ASSERT_TRUE(peer.call_words(server_name, "/ru/corvane/system/session", "ru.corvane.system.session", "Open",
                                {word(header_word::open_plain), word(phase_word::confirm_required)}));
    auto send = [&](const char* member) {
        return peer.send_words(server_name, "/ru/corvane/test", "ru.corvane.test.route", member,
                               {word(header_word::unsafe_data), word(phase_word::request)});
    };
    struct row {
        const char* member;
        int type;
    };
    // Decline is the only member expected to end in a bus error. Every other row, including
    // refusals, throws and empty workers, is expected to get a method return, because its failure
    // travels inside the envelope.
    const row rows[] = {
        {"Guarded", DBUS_MESSAGE_TYPE_METHOD_RETURN}, {"Error", DBUS_MESSAGE_TYPE_METHOD_RETURN},
        {"Throw", DBUS_MESSAGE_TYPE_METHOD_RETURN},   {"Nothing", DBUS_MESSAGE_TYPE_METHOD_RETURN},
        {"Twice", DBUS_MESSAGE_TYPE_METHOD_RETURN},   {"Decline", DBUS_MESSAGE_TYPE_ERROR},
    };
    std::vector<std::uint32_t> serials;
    // All rows are sent before any answer is awaited. The serials are stored in row order, so
    // index i of serials belongs to rows[i].
    for (const row& r : rows)
        serials.push_back(send(r.member));
    // The server still serves after all of them; two rounds so that any
    // late second answer is seen too.
    for (int round = 0; round < 2; ++round)
        monitor.collect_until_reply(s, send("Empty"));

    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // replies_to keeps only messages sent by the server's unique name s that answer this
        // serial, so any second answer from the server would make the count 2.
        const auto replies = monitor.replies_to(s, serials[i]);
        ASSERT_EQ(replies.size(), 1u) << rows[i].member;
        EXPECT_EQ(replies.front().type, rows[i].type) << rows[i].member;
    }
}

// A call taken for later waits while the server serves others, and gets
// exactly one answer once its worker gives one, from a later turn of the
// loop; a worker that throws after taking its call is answered at once,
// and never again; a caller that left meanwhile costs the server nothing.
TEST_F(RouteBus, ACallTakenForLaterIsAnsweredOnceWhileOthersAreServed)
{
    test_server server;
    bus_monitor monitor(system_bus().address());
    private_connection peer;
    const std::string s = server.unique_name();
    const auto opened = [&](private_connection& c) {
        return c.call_words(server_name, "/ru/corvane/system/session", "ru.corvane.system.session", "Open",
                            {word(header_word::open_plain), word(phase_word::confirm_required)});
    };
    // Sends the plain unsafe_data request on connection c without waiting, and returns the serial
    // of that call.
    const auto send = [&](private_connection& c, const char* member) {
        return c.send_words(server_name, "/ru/corvane/test", "ru.corvane.test.route", member,
                            {word(header_word::unsafe_data), word(phase_word::request)});
    };
    ASSERT_TRUE(opened(peer));
    // Later is held by its worker until Release. LaterThrow throws after taking its call, so it
    // must be answered at once.
    const std::uint32_t later = send(peer, "Later");
    const std::uint32_t thrown = send(peer, "LaterThrow");
    {
        // A second caller opens its own session, sends Later and closes before any answer. The
        // server must go on serving the first caller after this.
        private_connection leaving;
        ASSERT_TRUE(opened(leaving));
        send(leaving, "Later");
        leaving.close();
    }
    const std::uint32_t meanwhile = send(peer, "Empty");
    // Waiting for the Empty reply, then for the thrown call's reply, proves that both are served
    // while Later is still held.
    monitor.collect_until_reply(s, meanwhile);
    monitor.collect_until_reply(s, thrown);
    EXPECT_EQ(monitor.replies_to(s, meanwhile).size(), 1u);
    EXPECT_TRUE(monitor.replies_to(s, later).empty()) << "answered before its worker gave the answer";

    // Release lets the held Later call be answered. Release's own reply must come first, because
    // Later is answered only on a later turn of the loop.
    const std::uint32_t release = send(peer, "Release");
    monitor.collect_until_reply(s, later);
    // Two further Empty rounds give any late second answer to Later or LaterThrow time to show up
    // in the counts below.
    for (int round = 0; round < 2; ++round)
        monitor.collect_until_reply(s, send(peer, "Empty"));
    const auto& seen = monitor.messages();
    // at gives the index of the server's first reply to a serial among all messages seen. If there
    // is none, it gives seen.size().
    const auto at = [&](std::uint32_t serial) {
        return std::find_if(seen.begin(), seen.end(),
                            [&](const auto& m) { return m.sender == s && m.reply_serial == serial; }) -
               seen.begin();
    };
    for (const std::uint32_t serial : {later, thrown, release}) {
        const auto replies = monitor.replies_to(s, serial);
        ASSERT_EQ(replies.size(), 1u) << serial;
        EXPECT_EQ(replies.front().type, DBUS_MESSAGE_TYPE_METHOD_RETURN) << serial;
    }
    EXPECT_LT(at(release), at(later));
}

TEST_F(RouteBus, AFollowUpRunsAfterItsOwnAnswer)
{
    test_server server;
    bus_monitor monitor(system_bus().address());
    private_connection peer;
    const std::string s = server.unique_name();
    ASSERT_TRUE(peer.call_words(server_name, "/ru/corvane/system/session", "ru.corvane.system.session", "Open",
                                {word(header_word::open_plain), word(phase_word::confirm_required)}));
    // Stop is sent without blocking. The test then watches the bus for both the Stop reply and the
    // Shutdown signal, which Stop is expected to trigger as a follow-up.
    const std::uint32_t stop = peer.send_words(server_name, "/ru/corvane/test", "ru.corvane.test.route", "Stop",
                                               {word(header_word::unsafe_data), word(phase_word::request)});
    // Collecting ends when the server emits Shutdown. A reply sent before the signal has already
    // been recorded by then.
    monitor.collect_until([&](const bus_monitor::seen& m) { return m.sender == s && m.member == "Shutdown"; });
    const auto& seen = monitor.messages();
    auto reply = std::find_if(seen.begin(), seen.end(), [&](const auto& m) { return m.reply_serial == stop; });
    auto signal = std::find_if(seen.begin(), seen.end(), [&](const auto& m) { return m.member == "Shutdown"; });
    ASSERT_NE(reply, seen.end()) << "the call was not answered";
    ASSERT_NE(signal, seen.end()) << "the follow-up did not run";
    EXPECT_EQ(reply->type, DBUS_MESSAGE_TYPE_METHOD_RETURN);
    // Bus order must show the Stop reply before the Shutdown signal, so the follow-up runs only
    // after the call has its answer.
    EXPECT_LT(reply - seen.begin(), signal - seen.begin()) << "the follow-up ran before the answer";
    EXPECT_EQ(server.wait_exit(), 0) << "the server did not stop cleanly, or leaked";
}
