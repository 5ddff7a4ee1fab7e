#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "nrvface_http/json_builder.h"

// The JSON envelope of every routed answer. The HTTP status is always 200;
// the outcome is the envelope's own code:
//   {"status":{"code":C,"info":I}}                        status only
//   {"status":{"code":0,"info":"success"},"data":D}        success with data
//   {"status":{"code":C,"info":I},"error":{"code":E,"message":M,"from":F}}
// where an error keeps its origin: its value, its message and the name of
// its category ("database", "transfer", "network", "system", ...).
namespace app::response {

enum class code : int {
    success = 0,
    internal_error = 256,
    service_error = 257,
    invalid_request = 258,
    failure = 259,
};

// The code's text, untranslated (the panel reads it); "Unknown message: N"
// for any other number.
std::string message(int value);
std::string message(code value);

// The JSON texts of the three forms.
std::string get_response(code value);
std::string get_success_response(JSONBuilder& data);
std::string get_error_response(code value, const std::error_code& ec);

// The same as complete HTTP replies (status 200, JSON content).
std::string make_response(code value);
std::string make_response(JSONBuilder& data);
std::string make_error_response(code value, const std::error_code& ec);

// The JSON text as a complete HTTP reply.
std::string make_json_reply(const std::string& json);

// The payload of a reply envelope from the proxy. When the envelope carries
// an error (a non-zero value), ec becomes that error as the peer sent it
// (its value, message and category name) and the result is empty; otherwise
// ec is left as it was.
std::vector<uint8_t> parse_response(const std::vector<uint8_t>& reply, std::error_code& ec);

}  // namespace app::response
