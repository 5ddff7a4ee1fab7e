// The user's proxy's own handlers. Mounting is the main road of the
// system: the proxy asks the daemon whether the disk exists, fetches the
// user's symmetric material, opens it with the password it keeps and sends
// the raw disk key back inside the encrypted frame, the only way the key
// travels. Every copy of the key and of the password made on the way is
// wiped as soon as it has been used.
#include "user_disk_handler.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "client/client_error.h"
#include "client/remote_call.h"
#include "crypto/key_manager.h"
#include "database/requests.h"
#include "foundation/cast.h"
#include "foundation/logger.h"
#include "foundation/secret.h"
#include "opening.h"
#include "proxy.h"
#include "session/network_error.h"
#include "session/reply.h"
#include "session/system_iface.h"
#include "session/transfer_error.h"

namespace nrvopen::user_disk_handler {

namespace {

namespace sys = dbus_iface::system;
using proxy_handler::error_response;

constexpr const char* mount_failed = "Unable to process a disk mount request: %s";
constexpr const char* no_disk = "No disk";

std::shared_ptr<SessionContext> env(route::call& call)
{
    return proxy_handler::object<SessionContext>(call, named::env);
}

// The daemon's key transport needs the encrypted frames.
bool secured(DbusClient& client, std::error_code& ec)
{
    if (!client.protocol().is_session_established())
        ec = transfer_error::not_established;
    else if (!client.protocol().is_session_secured())
        ec = transfer_error::not_secured;
    return !ec;
}

// The daemon's answer to a yes-or-no question about the disk: nothing with
// the transport's error, else whether it said yes. An error in the envelope
// reads as no, with the error recorded.
std::optional<bool> is_exist(DbusClient& client, dbus_iface::iface&& method, const bytes* payload, std::error_code& ec)
{
    const remote::reply answer = payload != nullptr ? remote::call(client.protocol(), std::move(method), *payload, ec)
                                                    : remote::call(client.protocol(), std::move(method), ec);
    if (ec && !remote::is_remote_error(ec))
        return std::nullopt;
    return !ec && answer.status.code() == reply_status_code::true_value;
}

// The symmetric material of the user's disk key as the daemon sends it:
// empty with the error recorded when the exchange failed or the envelope
// carried an error, empty without one when the daemon sent none.
bytes fetch_material(DbusClient& client, dbus_iface::iface&& method, const bytes* payload, std::error_code& ec)
{
    remote::reply answer = payload != nullptr ? remote::call(client.protocol(), std::move(method), *payload, ec)
                                              : remote::call(client.protocol(), std::move(method), ec);
    return std::move(answer.payload);
}

// The raw disk key, opened with the kept password; empty with "crypto" 529
// for a password that does not open it. The material is wiped either way.
bytes open_key(SessionContext& session, bytes& material, std::error_code& ec)
{
    key_manager keys;
    bytes key;
    if (keys.initialize(session.factory)) {
        const wide_secret password(session.credential.password.utf8());
        key = keys.extract_raw_key(password.get(), material, ec);
    } else {
        ec = transfer_error::crypto_not_ready;
    }
    foundation::wipe(material);
    return key;
}

// SetVacant's rule on the claim: 0 claims a vacant session for the caller,
// any other value gives back the caller's own claim. False when nothing
// changed.
bool set_claim(ProcessContext& process, std::int32_t value, const std::string& peer)
{
    const bool vacant = process.claimer.empty();
    if (peer.empty())
        return false;
    if (value == 0 && vacant) {
        process.claimer = peer;
        process.vacant = 0;
        return true;
    }
    if (value != 0 && !vacant && process.claimer == peer) {
        process.claimer.clear();
        process.vacant = 1;
        return true;
    }
    return false;
}

}  // namespace

bytes get_vacant(route::call& call, std::error_code&)
{
    auto session = env(call);
    if (!session)
        return {};
    if (!call.session().is_opened())
        return reply_builder::failure();
    nrvl::Logger::info("The request was processed: %s", "GetVacant");
    return session->process.vacant != 0 ? reply_builder::resp_true() : reply_builder::resp_false();
}

bytes set_vacant(route::call& call, std::error_code&)
{
    auto session = env(call);
    if (!session)
        return {};
    if (!proxy_handler::session_open(call))
        return reply_builder::failure();
    std::error_code ec;
    const bytes& payload = call.payload(ec);
    // Only a whole 32-bit value is read: a short payload must not take the
    // lock as if it said 0.
    if (!ec && payload.size() != sizeof(std::int32_t))
        ec = transfer_error::invalid_argument;
    if (ec) {
        nrvl::Logger::warning("Cannot retrieve request data: %s", ec.message());
        return error_response(ec);
    }
    const bool changed = set_claim(session->process, cast::to_integer<int>(payload),
                                   call.session().protocol().network().get_sender_id());
    nrvl::Logger::info("The request was processed: %s", "SetVacant");
    return changed ? reply_builder::success() : reply_builder::failure();
}

void caller_left(SessionContext& session, const std::string& unique_name)
{
    if (!session.process.claimer.empty() && session.process.claimer == unique_name) {
        session.process.claimer.clear();
        session.process.vacant = 1;
    }
}

bytes mount(route::call& call, std::error_code&)
{
    auto session = env(call);
    if (!session)
        return {};
    DbusClient& client = *session->client;
    std::error_code ec;
    if (!secured(client, ec))
        return error_response(ec);

    const std::optional<bool> exists = is_exist(client, sys::disk_manage::user::is_created(), nullptr, ec);
    if (!exists) {
        nrvl::Logger::warning("Unable to forward the request: %s", ec.message());
        return error_response(ec);
    }
    if (!*exists) {
        nrvl::Logger::warning(mount_failed, no_disk);
        return reply_builder::failure();
    }

    bytes material = fetch_material(client, sys::user_manage::user::get_material(), nullptr, ec);
    if (material.empty()) {
        nrvl::Logger::warning("Unable to forward the request: %s", ec.message());
        return error_response(ec);
    }
    bytes key = open_key(*session, material, ec);
    if (key.empty()) {
        nrvl::Logger::warning(mount_failed, ec.message());
        return error_response(ec);
    }
    bytes answer = proxy_handler::forward(client, sys::disk_manage::user::mount(), key);
    foundation::wipe(key);
    return answer;
}

bytes mount_uuid(route::call& call, std::error_code&)
{
    auto session = env(call);
    if (!session)
        return {};
    DbusClient& client = *session->client;
    std::error_code ec;
    const auto refuse = [&ec] {
        nrvl::Logger::warning(mount_failed, ec.message());
        return error_response(ec);
    };
    if (!secured(client, ec))
        return refuse();
    const bytes& request = call.payload(ec);
    if (ec)
        return refuse();
    DiskControl disk;
    try {
        disk.deserialize(request);
    } catch (const std::exception&) {
        ec = transfer_error::invalid_argument;
        return refuse();
    }

    const std::optional<bool> exists = is_exist(client, sys::disk_manage::user::is_exist_uuid(), &request, ec);
    if (!exists || ec)
        return refuse();
    if (!*exists) {
        nrvl::Logger::warning(mount_failed, no_disk);
        return reply_builder::failure();
    }

    bytes material = fetch_material(client, sys::user_manage::user::get_material_uuid(), &request, ec);
    if (ec)
        return refuse();
    // An empty material without an error is a plain failure.
    if (material.empty())
        return reply_builder::failure();
    disk.data = open_key(*session, material, ec);
    if (disk.data.empty())
        return refuse();
    bytes control = disk.serialize();
    bytes answer = proxy_handler::forward(client, sys::disk_manage::user::mount_uuid(), control);
    foundation::wipe(control);
    return answer;
}

bytes establish_safe(route::call& call, std::error_code&)
{
    auto session = env(call);
    if (!session)
        return {};
    DbusClient& client = *session->client;
    if (!client.protocol().is_session_established()) {
        nrvl::Logger::warning("Unable to forward the request: %s", "session is not established");
        return reply_builder::failure();
    }
    std::error_code ec;
    const bytes& payload = call.payload(ec);
    if (ec || payload.empty()) {
        nrvl::Logger::warning("Cannot retrieve request data: %s", ec ? ec.message() : std::string("no data"));
        return reply_builder::failure();
    }
    foundation::secret_bytes utf8(payload.begin(), payload.end());
    const wide_secret password(utf8);
    // Text that is not UTF-8 is refused here rather than ending the proxy,
    // which would close the session and unmount the disk.
    bool secured_now = false;
    if (password.empty())
        ec = transfer_error::invalid_argument;
    else
        secured_now = establish_secured_steps(client, session->credential.login, password.get(), ec);
    if (!secured_now) {
        // A step that failed without naming why must not read as success.
        if (!ec)
            ec = transfer_error::not_secured;
        nrvl::Logger::warning("Unable to establish a secure session: %s", ec.message());
        return error_response(ec);
    }
    session->credential.password.assign(utf8);
    nrvl::Logger::info("The request was processed: %s", "EstablishSession");
    return reply_builder::success();
}

}  // namespace nrvopen::user_disk_handler
