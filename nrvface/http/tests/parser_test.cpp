// The request texts the panel, the proxy and stray clients send, read the way
// the peers rely on, and the reader that gathers them from a connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nrvface_http/http_server.h"
#include "nrvface_http/request.h"
#include "nrvface_http/request_reader.h"
#include "nrvface_http/response_builder.h"

namespace {

// Each handler answers with its name and the body it was given, so a row
// shows where the request went and with which body.
http::handler_table routes()
{
    http::handler_table table;
    // Each handler puts its own name before the bar, so a row's expected reply shows which route
    // won; the part after the bar matches that row's body column.
    table.register_handler(http::method::get, "/", [](const std::string& b) { return "root|" + b; });
    table.register_handler(http::method::get, "/status", [](const std::string& b) { return "status|" + b; });
    table.register_handler(http::method::get, "/disk_list", [](const std::string& b) { return "disk_list|" + b; });
    table.register_handler(http::method::post, "/make_user", [](const std::string& b) { return "make_user|" + b; });
    // A second handler for the same method and path: the rows still expect "make_user|…", so the
    // first registration stays and this one is never called.
    table.register_handler(http::method::post, "/make_user", [](const std::string&) { return std::string("second"); });
    return table;
}

const http::request_guard open_guard({}, {"127.0.0.1"});

// The text with a Host line after its request line, as an HTTP/1.1 client
// sends it, for the routing; a text without a line break stays as it is.
std::string with_host(const std::string& text)
{
    const std::size_t at = text.find("\r\n");
    if (at == std::string::npos || text.find("Host: ") != std::string::npos)
        return text;
    return text.substr(0, at + 2) + "Host: 127.0.0.1\r\n" + text.substr(at + 2);
}

TEST(Parser, RequestTextsRouteAsTheirFirstLineAndLengthSay)
{
    struct row {
        const char* what;
        std::string text;
        http::method method;
        const char* path;
        int protocol;
        std::string body;   // after the length test
        std::string reply;  // the handler's answer, or the 404 reply
    };
    // The 404 reply is taken once and reused by every row that no handler matches, including rows
    // whose request line fails to parse and leaves the path empty.
    const std::string not_found = http::not_found_reply();
    // The rows pin down a lenient reading. A lower-case method still routes, an unknown method
    // word reads as GET, HTTP/1.0 reads as protocol 0 and HTTP/9 falls back to 1. A doubled space
    // or a missing protocol empties the path, which gives 404. Only "Name: value" with a blank
    // counts as a header, the first Content-Length wins and only its leading digits count. The
    // body survives only when its byte count equals that length.
    const std::vector<row> rows = {
        {"no empty line", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n", http::method::get, "/status", 1, "",
         "status|"},
        {"a query", "GET /status?a=1&b=2 HTTP/1.1\r\n\r\n", http::method::get, "/status", 1, "", "status|"},
        {"a lower-case method", "get /disk_list HTTP/1.1\r\n\r\n", http::method::get, "/disk_list", 1, "",
         "disk_list|"},
        {"an unknown word", "FETCH /disk_list HTTP/1.0\r\n\r\n", http::method::get, "/disk_list", 0, "", "disk_list|"},
        {"OPTIONS /", "OPTIONS / HTTP/1.1\r\n\r\n", http::method::options, "/", 1, "", not_found},
        {"two spaces", "GET  /status HTTP/1.1\r\n\r\n", http::method::get, "", 1, "", not_found},
        {"a two-word line", "POST /status\r\n\r\n", http::method::get, "", 1, "", not_found},
        {"an unknown protocol", "GET / HTTP/9\r\n\r\n", http::method::get, "/", 1, "", "root|"},
        {"HTTP/2", "GET / HTTP/2\r\n\r\n", http::method::get, "/", 2, "", "root|"},
        {"':' without a blank", "POST /make_user HTTP/1.1\r\nContent-Length:5\r\n\r\nhello", http::method::post,
         "/make_user", 1, "", "make_user|"},
        {"two Content-Length lines", "POST /make_user HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello",
         http::method::post, "/make_user", 1, "hello", "make_user|hello"},
        {"5abc with 5 bytes", "POST /make_user HTTP/1.1\r\nContent-Length: 5abc\r\n\r\nhello", http::method::post,
         "/make_user", 1, "hello", "make_user|hello"},
        {"letters only", "POST /make_user HTTP/1.1\r\nContent-Length: abc\r\n\r\nhello", http::method::post,
         "/make_user", 1, "", "make_user|"},
        {"no Content-Length", "POST /make_user HTTP/1.1\r\n\r\nhello", http::method::post, "/make_user", 1, "",
         "make_user|"},
        {"line breaks in the body", "POST /make_user HTTP/1.1\r\nContent-Length: 8\r\n\r\na\r\n\r\nb\r\n",
         http::method::post, "/make_user", 1, "a\r\n\r\nb\r\n", "make_user|a\r\n\r\nb\r\n"},
        {"a body of another length", "POST /make_user HTTP/1.1\r\nContent-Length: 4\r\n\r\nhello", http::method::post,
         "/make_user", 1, "", "make_user|"},
        {"nothing at all", "", http::method::get, "", 1, "", not_found},
        // HTTP/1.1, and nowhere to name the host.
        {"no line break", "GET /status HTTP/1.1", http::method::get, "/status", 1, "", http::bad_request_reply()},
    };
    const http::handler_table table = routes();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The body column is compared only after check_content_length, which empties the body
        // whenever the announced length differs from the bytes after the empty line.
        http::request req = http::parse(r.text);
        http::check_content_length(req);
        EXPECT_EQ(req.method, r.method);
        EXPECT_EQ(req.path, r.path);
        EXPECT_EQ(req.protocol, r.protocol);
        EXPECT_EQ(req.body, r.body);
        // answer takes the raw text, not the parsed request, and applies the guard first. In the
        // "no line break" row with_host finds no CRLF, so that HTTP/1.1 request has no Host and
        // gets 400.
        EXPECT_EQ(table.answer(with_host(r.text), open_guard), r.reply);
    }
}

TEST(Parser, HeadersKeepTheirFirstOccurrenceAndUnknownNamesShareOneKey)
{
    // Lines after the first empty line are body, so the trailing "Host: body" never becomes a
    // header.
    const http::request req = http::parse("GET / HTTP/1.1\r\nHost: a\r\nX-One: 1\r\nHost: b\r\nX-Two: 2\r\n"
                                          "host: c\r\nA: b: c\r\nUser-Agent: \r\n\r\nHost: body");
    using key = http::headers::request;
    // There are only three keys: host, user_agent, and the single unknown key that X-One, X-Two,
    // the lower-case host and "A" all map to.
    ASSERT_EQ(req.headers.size(), 3u);
    // The first Host wins; the later "Host: b" does not replace it.
    EXPECT_EQ(req.headers.at(key::host), "a");
    // "host" is not "Host", and it comes after X-One.
    EXPECT_EQ(req.headers.at(key::unknown), "1");
    // A name with nothing after ": " still gets an entry, holding an empty value.
    EXPECT_EQ(req.headers.at(key::user_agent), "");
    // get_header maps a name to its key by exact spelling, so the lower-case "content-length"
    // below falls to unknown.
    EXPECT_EQ(http::headers::get_header("Warning"), key::warning);
    EXPECT_EQ(http::headers::get_header("Accept"), key::accept);
    EXPECT_EQ(http::headers::get_header("content-length"), key::unknown);
}

TEST(Parser, ContentLengthReadsLeadingDigitsOnly)
{
    struct row {
        const char* value;
        unsigned long long length;
    };
    // Leading blanks are skipped and digits are read up to the first other character, so "5abc"
    // gives 5 and "0x10" stops after the 0. No digits, or a value too large for the type, gives 0.
    const std::vector<row> rows = {
        {"38", 38}, {"  7", 7}, {"5abc", 5}, {"abc", 0}, {"", 0}, {"99999999999999999999999", 0}, {"0x10", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        http::request req;
        req.headers[http::headers::request::content_length] = r.value;
        EXPECT_EQ(http::get_content_length(req), r.length);
    }
    // A request with no Content-Length entry at all also counts as length 0.
    EXPECT_EQ(http::get_content_length(http::request{}), 0u);
}

TEST(Parser, HandlerTableAnswersThrowsAndRefusals)
{
    http::handler_table table;
    int ran = 0;
    // Both handlers bump ran, so the counter shows which requests reached a handler and which the
    // guard stopped first.
    table.register_handler(http::method::get, "/throw", [&](const std::string&) -> std::string {
        ++ran;
        throw std::runtime_error("handler failed");
    });
    table.register_handler(http::method::get, "/ok", [&](const std::string&) {
        ++ran;
        return std::string("ok");
    });
    const http::request_guard guard({"http://127.0.0.1:8080"}, {"127.0.0.1"});
    EXPECT_EQ(table.answer("GET /throw HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", guard), http::internal_error_reply());
    EXPECT_EQ(table.answer("GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8\r\n\r\n", guard), "ok");
    EXPECT_EQ(ran, 2);
    // An Origin missing from the guard's list gets 400, and ran staying at 2 below shows the
    // handler never ran.
    EXPECT_EQ(table.answer("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.test\r\n\r\n", guard),
              http::bad_request_reply());
    // The Host is judged before routing: /nothing has no handler, yet the reply is 400, not 404.
    EXPECT_EQ(table.answer("GET /nothing HTTP/1.1\r\nHost: evil.test\r\n\r\n", guard), http::bad_request_reply());
    // An HTTP/1.1 request must name its host; an HTTP/1.0 one need not.
    EXPECT_EQ(table.answer("GET /ok HTTP/1.1\r\n\r\n", guard), http::bad_request_reply());
    EXPECT_EQ(ran, 2);
    // Only HTTP/1.1 requires a Host line; the same request as HTTP/1.0 reaches the handler.
    EXPECT_EQ(table.answer("GET /ok HTTP/1.0\r\n\r\n", guard), "ok");
    EXPECT_EQ(ran, 3);
    // Without a default handler of its own the table answers 404.
    EXPECT_EQ(table.answer("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", guard), http::not_found_reply());
    // Once set, the default handler takes every path without a handler of its own, in place of the
    // 404.
    table.set_default_handler([](const std::string&) { return std::string("default"); });
    EXPECT_EQ(table.answer("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", guard), "default");
}

// feed reports completion once the head reaches its empty line and as many body bytes as
// Content-Length announces have arrived. A length past the cap, a negative length or no length at
// all completes with the head alone. Filling the reader also completes it without an empty line,
// as the 4000 + 96 byte row shows.
TEST(Reader, RequestIsCompleteOnceHeadAndAnnouncedBodyAreIn)
{
    struct row {
        const char* what;
        std::vector<std::string> segments;
        // After which segment the request is complete; -1: not after any.
        int complete_after;
    };
    const std::string head = "POST /make_user HTTP/1.1\r\nContent-Length: 11\r\n\r\n";
    const std::vector<row> rows = {
        {"head, then body", {head, "hello world"}, 1},
        {"head in pieces", {"POST /make_user HTTP/1.1\r\nConte", "nt-Length: 11\r\n", "\r", "\n", "hello world"}, 4},
        {"body in pieces", {head + "hello", " ", "world"}, 2},
        {"all at once", {head + "hello world"}, 0},
        {"more body than announced", {head + "hello world, and more"}, 0},
        {"no Content-Length", {"POST /make_user HTTP/1.1\r\n\r\n"}, 0},
        {"a length past the cap", {"POST /make_user HTTP/1.1\r\nContent-Length: 5000\r\n\r\n"}, 0},
        {"a negative length", {"POST /make_user HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}, 0},
        {"no empty line yet", {"GET /status HTTP/1.1\r\n", "Host: 127.0.0.1\r\n"}, -1},
        {"an empty first line", {"\r\n"}, 0},
        {"4096 bytes of head", {std::string(4000, 'a'), std::string(96, 'b')}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        http::request_reader reader;
        // This stays -1 unless some feed returns true; the loop stops there, so later segments are
        // never fed.
        int complete_after = -1;
        std::string sent;
        for (std::size_t i = 0; i < r.segments.size(); ++i) {
            // The reader must not report complete before the segment that finishes it.
            EXPECT_FALSE(reader.complete());
            sent += r.segments[i];
            if (reader.feed(r.segments[i].data(), r.segments[i].size())) {
                complete_after = static_cast<int>(i);
                break;
            }
        }
        EXPECT_EQ(complete_after, r.complete_after);
        // text keeps every byte fed, including body bytes past the announced length, as in the
        // "more body than announced" row.
        EXPECT_EQ(reader.text(), sent);
    }
}

TEST(Reader, CapCutsTheRequestAndItsBodyCountsAsEmpty)
{
    // The 5000 body bytes go after a Content-Length of 4000; the reader stops at its cap, so the
    // kept text holds fewer body bytes than announced.
    const std::string body(5000, 'x');
    const std::string text = "POST /make_user HTTP/1.1\r\nContent-Length: 4000\r\n\r\n" + body;
    http::request_reader reader;
    EXPECT_TRUE(reader.feed(text.data(), text.size()));
    // size equals default_cap and room is 0: the extra bytes are dropped, and the text does not
    // grow past the cap.
    EXPECT_EQ(reader.size(), http::request_reader::default_cap);
    EXPECT_EQ(reader.room(), 0u);
    http::request req = http::parse(reader.text());
    // The cut body no longer matches the 4000 announced, so check_content_length leaves it empty.
    http::check_content_length(req);
    EXPECT_EQ(req.body, "");

    http::request_reader ended;
    ended.feed("GET /status HTTP/1.1\r\n", 22);
    // finish completes a request that has no empty line, as when the peer stops sending; parse
    // still reads the request line from what arrived.
    ended.finish();
    EXPECT_TRUE(ended.complete());
    EXPECT_EQ(http::parse(ended.text()).path, "/status");
}

}  // namespace
