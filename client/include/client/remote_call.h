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

}  // namespace remote
