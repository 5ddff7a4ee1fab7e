#pragma once
#include <system_error>

#include "session/bytes.h"
#include "session/iface.h"
#include "session/reply.h"
#include "session/transfer_protocol.h"

// One request of an open session and its reply envelope, as every client
// program asks the daemon or the session proxy: the request goes through
// the protocol's current context (plain or encrypted, whichever the session
// has) and the envelope that comes back is read into its status and payload.
//
// Unlike the set-on-failure rule of foundation/error_category.h, the error
// code is cleared first, so it alone tells a failure from an empty answer:
//   - no context (the session is not open): "transfer" 0x20007;
//   - the exchange failed: the context's code ("network" 0x10002 when nobody
//     serves the destination or the method, "transfer" for a bad frame);
//   - the envelope carries an error record with a non-zero value: that
//     remote error, with the peer's value, message and category name (the
//     shared remote category of client_error.h: compare codes by number);
// and in each of these the payload returned is empty and the status is the
// envelope's, or failure when none came. Otherwise the status is the
// envelope's: yes-or-no queries answer true_value or false_value, and a bare
// failure (255 without an error record) is no error code, so a caller that
// needs success looks at the status.
namespace remote {

struct reply {
    reply_status status;
    bytes payload;
};

// Sends the request without a payload.
reply call(transfer_protocol& protocol, dbus_iface::iface&& method, std::error_code& ec);
// Sends the request with `payload` (also when it is empty).
reply call(transfer_protocol& protocol, dbus_iface::iface&& method, const bytes& payload, std::error_code& ec);

// True when the code is a peer's error read from its envelope, false for a
// failed exchange: a caller that answers "no" to the one and reports the
// other tells them apart with it.
bool is_remote_error(const std::error_code& ec);

// What a program makes of a call's reply and its code. The tools map these
// onto their own return codes and texts, and they differ on purpose (which
// code a bare failure gets, whether a yes-or-no status counts as done), so
// the cases are kept apart here rather than folded into a yes or a no.
enum class verdict {
    exchange_failed,  // no envelope: the bus, the peer or the frame failed
    refused,          // the envelope carries the peer's error record
    bare_failure,     // status failure without an error record
    other_status,     // a status other than success or failure, no error record
    done,             // status success, no error record
};

verdict classify(const reply& answer, const std::error_code& ec);

}  // namespace remote
