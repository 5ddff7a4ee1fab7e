// Who may talk to the connector: the Origin and Host rule that keeps other
// web pages out, and the reading of the kernel's socket tables that names
// the owner of a peer's socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nrvface_http/peer_check.h"
#include "nrvface_http/request_guard.h"

namespace {

// Each row's head is tried twice: once in an HTTP/1.0 request, where a missing Host is allowed,
// and once in an HTTP/1.1 request that adds a good Host after it.
TEST(Guard, ForeignOriginsAndHostsAreRefused)
{
    // The constructor brackets "::1" as "[::1]", which is what host_part() keeps from
    // "[::1]:8080"; names without a colon are compared as given.
    const http::request_guard guard({"http://127.0.0.1:8080", "http://localhost:8080"},
                                    {"127.0.0.1", "localhost", "::1", "10.0.0.7"});
    struct row {
        const char* what;
        std::string head;
        bool allowed;
    };
    // Origins are matched whole, scheme and port included, but without regard to case; a Host is
    // matched on its name alone, its port dropped.
    const std::vector<row> rows = {
        {"neither header", "", true},
        {"the panel's origin", "Origin: http://127.0.0.1:8080\r\n", true},
        {"its other name, other case", "origin: HTTP://LOCALHOST:8080\r\n", true},
        {"a foreign page", "Origin: http://evil.test\r\n", false},
        {"another port", "Origin: http://127.0.0.1:8081\r\n", false},
        {"an opaque origin", "Origin: null\r\n", false},
        {"an empty origin", "Origin: \r\n", false},
        {"without the blank", "ORIGIN:http://evil.test\r\n", false},
        {"a second origin", "Origin: http://127.0.0.1:8080\r\nOrigin: http://evil.test\r\n", false},
        {"a loopback host with any port", "Host: 127.0.0.1:1\r\n", true},
        {"no port", "Host: localhost\r\n", true},
        {"upper case", "HOST: LocalHost:8080\r\n", true},
        {"IPv6 loopback", "Host: [::1]:8080\r\n", true},
        {"the configured address", "Host: 10.0.0.7:8080\r\n", true},
        {"a rebound name", "Host: evil.test:8080\r\n", false},
        {"a longer name", "Host: localhost.evil.test\r\n", false},
        {"an empty host", "Host: \r\n", false},
        {"a second host", "Host: 127.0.0.1\r\nHost: evil.test\r\n", false},
        {"both fine", "Host: 127.0.0.1:8080\r\nOrigin: http://localhost:8080\r\n", true},
        {"other headers named alike", "X-Origin: http://evil.test\r\nHosts: evil.test\r\n", true},
        // An image or a link on another page: no Origin, but the browser
        // says the request is not the page's own.
        {"another page's image", "Sec-Fetch-Site: same-site\r\nSec-Fetch-Dest: image\r\n", false},
        {"another site's link", "sec-fetch-site: Cross-Site\r\n", false},
        {"the panel's fetch", "Sec-Fetch-Site: same-site\r\nOrigin: http://127.0.0.1:8080\r\n", true},
        {"typed in the address bar", "Sec-Fetch-Site: none\r\n", true},
        {"the connector's own page", "Sec-Fetch-Site: same-origin\r\n", true},
    };
    // The appended Host never rescues a refused row, because the loop in allows() stops at the
    // first header that fails, before it reaches the good one.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(guard.allows("POST /remove_user HTTP/1.0\r\n" + r.head + "\r\n{}"), r.allowed);
        // Under HTTP/1.1 with a Host of its own: every Host counts, so a
        // good one added changes nothing.
        EXPECT_EQ(guard.allows("POST /remove_user HTTP/1.1\r\n" + r.head + "Host: localhost\r\n\r\n{}"), r.allowed);
    }
    // The body is no head: what it holds decides nothing.
    EXPECT_TRUE(
        guard.allows("GET / HTTP/1.1\r\nHost: localhost\r\n\r\nOrigin: http://evil.test\r\nHost: evil.test\r\n"));
    // A head cut off before its empty line still counts, up to its last line.
    EXPECT_FALSE(guard.allows("GET /close HTTP/1.1\r\nHost: evil.test\r\n"));
}

// HTTP/1.1 requires "Host" and answers its absence with 400; HTTP/1.0 does
// not. The version is the request line's, read as the parser reads it.
TEST(Guard, AnHttp11RequestWithoutHostIsRefused)
{
    // No origins are listed, so any request with an Origin is refused; these rows test the Host
    // rule alone.
    const http::request_guard guard({}, {"127.0.0.1"});
    struct row {
        const char* what;
        std::string text;
        bool allowed;
    };
    // "no version at all" has two words, so no version is found and the missing Host is allowed,
    // while "HTTP/9" reads as HTTP/1.1 and is refused. In "Host only in the body", the header sits
    // in the last element, which allows() never reads.
    const std::vector<row> rows = {
        {"HTTP/1.1 without Host", "GET /status HTTP/1.1\r\n\r\n", false},
        {"HTTP/1.1 POST without Host", "POST /make_user HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", false},
        {"HTTP/1.1 with Host", "GET /status HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n\r\n", true},
        {"Host in another case, without the blank", "GET /status HTTP/1.1\r\nhost:127.0.0.1\r\n\r\n", true},
        {"HTTP/1.0 without Host", "GET /status HTTP/1.0\r\n\r\n", true},
        {"HTTP/1.0 with Host", "GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", true},
        {"an unknown version reads as HTTP/1.1", "GET /status HTTP/9\r\n\r\n", false},
        {"no version at all", "GET /status\r\n\r\n", true},
        {"Host only in the body", "GET /status HTTP/1.1\r\n\r\nHost: 127.0.0.1\r\n", false},
        {"a head cut off before its empty line", "GET /status HTTP/1.1\r\n", false},
        {"a request line alone", "GET /status HTTP/1.1", false},
        {"a header named alike", "GET /status HTTP/1.1\r\nX-Host: 127.0.0.1\r\n\r\n", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(guard.allows(r.text), r.allowed);
    }
}

TEST(Guard, NoOriginPassesWithoutThePanelsPort)
{
    const http::request_guard guard({}, {"127.0.0.1"});
    // The empty origin list refuses even the panel's own Origin.
    EXPECT_FALSE(guard.allows("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:8080\r\n\r\n"));
    EXPECT_TRUE(guard.allows("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"));
    // host_part() trims blanks and keeps an IPv6 address with its brackets. Without a closing
    // bracket it keeps the whole trimmed text. Otherwise it cuts at the first colon, so "a:80:90"
    // gives "a".
    EXPECT_EQ(http::request_guard::host_part(" [::1]:80 "), "[::1]");
    EXPECT_EQ(http::request_guard::host_part("[::1"), "[::1");
    EXPECT_EQ(http::request_guard::host_part("a:80:90"), "a");
}

// Lines as the kernel writes them: 127.0.0.1 is 0100007F (the address's
// 32-bit word as a little-endian machine holds it), port 8080 is 1F90 and
// 54321 D431; ::1 is three zero words and 01000000.
const char* const kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 100 1 0 100 0 0 10 0\n"
    "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 101 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 102 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:D432 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n"
    "   4: 0100007F:D433 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 12x4        0 103\n"
    "   5: 0100007F:D434 0100007F:1F90\n"
    "   6: 100007F:D435 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 104\n";
const char* const kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:D431 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000   999        0 200 1 0 20 4 30 10 -1\n"
    "   1: 0000000000000000FFFF00000100007F:D436 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000    65534        0 201 1 0 20 4 30 10 -1\n";

// find_owner() takes the peer's end as local and the server's as remote, so the line found is the
// peer's own socket, and its uid column names the peer's owner.
TEST(Peer, TablesNameTheOwnerOfThePeersSocket)
{
    const uint8_t lo4[4] = {127, 0, 0, 1};
    uint8_t lo6[16] = {};
    // lo6 is ::1: every byte zero but the last.
    lo6[15] = 1;
    using http::peer::find_owner;
    using http::peer::from_ipv4;
    using http::peer::from_ipv6;
    const auto server4 = from_ipv4(lo4, 8080);
    const auto server6 = from_ipv6(lo6, 8080);
    struct row {
        const char* what;
        const char* table;
        http::peer::endpoint peer;
        http::peer::endpoint server;
        std::optional<uid_t> owner;
    };
    const std::vector<row> rows = {
        {"the peer's line, not ours", kTcp, from_ipv4(lo4, 54321), server4, 1000},
        {"our own end the other way", kTcp, server4, from_ipv4(lo4, 54321), 0},
        {"a closed peer", kTcp, from_ipv4(lo4, 0xD432), server4, 0},
        {"an unreadable uid", kTcp, from_ipv4(lo4, 0xD433), server4, std::nullopt},
        {"a short line", kTcp, from_ipv4(lo4, 0xD434), server4, std::nullopt},
        {"a short address", kTcp, from_ipv4(lo4, 0xD435), server4, std::nullopt},
        {"no such socket", kTcp, from_ipv4(lo4, 1), server4, std::nullopt},
        {"IPv6", kTcp6, from_ipv6(lo6, 54321), server6, 999},
        {"a mapped IPv4 peer", kTcp6, from_ipv4(lo4, 0xD436), server4, 65534},
        {"nothing", "", server4, server4, std::nullopt},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(find_owner(r.table, r.peer, r.server), r.owner);
    }
}

// parse_field() wants exactly 8 or 32 hex digits, a colon, and exactly 4 hex digits for the port.
TEST(Peer, FieldsParseOnlyInTheKernelsShape)
{
    // The word 0x0100007F is copied as the machine holds it, which on a little-endian machine
    // gives the bytes 127, 0, 0, 1.
    const auto v4 = http::peer::parse_field("0100007F:1F90");
    ASSERT_TRUE(v4);
    const uint8_t lo4[4] = {127, 0, 0, 1};
    EXPECT_EQ(*v4, http::peer::from_ipv4(lo4, 8080));
    // from_chars rejects a leading '+', so "+F90" fails. "1F9", "1F900" and "0100007F:1F90:" fail
    // on the port's length, and "01000007F" fails on the address's.
    for (const char* bad : {"", ":", "0100007F", "0100007F:1F9", "0100007F:1F900", "0100007G:1F90", "0100007F:+F90",
                            "01000007F:1F90", "0100007F:1F90:"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(http::peer::parse_field(bad));
    }
}

}  // namespace
