/*
 * Turns the raw text of an HTTP request into a request. split_request() cuts the text at CRLF into
 * lines, with the body as the last element. The parser takes method, path and version from the
 * first line and "Name: value" pairs from the rest, and the length helpers check the body against
 * Content-Length. Method and header names become enum values by their position in the tables
 * below. Temporary copies are wiped before they are released, since a request can carry a
 * password.
 */
#include "nrvface_http/request.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "foundation/secret.h"
#include "foundation/util.h"

namespace http {

namespace {

// The position of each word is its http::method value, as get_method() casts the index, so the
// order here must match that enum.
constexpr std::array<std::string_view, 8> kMethods = {"OPTIONS", "GET",    "HEAD",  "POST",
                                                      "PUT",     "DELETE", "TRACE", "CONNECT"};

// Likewise the index of each name is its headers::request value, so an entry inserted or moved
// renumbers every header after it.
constexpr std::array<std::string_view, 45> kHeaders = {
    "Accept",
    "Accept-Charset",
    "Accept-Encoding",
    "Accept-Language",
    "Allow",
    "Authorization",
    "Cache-Control",
    "Connection",
    "Content-Disposition",
    "Content-Encoding",
    "Content-Language",
    "Content-Length",
    "Content-Location",
    "Content-MD5",
    "Content-Range",
    "Content-Type",
    "Content-Version",
    "Date",
    "Derived-From",
    "Expect",
    "Expires",
    "From",
    "Host",
    "If-Match",
    "If-Modified-Since",
    "If-None-Match",
    "If-Range",
    "If-Unmodified-Since",
    "Last-Modified",
    "Link",
    "Max-Forwards",
    "MIME-Version",
    "Pragma",
    "Proxy-Authorization",
    "Range",
    "Referer",
    "Title",
    "TE",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
    "Upgrade-Insecure-Requests",
    "User-Agent",
    "Via",
    "Warning",
};

// The pieces of a split hold parts of the request, a password among them.
void wipe_all(std::vector<std::string>& pieces) noexcept
{
    for (auto& piece : pieces)
        foundation::wipe(piece);
    pieces.clear();
}

}  // namespace

namespace headers {

// The match is exact and case-sensitive: "content-length" maps to request::unknown, not to
// Content-Length.
request get_header(const std::string& name)
{
    for (std::size_t i = 0; i < kHeaders.size(); ++i) {
        if (kHeaders[i] == name)
            return static_cast<request>(i);
    }
    return request::unknown;
}

}  // namespace headers

// Header keys are enum values, so only the values and the body are wiped.
void wipe(request& req) noexcept
{
    foundation::wipe(req.body);
    for (auto& [key, value] : req.headers)
        foundation::wipe(value);
    req.headers.clear();
}

// Example: "GET / HTTP/1.1\r\nHost: a\r\n\r\nx\r\ny" gives "GET / HTTP/1.1", "Host: a" and
// "x\r\ny". Without an empty line, the last element is whatever follows the final CRLF, possibly
// empty. The result therefore always has at least one element, and its last is taken as the body.
std::vector<std::string> split_request(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            lines.emplace_back(text, pos);
            return lines;
        }
        if (end == pos) {
            // The empty line: everything after it is the body, line breaks
            // and all.
            lines.emplace_back(text, end + 2);
            return lines;
        }
        lines.emplace_back(text, pos, end - pos);
        pos = end + 2;
    }
}

// Example: "GET / HTTP/1.1\r\n\r\nx" finds the empty line at 14 and gives 18, the offset of "x";
// npos means the head is not yet complete.
std::size_t body_offset(const std::string& text)
{
    // A text opening with CRLF has an empty head, and its body starts right after it.
    if (text.starts_with("\r\n"))
        return 2;
    const std::size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? std::string::npos : end + 4;
}

http::method parser::get_method(const std::string& word)
{
    for (std::size_t i = 0; i < kMethods.size(); ++i) {
        if (kMethods[i] == word)
            return static_cast<http::method>(i);
    }
    // Any word not in the table, a lower-case method included, reads as GET.
    return method::get;
}

std::string parser::get_path(const std::string& target)
{
    // The query is cut off, so "/a?b=1" gives "/a"; with no '?', find() gives npos and the whole
    // target is kept.
    return target.substr(0, target.find('?'));
}

int parser::get_protocol(const std::string& word)
{
    if (word == "HTTP/1.0")
        return static_cast<int>(protocol::http_1_0);
    if (word == "HTTP/2")
        return static_cast<int>(protocol::http_2);
    // Every other word, an unknown version included, counts as HTTP/1.1; request_guard reads the
    // version through this same call.
    return static_cast<int>(protocol::http_1_1);
}

void parser::parse_main_line(const std::string& line)
{
    std::vector<std::string> pieces = util::split(line, ' ');
    // A line of fewer than three words leaves method, path and protocol as they were; words past
    // the third are ignored.
    if (pieces.size() >= 3) {
        m_request.method = get_method(pieces[0]);
        m_request.path = get_path(pieces[1]);
        m_request.protocol = get_protocol(pieces[2]);
    }
    wipe_all(pieces);
}

parser& parser::parse(const std::string& text)
{
    std::vector<std::string> lines = split_request(text);
    // split_request() never returns an empty vector, so front() is always there.
    parse_main_line(lines.front());
    // The last element is the body and is never read as a header. The request line is read as one,
    // but it only becomes a header if splitting it at ": " gives exactly two pieces.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::vector<std::string> pieces = util::split(lines[i], std::string(": "));
        if (pieces.size() == 2)
            m_request.headers.try_emplace(headers::get_header(pieces[0]), std::move(pieces[1]));
        wipe_all(pieces);
    }
    // For a single-line text, that line is both the request line and the body; it was parsed above
    // before being moved out here.
    m_request.body = std::move(lines.back());
    wipe_all(lines);
    return *this;
}

request parse(const std::string& text)
{
    parser p;
    p.parse(text);
    return std::move(p.get_header_ref());
}

unsigned long long get_content_length(const request& req)
{
    const auto it = req.headers.find(headers::request::content_length);
    if (it == req.headers.end())
        return 0;
    const char* start = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    // strtoull accepts leading blanks and stops at the first non-digit, so "12abc" gives 12; no
    // digits at all, or an overflow, gives 0, the same as no header.
    const unsigned long long value = std::strtoull(start, &end, 10);
    if (end == start || errno == ERANGE)
        return 0;
    return value;
}

void check_content_length(request& req)
{
    // A missing header reads as 0, so any nonempty body without one is wiped, as is any body whose
    // size differs from the declared length.
    if (get_content_length(req) != req.body.size())
        foundation::wipe(req.body);
}

}  // namespace http
