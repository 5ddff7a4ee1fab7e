// The request reader, the parser and the origin check on arbitrary bytes,
// arriving in arbitrary segments: whatever a peer sends, the reader stays
// under its cap, the answer is the 400 reply, the 404 reply or a handler's
// (never the 500 of a parser that threw), and a body reaches a handler only
// when its length matches "Content-Length".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nrvface_http/http_server.h"
#include "nrvface_http/request.h"
#include "nrvface_http/request_reader.h"
#include "nrvface_http/response_builder.h"

namespace {

const http::request_guard guard({"http://127.0.0.1:8080"}, {"127.0.0.1", "localhost", "::1"});

http::handler_table make_table()
{
    http::handler_table table;
    for (const char* path : {"/", "/status", "/make_user", "/close"}) {
        for (const http::method m : {http::method::get, http::method::post}) {
            table.register_handler(m, path, [](const std::string& body) { return "handled:" + body; });
        }
    }
    return table;
}

const http::handler_table table = make_table();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the segment length, so the fuzzer also tries
    // requests that arrive a byte at a time.
    const std::size_t segment = static_cast<std::size_t>(data[0]) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;

    http::request_reader reader;
    while (left != 0 && !reader.complete()) {
        const std::size_t n = left < segment ? left : segment;
        reader.feed(bytes, n);
        bytes += n;
        left -= n;
    }
    if (!reader.complete())
        reader.finish();
    if (reader.size() > http::request_reader::default_cap)
        std::abort();

    const std::string text = reader.text();
    const std::string reply = table.answer(text, guard);
    if (reply == http::internal_error_reply())
        std::abort();
    if (reply != http::bad_request_reply() && reply != http::not_found_reply() && reply.rfind("handled:", 0) != 0)
        std::abort();

    http::request req = http::parse(text);
    const unsigned long long length = http::get_content_length(req);
    http::check_content_length(req);
    if (!req.body.empty() && req.body.size() != length)
        std::abort();
    if (reply.rfind("handled:", 0) == 0 && reply.substr(8) != req.body)
        std::abort();
    return 0;
}
