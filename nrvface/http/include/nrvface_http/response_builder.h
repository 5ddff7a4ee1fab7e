#pragma once

#include <sstream>
#include <string>

// The reply text of the connector: a status line, header lines in the order
// they are added, an empty line, and the content followed by "\r\n" (that
// last line break is sent but not counted in "Content-Length"). Every reply
// closes its connection.
class response_builder {
public:
    enum class response_code : int {
        ok = 200,
        bad_request = 400,
        not_found = 404,
        internal_server_error = 500,
    };
    enum class response_type : int {
        application_json = 0,
        text_html = 1,
        text_plain = 2,
    };
    enum class charset : int {
        utf_8 = 0,
        none = 1,
    };
    enum class accept_ranges : int {
        bytes = 0,
        none = 1,
    };
    enum class connection_type : int {
        keep_alive = 0,
        close = 1,
    };

    // The version the server line names.
    static constexpr const char* version = "1.2.0";

    // Each call appends one line ending in "\r\n".
    response_builder& code(response_code value);
    response_builder& server();
    response_builder& content_type(response_type type, charset set);
    response_builder& accept(accept_ranges ranges);
    response_builder& connection(connection_type type);
    // Keeps the text and appends its length in bytes.
    response_builder& content(const std::string& text);

    // Ends the head, appends the content (when there is any) and "\r\n",
    // clears the content and returns everything appended so far.
    std::string get_response();

    // The texts of the enumerations; empty for a value outside them.
    static std::string to_string(response_code value);
    static std::string to_string(response_type value);
    static std::string to_string(charset value);
    static std::string to_string(accept_ranges value);
    static std::string to_string(connection_type value);

private:
    std::ostringstream m_stream;
    std::string m_content;
};

namespace http {

// The fixed replies of the layer: the default answer to what no handler
// takes, the refusal of a request from a foreign origin or host, and the
// answer when the parser or a handler failed.
std::string not_found_reply();
std::string bad_request_reply();
std::string internal_error_reply();

}  // namespace http
