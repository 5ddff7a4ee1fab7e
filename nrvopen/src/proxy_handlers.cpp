/*
 * Holds the handlers both proxy variants share and the forwarding helpers behind them. Every
 * forward first checks that the system session is established. relay then sends the request
 * through the protocol's current context and returns the daemon's envelope unchanged, turning a
 * transport error or an empty reply into an error envelope. Local handlers take their objects from
 * the server's store through object() and return an empty buffer when one is missing, since
 * object() has already declined the call. Close and Deinit defer the stop with call.then.
 */
#include "proxy_handlers.h"

#include "client/network_timeout.h"
#include "foundation/cast.h"
#include "foundation/logger.h"
#include "session/network_error.h"
#include "session/reply.h"
#include "session/system_iface.h"

namespace nrvopen::proxy_handler {

namespace {

// Create builds a disk, which may take long.
constexpr int create_timeout_ms = network_timeout::timeout_cast<60000>(30);

// Checked before any payload is read, so a request on an unestablished session gets a plain
// failure without its data being touched.
bool established(DbusClient& client)
{
    if (client.protocol().is_session_established())
        return true;
    nrvl::Logger::warning("Unable to forward the request: %s", "session is not established");
    return false;
}

// The request travels through the system session's current context:
// encrypted once secured, plain before. The daemon's envelope, success or
// error alike, goes back to the caller untouched.
bytes relay(DbusClient& client, dbus_iface::iface&& method, const bytes* payload)
{
    // With no context the envelope stays empty and ec stays clear, so the next test turns it into
    // not_received.
    auto* context = client.protocol().context();
    // Copied before method is moved into the request, for the log line.
    const std::string interface = method.interface();
    std::error_code ec;
    bytes envelope = context == nullptr   ? bytes{}
                     : payload != nullptr ? context->request(std::move(method), *payload, ec)
                                          : context->request(std::move(method), ec);
    // An empty envelope is never passed through: a daemon answer always has content, so an empty
    // one counts as not received.
    if (!ec && envelope.empty())
        ec = network_error::not_received;
    if (ec) {
        nrvl::Logger::warning("Unable to forward the request: %s", ec.message());
        return error_response(ec);
    }
    nrvl::Logger::info("Request forwarded and processed: %s", interface);
    return envelope;
}

}  // namespace

bool session_open(route::call& call)
{
    if (call.session().is_opened())
        return true;
    nrvl::Logger::warning("Unable to perform a query: %s", "session is not open");
    return false;
}

bytes error_response(const std::error_code& ec)
{
    return ec ? reply_builder(ec).obtain() : reply_builder::failure();
}

bytes forward(DbusClient& client, dbus_iface::iface&& method)
{
    if (!established(client))
        return reply_builder::failure();
    return relay(client, std::move(method), nullptr);
}

bytes forward(DbusClient& client, dbus_iface::iface&& method, const bytes& payload)
{
    if (!established(client))
        return reply_builder::failure();
    return relay(client, std::move(method), &payload);
}

bytes forward_with_data(route::call& call, DbusClient& client, dbus_iface::iface&& method)
{
    if (!established(client))
        return reply_builder::failure();
    std::error_code ec;
    // A payload error answers with its own error envelope, and nothing is sent to the daemon.
    const bytes& payload = call.payload(ec);
    if (ec) {
        nrvl::Logger::warning("Cannot retrieve request data: %s", ec.message());
        return error_response(ec);
    }
    return relay(client, std::move(method), &payload);
}

// The session is marked open only after the transfer-level open succeeds; session_open checks that
// mark later. A failure leaves the call unhandled.
DBusHandlerResult start(transfer_session& session, nrvl::StoreManager&)
{
    std::error_code ec;
    if (!session.protocol().open(ec)) {
        nrvl::Logger::warning("Unable to open proxy session: %s", ec.message());
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    nrvl::Logger::info("%s", "The proxy session is open");
    session.open();
    return DBUS_HANDLER_RESULT_HANDLED;
}

// The session is marked closed before the protocol close, so a failed close still leaves it closed
// for later session_open checks.
DBusHandlerResult stop(transfer_session& session, nrvl::StoreManager&)
{
    session.close();
    std::error_code ec;
    if (!session.protocol().close(ec))
        nrvl::Logger::warning("Unable to close proxy session: %s", ec.message());
    nrvl::Logger::info("%s", "The proxy session is closed");
    return DBUS_HANDLER_RESULT_HANDLED;
}

bytes close(route::call& call, std::error_code&)
{
    // The stop object is looked up before the open check. A missing object declines the call; a
    // caller without Start gets a failure, and the proxy keeps running.
    auto stop_proxy = object<named::stop_callback>(call, named::stop);
    if (!stop_proxy)
        return {};
    if (!session_open(call))
        return reply_builder::failure();
    // The caller has its answer before the proxy goes.
    call.then([stop_proxy] {
        (*stop_proxy)();
        nrvl::Logger::info("The request was processed: %s", "Stop");
    });
    return reply_builder::success();
}

bytes get_type(route::call& call, std::error_code&)
{
    auto type = object<unsigned>(call, named::proxy_type);
    if (!type)
        return {};
    if (!session_open(call))
        return reply_builder::failure();
    nrvl::Logger::info("The request was successfully processed: %s", "ProxyType");
    return reply_builder(reply_status_code::success, cast::to_vector<unsigned int>(*type)).obtain();
}

// Unlike Close and ProxyType, this answers without Start. The answer reflects only whether the
// system session is secured.
bytes get_is_secure(route::call& call, std::error_code&)
{
    auto client = object<DbusClient>(call, named::client);
    if (!client)
        return {};
    nrvl::Logger::info("The request was processed: %s", "CheckStatus");
    return client->protocol().is_session_secured() ? reply_builder::resp_true() : reply_builder::resp_false();
}

bytes create(route::call& call, std::error_code&)
{
    auto client = object<DbusClient>(call, named::client);
    if (!client)
        return {};
    auto& network = client->protocol().network();
    // The longer timeout holds for this one request. The previous value is restored after the
    // forward, whatever its answer.
    const int kept = network.get_timeout();
    network.set_timeout(create_timeout_ms);
    bytes answer = forward_with_data(call, *client, dbus_iface::system::disk_manage::admin::create());
    network.set_timeout(kept);
    return answer;
}

// Both objects must be present, or the call is declined. No Start check is made before the
// daemon's Deinit is forwarded.
bytes deinit(route::call& call, std::error_code&)
{
    auto client = object<DbusClient>(call, named::client);
    auto stop_proxy = object<named::stop_callback>(call, named::stop);
    if (!client || !stop_proxy)
        return {};
    bytes answer = forward(*client, dbus_iface::system::applied::deinit());
    // Even a refusal ends the proxy: the caller asked to leave the system.
    call.then([stop_proxy] {
        (*stop_proxy)();
        nrvl::Logger::info("The request was processed: %s", "Deinit");
    });
    return answer;
}

}  // namespace nrvopen::proxy_handler
