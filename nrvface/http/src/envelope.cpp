/*
 * Builds the connector's JSON replies and reads the replies it receives. Every envelope carries a
 * "status" object holding a numeric code and its text, plus "data" on success or "error"
 * describing a std::error_code. The make_ functions wrap the compact JSON text in an HTTP reply
 * that closes its connection. parse_response goes the other way: it unpacks an envelope from bytes
 * and turns its error into an error_code.
 */
#include "nrvface_http/envelope.h"

#include "client/client_error.h"
#include "nrvface_http/response_builder.h"
#include "session/reply.h"

namespace app::response {

namespace {

// Gives {"code": n, "info": message(n)}, already ended, so an outer builder can copy its finished
// root as a member.
JSONBuilder status_object(code value)
{
    JSONBuilder status;
    status.begin().add("code", static_cast<int32_t>(value)).add("info", message(value)).end();
    return status;
}

}  // namespace

std::string message(int value)
{
    switch (value) {
    case static_cast<int>(code::success):
        return "success";
    case static_cast<int>(code::internal_error):
        return "internal error";
    case static_cast<int>(code::service_error):
        return "service error";
    case static_cast<int>(code::invalid_request):
        return "invalid request";
    case static_cast<int>(code::failure):
        return "failure";
    default:
        // Values outside the enumeration still get a text: 9 gives "Unknown message: 9".
        return "Unknown message: " + std::to_string(value);
    }
}

std::string message(code value)
{
    return message(static_cast<int>(value));
}

std::string get_response(code value)
{
    JSONBuilder status = status_object(value);
    JSONBuilder outer;
    outer.begin().add("status", status).end();
    // With pretty false the text is compact.
    return outer.generate(false, 4);
}

std::string get_success_response(JSONBuilder& data)
{
    JSONBuilder status = status_object(code::success);
    JSONBuilder outer;
    // A data builder that never ended has no root, so the reply then holds "status" alone.
    outer.begin().add("status", status).add("data", data).end();
    return outer.generate(false, 4);
}

std::string get_error_response(code value, const std::error_code& ec)
{
    JSONBuilder status = status_object(value);
    JSONBuilder error;
    error.begin()
        .add("code", static_cast<int32_t>(ec.value()))
        .add("message", ec.message())
        .add("from", ec.category().name())
        .end();
    JSONBuilder outer;
    outer.begin().add("status", status).add("error", error).end();
    return outer.generate(false, 4);
}

std::string make_json_reply(const std::string& json)
{
    using rb = response_builder;
    // The HTTP status is 200 even for error envelopes: the outcome is carried only by the JSON
    // status code.
    return rb()
        .code(rb::response_code::ok)
        .server()
        .connection(rb::connection_type::close)
        .accept(rb::accept_ranges::bytes)
        .content_type(rb::response_type::application_json, rb::charset::utf_8)
        .content(json)
        .get_response();
}

std::string make_response(code value)
{
    return make_json_reply(get_response(value));
}

std::string make_response(JSONBuilder& data)
{
    return make_json_reply(get_success_response(data));
}

std::string make_error_response(code value, const std::error_code& ec)
{
    return make_json_reply(get_error_response(value, ec));
}

std::vector<uint8_t> parse_response(const std::vector<uint8_t>& reply, std::error_code& ec)
{
    reply_builder envelope(reply);
    reply_error& error = envelope.error();
    if (error) {
        // The envelope's value, message and category become an error_code through err_code, and no
        // bytes are returned; on success ec is not written and the envelope's buffer is returned.
        ec = make_error_code(err_code(error.value(), std::string(error.message()), std::string(error.category())));
        return {};
    }
    return envelope.buffer();
}

}  // namespace app::response
