/*
 * Builds the route tables of the two proxy variants and registers them with the server. Each row
 * pairs a session-bus descriptor with one of three things: a transfer handler (Start, Stop), a
 * local worker, or a generated worker that forwards to the daemon member named by its template
 * argument, with or without the caller's payload. add picks the admin or user list and wraps every
 * handler in the same-user check before registering it, stopping at the first row that fails.
 */
#include "proxy_routes.h"

#include <unistd.h>

#include <utility>

#include "client/session_iface.h"
#include "connector_handler.h"
#include "proxy_handlers.h"
#include "session/system_iface.h"
#include "user_disk_handler.h"

namespace nrvopen::routes {

namespace {

namespace in = dbus_iface::session;
namespace sys = dbus_iface::system;
namespace handler = proxy_handler;

// A row that sends the daemon's member of the same name.
template <typename Daemon>
route::row forward(dbus_iface::iface&& descriptor)
{
    // A fresh Daemon descriptor is built on each call, because forward consumes it by rvalue. A
    // missing client yields the empty answer after object() has declined.
    return route::row(std::move(descriptor), nullptr, [](route::call& call, std::error_code&) {
        auto client = handler::object<DbusClient>(call, named::client);
        return client ? handler::forward(*client, Daemon()) : bytes{};
    });
}

template <typename Daemon>
route::row forward_with_data(dbus_iface::iface&& descriptor)
{
    return route::row(std::move(descriptor), nullptr, [](route::call& call, std::error_code&) {
        auto client = handler::object<DbusClient>(call, named::client);
        return client ? handler::forward_with_data(call, *client, Daemon()) : bytes{};
    });
}

// Rows answered inside the proxy itself, built like the forwarding rows but with the worker given.
route::row local(dbus_iface::iface&& descriptor, route::worker work)
{
    return route::row(std::move(descriptor), nullptr, std::move(work));
}

// Compares the caller's uid with the proxy process's real uid. A failed lookup counts as a
// mismatch, and either way the inner handler is never reached.
DbusServer::handler_type own_user_only(DbusServer::handler_type inner)
{
    return [inner = std::move(inner)](transfer_session& session, nrvl::StoreManager& store) {
        // The zero start value is never compared: a failed lookup returns before the uid test.
        uid_t uid = 0;
        std::error_code ec;
        // Asked of the bus once per connection, then kept with its session.
        if (!session.caller_uid(uid, ec) || uid != ::getuid())
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        return inner(session, store);
    };
}

}  // namespace

// Besides the common rows, the admin list has Create (local, for its longer timeout), user add and
// remove, the status lists, the public key, the connector state, and a local Deinit.
std::vector<route::row> admin_rows()
{
    std::vector<route::row> rows;
    rows.emplace_back(in::session::open(), handler::start);
    rows.emplace_back(in::session::close(), handler::stop);
    rows.push_back(local(in::control::close(), handler::close));
    rows.push_back(local(in::info::get_type(), handler::get_type));
    rows.push_back(local(in::disk_manage::admin::create(), handler::create));
    rows.push_back(forward_with_data<sys::user_manage::admin::add>(in::user_manage::admin::add()));
    rows.push_back(forward_with_data<sys::user_manage::admin::remove>(in::user_manage::admin::remove()));
    rows.push_back(forward<sys::status::get_list>(in::status::get_list()));
    rows.push_back(forward<sys::status::get_admin_list>(in::status::get_admin_list()));
    rows.push_back(forward<sys::status::get_info>(in::status::get_info()));
    rows.push_back(forward<sys::service::get_public_key>(in::service::get_public_key()));
    rows.push_back(local(in::service::update_connector_state(), connector_handler::update_connector_state));
    rows.push_back(local(in::service::get_connector_state(), connector_handler::get_connector_state));
    rows.push_back(local(in::applied::deinit(), handler::deinit));
    return rows;
}

// Mount and MountUuid are answered locally, while the unmount variants go straight to the daemon.
std::vector<route::row> user_rows()
{
    namespace disk = in::disk_manage::user;
    namespace sys_disk = sys::disk_manage::user;
    std::vector<route::row> rows;
    rows.emplace_back(in::session::open(), handler::start);
    rows.emplace_back(in::session::close(), handler::stop);
    rows.push_back(local(in::control::close(), handler::close));
    rows.push_back(local(in::info::get_type(), handler::get_type));
    rows.push_back(local(in::info::get_vacant(), user_disk_handler::get_vacant));
    rows.push_back(local(in::info::set_vacant(), user_disk_handler::set_vacant));
    rows.push_back(forward<sys_disk::get_status>(disk::get_status()));
    rows.push_back(forward<sys_disk::get_ready>(disk::get_ready()));
    rows.push_back(local(disk::mount(), user_disk_handler::mount));
    rows.push_back(forward<sys_disk::unmount>(disk::unmount()));
    rows.push_back(forward<sys_disk::force_unmount>(disk::force_unmount()));
    rows.push_back(local(disk::mount_uuid(), user_disk_handler::mount_uuid));
    rows.push_back(forward_with_data<sys_disk::unmount_uuid>(disk::unmount_uuid()));
    rows.push_back(forward_with_data<sys_disk::force_unmount_uuid>(disk::force_unmount_uuid()));
    rows.push_back(forward<sys::status::get_info>(in::status::get_info()));
    rows.push_back(local(in::service::establish_safe(), user_disk_handler::establish_safe));
    rows.push_back(local(in::service::get_secure(), handler::get_is_secure));
    return rows;
}

bool add(DbusServer& server, bool admin, std::error_code& ec)
{
    // The ternary yields a temporary vector that the range-for keeps alive for the whole loop.
    // Rows registered before a failure stay on the server.
    for (const route::row& row : admin ? admin_rows() : user_rows()) {
        if (!row.add_to(server, own_user_only(row.handler()), ec))
            return false;
    }
    return true;
}

}  // namespace nrvopen::routes
