#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

// The request side of the connector's HTTP: what the panel and the proxy send
// and how a received text becomes a request.
//
// The reading is deliberately narrow, and its oddities are what the peers
// rely on, so a general HTTP library would not do:
// - the text is split at "\r\n" up to the first empty line; what follows it
//   is the body, whatever it holds;
// - the request line is split at every single space and needs three pieces,
//   else method, path and protocol keep their defaults (GET, "", HTTP/1.1);
//   an unknown or lower-case method word reads as GET;
// - a header line is one that splits at ": " into exactly two pieces
//   ("Name:value" is no header); names are compared exactly, every unknown
//   name shares one key, and the first occurrence of a key wins;
// - a body whose length differs from "Content-Length" (first occurrence,
//   leading decimal digits, 0 when absent or unreadable) counts as empty.
namespace http {

enum class method : int {
    options = 0,
    get = 1,
    head = 2,
    post = 3,
    put = 4,
    delete_ = 5,
    trace = 6,
    connect = 7,
};

enum class protocol : int {
    http_1_0 = 0,
    http_1_1 = 1,
    http_2 = 2,
};

namespace headers {

// The known request headers; every other name reads as unknown (45).
enum class request : int {
    accept = 0,
    accept_charset,
    accept_encoding,
    accept_language,
    allow,
    authorization,
    cache_control,
    connection,
    content_disposition,
    content_encoding,
    content_language,
    content_length,
    content_location,
    content_md5,
    content_range,
    content_type,
    content_version,
    date,
    derived_from,
    expect,
    expires,
    from,
    host,
    if_match,
    if_modified_since,
    if_none_match,
    if_range,
    if_unmodified_since,
    last_modified,
    link,
    max_forwards,
    mime_version,
    pragma,
    proxy_authorization,
    range,
    referer,
    title,
    te,
    trailer,
    transfer_encoding,
    upgrade,
    upgrade_insecure_requests,
    user_agent,
    via,
    warning,
    unknown = 45,
};

// Exact (case-sensitive) name to key.
request get_header(const std::string& name);

}  // namespace headers

struct request {
    http::method method = method::get;
    std::string path;
    int protocol = static_cast<int>(protocol::http_1_1);
    std::unordered_map<headers::request, std::string> headers;
    std::string body;
};

// Zeroes the body and every header value (a body may carry a password), then
// empties them.
void wipe(request& req) noexcept;

class parser {
public:
    parser& parse(const std::string& text);
    request& get_header_ref() { return m_request; }
    request get_header() const { return m_request; }

    void parse_main_line(const std::string& line);
    static http::method get_method(const std::string& word);
    // The target before its first "?".
    static std::string get_path(const std::string& target);
    static int get_protocol(const std::string& word);

private:
    request m_request;
};

// A fresh parser over text, its request moved out.
request parse(const std::string& text);

// The lines of a request text as the parser sees them: every line of the
// head (request line first), then the body as the last element; at least one
// element. Shared with the reader and the origin check, so all three agree on
// where the head ends.
std::vector<std::string> split_request(const std::string& text);

// Offset of the body in text (just after the first empty line), or npos
// while no empty line has arrived.
std::size_t body_offset(const std::string& text);

// "Content-Length" as the server reads it: 0 when absent; otherwise the
// leading decimal number after white space, 0 when there are no digits or
// the number is out of range.
unsigned long long get_content_length(const request& req);

// Empties the body when its length differs from get_content_length.
void check_content_length(request& req);

}  // namespace http
