/*
 * Sends each of the tray's disk and session requests as one remote call over the client's protocol
 * and reduces the reply to a bool, with ec carrying any transport or received error. answered() is
 * the shared test for most replies, while mount and check_session_state read the GetReady and
 * GetIsSecure status as a yes or no. Mount sends its mount call only after the ready check says
 * yes.
 */
#include "tray_requests.h"

#include <utility>

#include "client/remote_call.h"
#include "client/session_iface.h"
#include "foundation/cast.h"

namespace nrvtray::requests {

namespace {

namespace disk = dbus_iface::session::disk_manage::user;
namespace service = dbus_iface::session::service;

constexpr unsigned failure_status = static_cast<unsigned>(reply_status_code::failure);

// No error and a status other than the bare failure.
bool answered(const remote::reply& answer, const std::error_code& ec)
{
    return !ec && answer.status.value() != failure_status;
}

}  // namespace

bool get_disk_status(DbusClient& client, DiskStateInfo& info, std::error_code& ec)
{
    const remote::reply answer = remote::call(client.protocol(), disk::get_status(), ec);
    // A state is exactly four bytes; a shorter or longer payload is refused before it is
    // converted.
    if (!answered(answer, ec) || answer.payload.size() != sizeof(std::int32_t))
        return false;
    const auto state = cast::to_integer<std::int32_t>(answer.payload);
    // Checking against the enum's two ends keeps a value such as 7 out of disk_state, and info is
    // left as it was.
    if (state < static_cast<std::int32_t>(disk_state::not_created) ||
        state > static_cast<std::int32_t>(disk_state::unmounted))
        return false;
    info.state = static_cast<disk_state>(state);
    return true;
}

bool mount(DbusClient& client, std::error_code& ec)
{
    const remote::reply ready = remote::call(client.protocol(), disk::get_ready(), ec);
    // Any status other than true_value, a refusal included, stops here without sending Mount, and
    // ec stays clear unless the call itself set it.
    if (ec || ready.status.code() != reply_status_code::true_value)
        return false;
    return answered(remote::call(client.protocol(), disk::mount(), ec), ec);
}

bool unmount(DbusClient& client, std::error_code& ec)
{
    return answered(remote::call(client.protocol(), disk::unmount(), ec), ec);
}

bool unmount_force(DbusClient& client, std::error_code& ec)
{
    return answered(remote::call(client.protocol(), disk::force_unmount(), ec), ec);
}

bool establish_session(DbusClient& client, const foundation::secret_bytes& password, std::error_code& ec)
{
    // The request takes a plain buffer: it lives only for the call.
    bytes payload(password.begin(), password.end());
    const remote::reply answer = remote::call(client.protocol(), service::establish_safe(), payload, ec);
    // The copy is wiped right after the call, whatever it returned, so the password's bytes do not
    // outlive the request.
    foundation::wipe(payload);
    return answered(answer, ec);
}

bool check_session_state(DbusClient& client, std::error_code& ec)
{
    const remote::reply answer = remote::call(client.protocol(), service::get_secure(), ec);
    return !ec && answer.status.code() == reply_status_code::true_value;
}

bool terminate_session(DbusClient& client, std::error_code& ec)
{
    // The network is pointed at the session object's close member before the protocol closes, so
    // the close goes to that object.
    client.protocol().network().set_interface(dbus_iface::session::session::close());
    return client.protocol().close(true, ec);
}

}  // namespace nrvtray::requests
