/*
 * Assembles response text by appending the status line and each header line to m_stream in the
 * order of the calls, so code() must come first. content() stores the body and writes its
 * Content-Length. get_response() closes the head with an empty line and appends the body. The http
 * helpers at the end build fixed replies with no body, each closing the connection.
 */
#include "nrvface_http/response_builder.h"

std::string response_builder::to_string(response_code value)
{
    switch (value) {
    case response_code::ok:
        return "HTTP/1.1 200 OK";
    case response_code::bad_request:
        return "HTTP/1.1 400 Bad Request";
    case response_code::not_found:
        return "HTTP/1.1 404 Not Found";
    case response_code::internal_server_error:
        return "HTTP/1.1 500 Internal Server Error";
    }
    // Reached only for a value outside the listed enumerators, giving an empty status line; the
    // other conversions fall back the same way.
    return {};
}

std::string response_builder::to_string(response_type value)
{
    switch (value) {
    case response_type::application_json:
        return "application/json";
    case response_type::text_html:
        return "text/html";
    case response_type::text_plain:
        return "text/plain";
    }
    return {};
}

std::string response_builder::to_string(charset value)
{
    switch (value) {
    case charset::utf_8:
        return "charset=utf-8";
    case charset::none:
        // none maps to empty text; content_type() checks for it, so no stray "; " is written.
        return {};
    }
    return {};
}

std::string response_builder::to_string(accept_ranges value)
{
    switch (value) {
    case accept_ranges::bytes:
        return "bytes";
    case accept_ranges::none:
        return "none";
    }
    return {};
}

std::string response_builder::to_string(connection_type value)
{
    switch (value) {
    case connection_type::keep_alive:
        return "keep-alive";
    case connection_type::close:
        return "close";
    }
    return {};
}

response_builder& response_builder::code(response_code value)
{
    m_stream << to_string(value) << "\r\n";
    return *this;
}

response_builder& response_builder::server()
{
    m_stream << "Server: nrvface " << version << "\r\n";
    return *this;
}

response_builder& response_builder::content_type(response_type type, charset set)
{
    m_stream << "Content-Type: " << to_string(type);
    if (set != charset::none)
        m_stream << "; " << to_string(set);
    m_stream << "\r\n";
    return *this;
}

response_builder& response_builder::accept(accept_ranges ranges)
{
    m_stream << "Accept-Ranges: " << to_string(ranges) << "\r\n";
    return *this;
}

response_builder& response_builder::connection(connection_type type)
{
    m_stream << "Connection: " << to_string(type) << "\r\n";
    return *this;
}

response_builder& response_builder::content(const std::string& text)
{
    // The length counts bytes of the text; calling content() twice writes two Content-Length
    // lines.
    m_content = text;
    m_stream << "Content-Length: " << m_content.size() << "\r\n";
    return *this;
}

std::string response_builder::get_response()
{
    m_stream << "\r\n";
    // With no content, the response ends at the empty line.
    if (!m_content.empty())
        m_stream << m_content << "\r\n";
    // Clearing the body means a repeated call does not append it again, though the head stays in
    // the stream.
    m_content.clear();
    return m_stream.str();
}

namespace http {

std::string not_found_reply()
{
    using rb = response_builder;
    // There is no content() call, so the reply has neither a Content-Length line nor a body.
    return rb()
        .code(rb::response_code::not_found)
        .server()
        .accept(rb::accept_ranges::bytes)
        .connection(rb::connection_type::close)
        .get_response();
}

std::string bad_request_reply()
{
    using rb = response_builder;
    return rb().code(rb::response_code::bad_request).server().connection(rb::connection_type::close).get_response();
}

std::string internal_error_reply()
{
    using rb = response_builder;
    return rb()
        .code(rb::response_code::internal_server_error)
        .server()
        .connection(rb::connection_type::close)
        .get_response();
}

}  // namespace http
