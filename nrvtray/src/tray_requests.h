#pragma once

// The tray's requests to the user's session proxy, each one call of the
// client's open session read through its reply envelope. A refusal that the
// proxy or the daemon explains comes back as the error, with their message;
// a refusal decided by the status alone leaves the error clear. The
// message of a received error is read from a category shared by every
// received error (client_error.h), so a caller takes it before its next
// request.

#include <cstdint>
#include <system_error>

#include "client/dbus_client.h"
#include "foundation/secret.h"

namespace nrvtray {

// The disk as GetStatus reports it.
enum class disk_state : std::int32_t {
    not_created = 0,
    created = 1,
    mounted = 2,
    unmounted = 3,
};

struct DiskStateInfo {
    disk_state state = disk_state::not_created;
};

namespace requests {

// GetStatus; false also for a payload that is no state of the table.
bool get_disk_status(DbusClient& client, DiskStateInfo& info, std::error_code& ec);
// GetReady, and Mount only once the disk is ready.
bool mount(DbusClient& client, std::error_code& ec);
bool unmount(DbusClient& client, std::error_code& ec);
bool unmount_force(DbusClient& client, std::error_code& ec);
// EstablishSafe with the password's bytes as they are, an empty one too.
bool establish_session(DbusClient& client, const foundation::secret_bytes& password, std::error_code& ec);
// GetIsSecure: true when the proxy holds the password; "no" is false
// without an error.
bool check_session_state(DbusClient& client, std::error_code& ec);
// Stop of the session object, the reply awaited.
bool terminate_session(DbusClient& client, std::error_code& ec);

}  // namespace requests

}  // namespace nrvtray
