/*
 * Implements two data paths over a transfer session. secure_context goes through the protocol's
 * own request, send, confirm and response calls once protocol().prepared succeeds, and it
 * validates incoming frames with unpack. unsafe_context only requires an established session and
 * talks to the network layer directly with unsafe_data headers. Both share emit, which sets the
 * signal on the network and emits it, and recv_plain, which reads and parses a frame without
 * header checks. A call sets the method's interface on the network, sends the request, parses the
 * reply and checks its header and phase against the expected response words.
 */
#include "session/frame.h"
#include "session/transfer_error.h"
#include "session/transfer_protocol.h"

namespace {

using header_word = transfer_protocol_header;
using phase_word = transfer_protocol_phase;
using status_word = transfer_protocol_status;

}  // namespace

// Emitting a signal needs only an established session, and the interface must be set on the
// network before emit_signal runs.
bool transfer_protocol::transfer_context::emit(dbus_iface::iface&& signal, std::error_code& ec)
{
    if (!protocol().is_session_established()) {
        ec = transfer_error::not_established;
        return false;
    }
    protocol().network().set_interface(std::move(signal));
    return protocol().network().emit_signal(ec);
}

// Reads a whole frame from the network and parses it with no header checks; a frame that fails to
// parse yields empty bytes without touching ec.
bytes transfer_protocol::transfer_context::recv_plain(std::error_code& ec)
{
    auto [ok, payload] = protocol().parse(packet(protocol().network().receive_total(ec)));
    return ok ? std::move(payload) : bytes();
}

// ---- secure context ----

bytes transfer_protocol::secure_context::call(dbus_iface::iface&& method, const bytes* data, std::error_code& ec)
{
    auto& p = protocol();
    // The prepared check comes first, so a failed check leaves the network's interface as it was.
    if (!p.prepared(ec))
        return {};
    p.network().set_interface(std::move(method));
    packet reply = data != nullptr ? p.request(word(header_word::secure_data), word(phase_word::request), *data, ec)
                                   : p.request(word(header_word::secure_data), word(phase_word::request), ec);
    auto [ok, payload] = p.parse(std::move(reply));
    if (!ok) {
        // Whatever came back was no frame: say so rather than hand back an
        // empty payload that would read as success.
        if (!ec)
            ec = transfer_error::bad_data_format;
        return {};
    }
    // The reply must carry secure_data and response; any other words leave the caller with empty
    // bytes.
    if (!p.check_protocol_header(word(header_word::secure_data), word(phase_word::response), ec))
        return {};
    return std::move(payload);
}

bytes transfer_protocol::secure_context::request(dbus_iface::iface&& method, std::error_code& ec)
{
    return call(std::move(method), nullptr, ec);
}

bytes transfer_protocol::secure_context::request(dbus_iface::iface&& method, const bytes& data, std::error_code& ec)
{
    return call(std::move(method), &data, ec);
}

// Without confirm the data goes one-way. With confirm it is sent as data_confirm, and the reply
// must carry confirm_required and status ok, otherwise the result is false.
bool transfer_protocol::secure_context::send(const bytes& data, bool confirm, std::error_code& ec)
{
    auto& p = protocol();
    if (!p.prepared(ec))
        return false;
    if (!confirm)
        return p.send(word(header_word::secure_data), word(phase_word::data), data, ec);
    auto [ok, payload] = p.parse(p.request(word(header_word::secure_data), word(phase_word::data_confirm), data, ec));
    return ok && p.check_protocol_header(word(header_word::secure_data), word(phase_word::confirm_required),
                                         word(status_word::ok), ec);
}

bool transfer_protocol::secure_context::emit_signal(dbus_iface::iface&& signal, std::error_code& ec)
{
    return emit(std::move(signal), ec);
}

// Here and in each response overload, && skips the send when prepared fails.
bool transfer_protocol::secure_context::confirm(bool ok, std::error_code& ec)
{
    return protocol().prepared(ec) && protocol().confirm(ok, ec);
}

bool transfer_protocol::secure_context::response(unsigned status, std::error_code& ec)
{
    return protocol().prepared(ec) &&
           protocol().response(word(header_word::secure_data), word(phase_word::response), status, ec);
}

bool transfer_protocol::secure_context::response(const bytes& data, std::error_code& ec)
{
    // A data-only response goes out with status unset.
    return protocol().prepared(ec) && protocol().response(word(header_word::secure_data), word(phase_word::response),
                                                          word(status_word::unset), data, ec);
}

bool transfer_protocol::secure_context::response(unsigned status, const bytes& data, std::error_code& ec)
{
    return protocol().prepared(ec) &&
           protocol().response(word(header_word::secure_data), word(phase_word::response), status, data, ec);
}

bytes transfer_protocol::secure_context::receive(std::error_code& ec)
{
    auto& p = protocol();
    if (!p.prepared(ec))
        return {};
    const bytes frame = p.network().receive(ec);
    // An empty frame with no network error still counts as malformed, so an empty result never
    // reads as success.
    if (frame.empty()) {
        if (!ec)
            ec = transfer_error::bad_data_format;
        return {};
    }
    // unpack signals failure through a packet that tests false, leaving ec to unpack.
    packet in = p.unpack(frame, ec);
    if (!in)
        return {};
    // Only a request is served here. A frame that decrypts but carries other
    // words (a replayed reply, a data frame) is refused, and the words of the
    // last good request stay as they were.
    if (in.header() != header_word::secure_data) {
        ec = transfer_error::bad_header;
        return {};
    }
    if (in.phase() != phase_word::request) {
        ec = transfer_error::bad_metadata;
        return {};
    }
    auto [ok, payload] = p.parse(std::move(in));
    return ok ? std::move(payload) : bytes();
}

// Unlike receive, this skips the prepared check and the header and phase checks.
bytes transfer_protocol::secure_context::recv(std::error_code& ec)
{
    return recv_plain(ec);
}

// ---- unsafe context ----

bool transfer_protocol::unsafe_context::established(std::error_code& ec) const
{
    // Only the session is checked; no preparation step is required on this path.
    if (!protocol().is_session_established()) {
        ec = transfer_error::not_established;
        return false;
    }
    return true;
}

bytes transfer_protocol::unsafe_context::call(dbus_iface::iface&& method, const bytes* data, std::error_code& ec)
{
    auto& p = protocol();
    if (!established(ec))
        return {};
    p.network().set_interface(std::move(method));
    // Sending and reading are separate network steps here, so a failed send returns before any
    // read.
    const bool sent = data != nullptr
                          ? p.network().request(word(header_word::unsafe_data), word(phase_word::request), *data, ec)
                          : p.network().request(word(header_word::unsafe_data), word(phase_word::request), ec);
    if (!sent)
        return {};
    auto [ok, payload] = p.parse(packet(p.network().receive_total(ec)));
    if (!ok) {
        // A parse failure with no error set is reported as bad_header here, where the secure path
        // uses bad_data_format.
        if (!ec)
            ec = transfer_error::bad_header;
        return {};
    }
    if (!p.check_protocol_header(word(header_word::unsafe_data), word(phase_word::response), ec))
        return {};
    return std::move(payload);
}

bytes transfer_protocol::unsafe_context::request(dbus_iface::iface&& method, std::error_code& ec)
{
    return call(std::move(method), nullptr, ec);
}

bytes transfer_protocol::unsafe_context::request(dbus_iface::iface&& method, const bytes& data, std::error_code& ec)
{
    return call(std::move(method), &data, ec);
}

bool transfer_protocol::unsafe_context::send(const bytes& data, bool confirm, std::error_code& ec)
{
    auto& p = protocol();
    if (!established(ec))
        return false;
    if (!confirm)
        return p.network().send(word(header_word::unsafe_data), word(phase_word::data), data, ec);
    // The confirmed send follows the same two steps as call, then expects confirm_required with
    // status ok.
    if (!p.network().request(word(header_word::unsafe_data), word(phase_word::data_confirm), data, ec))
        return false;
    auto [ok, payload] = p.parse(packet(p.network().receive_total(ec)));
    return ok && p.check_protocol_header(word(header_word::unsafe_data), word(phase_word::confirm_required),
                                         word(status_word::ok), ec);
}

bool transfer_protocol::unsafe_context::emit_signal(dbus_iface::iface&& signal, std::error_code& ec)
{
    return emit(std::move(signal), ec);
}

bool transfer_protocol::unsafe_context::confirm(bool ok, std::error_code& ec)
{
    // The reply reuses the protocol's current header from get_header rather than unsafe_data, with
    // phase status_reply and status ok or refused according to ok.
    return established(ec) && protocol().network().response(protocol().get_header(), word(phase_word::status_reply),
                                                            word(ok ? status_word::ok : status_word::refused), ec);
}

bool transfer_protocol::unsafe_context::response(unsigned status, std::error_code& ec)
{
    return established(ec) &&
           protocol().network().response(word(header_word::unsafe_data), word(phase_word::response), status, ec);
}

bool transfer_protocol::unsafe_context::response(const bytes& data, std::error_code& ec)
{
    // Unlike the secure side, a data-only response here passes no status word at all.
    return established(ec) &&
           protocol().network().response(word(header_word::unsafe_data), word(phase_word::response), data, ec);
}

bool transfer_protocol::unsafe_context::response(unsigned status, const bytes& data, std::error_code& ec)
{
    return established(ec) &&
           protocol().network().response(word(header_word::unsafe_data), word(phase_word::response), status, data, ec);
}

bytes transfer_protocol::unsafe_context::receive(std::error_code& ec)
{
    // receive checks the session before the plain read, while recv reads without that check.
    if (!established(ec))
        return {};
    return recv_plain(ec);
}

bytes transfer_protocol::unsafe_context::recv(std::error_code& ec)
{
    return recv_plain(ec);
}
