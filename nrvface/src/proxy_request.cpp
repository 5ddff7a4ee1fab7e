/*
 * Sends one request of the connector's session to the proxy and turns the outcome of a changing
 * request into an HTTP reply. ask forwards the method, with or without a payload, to remote::call
 * on the client's protocol; a null client is answered locally with a failure status and
 * transfer_error::not_established, with no call made. changed hands the reply and error to
 * remote::classify and maps the verdict to a response.
 */
#include "proxy_request.h"

#include "nrvface_http/envelope.h"
#include "session/transfer_error.h"

namespace nrvface {

namespace {

using app::response::code;

remote::reply not_established(std::error_code& ec)
{
    ec = transfer_error::not_established;
    // The reply mirrors a refused request: a failure status and an empty payload.
    return {reply_status(static_cast<unsigned>(reply_status_code::failure)), {}};
}

}  // namespace

remote::reply ask(DbusClient* client, dbus_iface::iface&& method, std::error_code& ec)
{
    if (client == nullptr)
        return not_established(ec);
    return remote::call(client->protocol(), std::move(method), ec);
}

remote::reply ask(DbusClient* client, dbus_iface::iface&& method, const bytes& payload, std::error_code& ec)
{
    if (client == nullptr)
        return not_established(ec);
    return remote::call(client->protocol(), std::move(method), payload, ec);
}

std::string changed(const remote::reply& answer, const std::error_code& ec)
{
    switch (remote::classify(answer, ec)) {
    case remote::verdict::exchange_failed:
        return app::response::make_error_response(code::internal_error, ec);
    case remote::verdict::refused:
        return app::response::make_error_response(code::service_error, ec);
    case remote::verdict::bare_failure:
        return app::response::make_response(code::failure);
    // Any other status is reported as success, the same as a completed request.
    case remote::verdict::other_status:
    case remote::verdict::done:
        break;
    }
    return app::response::make_response(code::success);
}

}  // namespace nrvface
