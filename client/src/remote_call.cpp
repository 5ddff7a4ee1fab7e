/*
 * Sends a method request over an established transfer session and turns the returned envelope into
 * a reply of status and payload, reporting failures through an error_code. classify() then maps
 * that pair onto a verdict, telling errors sent by the peer apart from local exchange failures,
 * and success apart from bare and other statuses.
 */
#include "client/remote_call.h"

#include <utility>

#include "client/client_error.h"
#include "foundation/secret.h"
#include "session/transfer_error.h"

namespace remote {

namespace {

// What a request that got no envelope returns: no status of a peer can be
// mistaken for success.
reply unanswered()
{
    return {reply_status(static_cast<unsigned>(reply_status_code::failure)), {}};
}

reply read_envelope(bytes&& envelope, std::error_code& ec)
{
    // An empty answer reads as status 0, which is success: it is none.
    if (ec || envelope.empty()) {
        foundation::wipe(envelope);
        return unanswered();
    }
    reply_builder answer(envelope);
    // The envelope may carry key material.
    foundation::wipe(envelope);
    reply out;
    out.status = answer.status();
    const auto& error = answer.error();
    if (error) {
        // The peer's error is rebuilt as an error_code from its value, message and category, so
        // that is_remote_error() recognises it; the payload is wiped instead of being returned.
        ec = make_error_code(err_code(error.value(), std::string(error.message()), std::string(error.category())));
        foundation::wipe(answer.buffer());
        return out;
    }
    out.payload = std::move(answer.buffer());
    return out;
}

}  // namespace

bool is_remote_error(const std::error_code& ec)
{
    // Categories compare by identity here, so only codes made in received_category() count as
    // remote.
    return ec && &ec.category() == &received_category();
}

verdict classify(const reply& answer, const std::error_code& ec)
{
    // With an error there is no status to read: an error from the peer means refused, and any
    // other error means the exchange itself failed.
    if (ec)
        return is_remote_error(ec) ? verdict::refused : verdict::exchange_failed;
    switch (answer.status.code()) {
    case reply_status_code::success:
        return verdict::done;
    case reply_status_code::failure:
        return verdict::bare_failure;
    default:
        return verdict::other_status;
    }
}

reply call(transfer_protocol& protocol, dbus_iface::iface&& method, std::error_code& ec)
{
    // Cleared first so that ec reflects this call only.
    ec.clear();
    auto* context = protocol.context();
    if (context == nullptr) {
        ec = transfer_error::not_established;
        return unanswered();
    }
    // The same ec is passed to both calls, so read_envelope sees any request failure and then
    // keeps it or replaces it.
    return read_envelope(context->request(std::move(method), ec), ec);
}

reply call(transfer_protocol& protocol, dbus_iface::iface&& method, const bytes& payload, std::error_code& ec)
{
    ec.clear();
    auto* context = protocol.context();
    if (context == nullptr) {
        ec = transfer_error::not_established;
        return unanswered();
    }
    return read_envelope(context->request(std::move(method), payload, ec), ec);
}

}  // namespace remote
