#include "service_handler.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto_factory.h"
#include "daemon/service_paths.h"
#include "database/database.h"
#include "directory_steps.h"
#include "disk_handler.h"
#include "foundation/logger.h"
#include "foundation/os.h"
#include "handshake_budget.h"
#include "key_manage_handler.h"
#include "loop_endings.h"
#include "named_objects.h"
#include "nrvctl_error.h"
#include "profile_manage_handler.h"
#include "service_config.h"
#include "session/reply.h"
#include "session/system_iface.h"
#include "session/transfer_words.h"
#include "session_guards.h"
#include "stop_session_handler.h"
#include "user_handler.h"

namespace service_handler {

namespace {

namespace sys = dbus_iface::system;
namespace disk = dbus_iface::system::disk_manage;
using result = DBusHandlerResult;
constexpr result handled = DBUS_HANDLER_RESULT_HANDLED;
constexpr result not_handled = DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

// The bucket of callers whose uid the bus could not give.
constexpr uid_t unknown_uid = static_cast<uid_t>(-1);

template <typename T>
std::shared_ptr<T> fetch(nrvl::StoreManager& store, const char* key)
{
    auto object = store.get<T>(key);
    if (!object)
        nrvl::Logger::critical("%s", "Unable to retrieve the parameter");
    return object;
}

void log_request(const char* name)
{
    nrvl::Logger::info("Request to be processed: %s", name);
}

void log_processed(const char* name)
{
    nrvl::Logger::info("The request was processed: %s", name);
}

// The glue around a row: the named object it needs is there, the request
// is logged when it arrives and when it is done, whatever the answer. A
// missing object leaves the call to the bus library before anything runs.
template <typename T>
DbusServer::handler_type framed(const route::row& row, const char* key, const char* name)
{
    return [serve = row.handler(), key, name](transfer_session& session, nrvl::StoreManager& store) {
        if (!fetch<T>(store, key))
            return not_handled;
        log_request(name);
        const result served = serve(session, store);
        log_processed(name);
        return served;
    };
}

route::worker on_database(database_worker work)
{
    return [work](route::call& in, std::error_code& ec) -> bytes {
        const auto database = in.store().get<Database>(named::database);
        if (!database) {
            in.decline();
            return {};
        }
        return work(in, *database, ec);
    };
}

// Behind the open, open-and-secured and administrator guards the request is
// read before any work, payload or not: the flags of a session say only
// that its handshake ran, and a peer that completed it with key material of
// its own, without the password, sends frames that do not decrypt. Such a
// call gets its "transfer" code and nothing is done.
route::worker read_first(database_worker work)
{
    return [serve = on_database(work)](route::call& in, std::error_code& ec) -> bytes {
        in.payload(ec);
        if (ec)
            return {};
        return serve(in, ec);
    };
}

// A handshake step that needs the database: it reads and answers in the
// handshake's own words.
route::step database_step(void (*work)(transfer_session&, Database&))
{
    return [work](transfer_session& session, nrvl::StoreManager& store) {
        const auto database = store.get<Database>(named::database);
        if (!database)
            return not_handled;
        work(session, *database);
        return handled;
    };
}

result open_session(transfer_session& session, handshake_budget& budget)
{
    log_request("OpenSession");
    std::error_code ec;
    if (session.protocol().open(ec))
        budget.opened(session);
    else
        nrvl::Logger::warning("Unable to open a session: %s", ec.message());
    log_processed("OpenSession");
    return handled;
}

result setup_session(transfer_session& session, nrvl::StoreManager&)
{
    log_request("SetupSession");
    std::error_code ec;
    if (session.protocol().establish(ec))
        log_processed("SetupSession");
    else
        nrvl::Logger::warning("Unable to setup a session: %s", ec.message());
    return handled;
}

result switch_session(transfer_session& session, nrvl::StoreManager&)
{
    std::error_code ec;
    if (!session.protocol().switch_context(ec)) {
        nrvl::Logger::warning("Unable to switch session context: %s", ec.message());
        return handled;
    }
    log_request("SwitchContext");
    session.switch_context();
    log_processed("SwitchContext");
    return handled;
}

result setup_complete(transfer_session& session, nrvl::StoreManager& store)
{
    if (!fetch<Database>(store, named::database))
        return not_handled;
    log_request("SetupComplete");
    std::error_code ec;
    if (session.protocol().setup_complete(ec)) {
        session.open();
        session.set_access(session.is_admin());
        log_processed("SetupComplete");
    } else {
        nrvl::Logger::warning("Unable to complete session setup: %s", ec.message());
    }
    return handled;
}

// SetAuthData's refusal in its own words, sent before any crypto; where
// SetAuthData is never answered (before Open, on a secured session) the
// call is left to the bus library.
result refuse_auth(transfer_session& session)
{
    std::error_code ec;
    if (session.protocol().refuse_authenticate(ec))
        return handled;
    nrvl::Logger::warning("Unable to auth a session: %s", ec.message());
    return not_handled;
}

result auth_session(transfer_session& session, nrvl::StoreManager& store, handshake_budget& budget)
{
    const auto pair = fetch<Database::credentials>(store, named::pair);
    if (!pair)
        return not_handled;
    const auto factory = fetch<crypto_factory>(store, named::factory);
    if (!factory)
        return not_handled;
    log_request("Auth");
    transfer_server& server = session.protocol();
    std::error_code ec;
    // A repeat within one Open is refused before anything else: the
    // session layer may itself count the spent SetAuthData as a failed
    // precondition, which would answer nothing.
    if (budget.repeated(session))
        return refuse_auth(session);
    // init_crypto resets the session's crypto service: on a secured session
    // it would drop the live cipher, so the step's own precondition comes
    // first.
    if (!server.check_authenticate(ec)) {
        nrvl::Logger::warning("Unable to auth a session: %s", ec.message());
        return not_handled;
    }
    const uid_t uid = caller_uid(session).value_or(unknown_uid);
    switch (budget.admit(uid, handshake_budget::clock::now())) {
    case handshake_budget::verdict::admitted:
        break;
    case handshake_budget::verdict::refused_first:
        nrvl::Logger::warning("Too many authentications from uid %u: refusing more until its window ends", uid);
        return refuse_auth(session);
    case handshake_budget::verdict::refused:
        return refuse_auth(session);
    }
    budget.reached(session);
    if (!server.init_crypto(*factory, ec)) {
        nrvl::Logger::warning("Unable to initiate a session: %s", ec.message());
        return not_handled;
    }
    if (!server.authenticate(pair->first, pair->second, ec)) {
        nrvl::Logger::warning("Unable to auth a session: %s", ec.message());
        return not_handled;
    }
    log_processed("Auth");
    return handled;
}

// Stop: root, as the bus knows the caller, or an administrator's session.
std::error_code stop_guard(transfer_session& session)
{
    if (!guard::administrator(session))
        return {};
    const auto uid = caller_uid(session);
    return uid && *uid == 0 ? std::error_code() : make_error_code(nrvctl_error::session_not_open);
}

// Answers first, then stops (the row runs the stop once the answer left):
// the caller hears the success before Shutdown and before the loop ends.
bytes stop_worker(route::call& in, std::error_code& ec)
{
    // An administrator's session proves itself by its frame; root is known
    // by the bus and may have no session at all.
    if (!guard::administrator(in.session())) {
        in.payload(ec);
        if (ec)
            return {};
    }
    const auto stop = in.store().get<named::stop_callback>(named::stop);
    bytes success = reply_builder::success();
    if (auto* context = in.session().protocol().context(); context != nullptr) {
        std::error_code unsent;
        if (!context->response(success, unsent))
            nrvl::Logger::warning("Unable to response: %s", unsent.message());
    }
    if (stop)
        in.then([stop] { (*stop)(); });
    return success;
}

// Deinit: the files go, the answer leaves, then the daemon stops without
// saving, so the removed database is not written back; the stop follows
// whether or not the files could be removed.
bytes deinit_worker(route::call& in, std::error_code& ec)
{
    in.payload(ec);
    if (ec)
        return {};
    const auto stop = in.store().get<named::stop_callback>(named::stop_no_save);
    bytes envelope = deinit_handler(ec);
    if (stop)
        in.then([stop] { (*stop)(); });
    return envelope;
}

struct route_entry {
    route::row row;
    // Null: the row's own handler, for the handshake steps, whose glue is
    // their own.
    DbusServer::handler_type glue;
};

std::vector<route_entry> make_routes(handshake_budget& budget)
{
    std::vector<route_entry> routes;
    routes.reserve(31);
    const auto step = [&routes](route::row&& row) { routes.push_back({std::move(row), nullptr}); };
    const auto with_database = [&routes](route::row&& row, const char* name) {
        auto glue = framed<Database>(row, named::database, name);
        routes.push_back({std::move(row), std::move(glue)});
    };
    const auto with_stop = [&routes](route::row&& row, const char* key, const char* name) {
        auto glue = framed<named::stop_callback>(row, key, name);
        routes.push_back({std::move(row), std::move(glue)});
    };

    // The secure session.
    step({sys::session::open(),
          [&budget](transfer_session& s, nrvl::StoreManager&) { return open_session(s, budget); }});
    step({sys::session::setup(), setup_session});
    step({sys::session::switch_context(), switch_session});
    with_database({sys::session::apply_private(), database_step(profile_manage_handler::set_private_parameter)},
                  "Private");
    step({sys::session::setup_complete(), setup_complete});
    with_database({sys::session::close(),
                   [](transfer_session& session, nrvl::StoreManager& store) {
                       const auto database = store.get<Database>(named::database);
                       if (!database)
                           return not_handled;
                       stop_session_handler(session, *database, store.get<loop_endings>(named::endings).get());
                       return handled;
                   }},
                  "StopSession");
    step({sys::session::auth::set_auth_data(),
          [&budget](transfer_session& s, nrvl::StoreManager& store) { return auth_session(s, store, budget); }});

    // Users, profiles and keys.
    with_database({sys::user_manage::common::get_container(), nullptr,
                   on_database(profile_manage_handler::get_container), "Unable to get a user container"},
                  "GetContainer");
    with_database({sys::auth::identify_user(), nullptr, on_database(user_handler::is_user_registered),
                   "Unable to check user registration"},
                  "Identify");
    with_database({sys::status::get_profile(), nullptr, on_database(profile_manage_handler::get_profile),
                   "Unable to retrieve a user profile"},
                  "UserProfile");
    with_database({sys::status::get_list(), guard::administrator, read_first(profile_manage_handler::status),
                   "Unable to obtain status"},
                  "GetUserList");
    with_database({sys::status::get_admin_list(), guard::administrator,
                   read_first(profile_manage_handler::get_admin_list), "Unable to get a list of admins"},
                  "GetAdminList");
    with_database({sys::service::get_public_key(), nullptr, on_database(key_manage_handler::get_service_public_key),
                   "Unable to retrieve the public key"},
                  "GetPublicServiceKey");
    with_database({sys::user_manage::admin::add(), guard::administrator, read_first(user_handler::insert_user),
                   "Unable to create a user"},
                  "InsertUser");
    with_database({sys::user_manage::admin::remove(), guard::administrator, read_first(user_handler::delete_user),
                   "Unable to delete a user"},
                  "DeleteUser");
    with_database(
        {sys::status::get_info(), guard::open, read_first(profile_manage_handler::info), "Unable to get info"}, "Info");
    with_database({sys::user_manage::user::get_material(), guard::open,
                   read_first(profile_manage_handler::get_symmetric_material), "Unable to retrieve data"},
                  "GetMaterial");
    with_database({sys::user_manage::user::get_material_uuid(), guard::open,
                   read_first(profile_manage_handler::get_symmetric_material_uuid), "Unable to retrieve data"},
                  "GetMaterialByUuid");

    // Disks.
    with_database(
        {disk::user::get_status(), guard::open, read_first(disk_handler::get_status), "Unable to obtain disk status"},
        "GetStatus");
    with_database(
        {disk::user::get_ready(), guard::open, read_first(disk_handler::get_ready), "Unable to check disk status"},
        "GetReady");
    with_database(
        {disk::admin::create(), guard::administrator, read_first(disk_handler::create), "Unable to create a disk"},
        "CreateDisk");
    with_database(
        {disk::user::mount(), guard::open_secured, read_first(disk_handler::mount), "Unable to mount the disk"},
        "Mount");
    with_database({disk::user::unmount(), guard::open, read_first(disk_handler::unmount), "Unable to unmount the disk"},
                  "Unmount");
    with_database({disk::user::force_unmount(), guard::open, read_first(disk_handler::force_unmount),
                   "Unable to unmount the disk"},
                  "ForceUnmount");
    with_database({disk::user::mount_uuid(), guard::open_secured, read_first(disk_handler::mount_uuid),
                   "Unable to mount the disk"},
                  "MountByUuid");
    with_database(
        {disk::user::unmount_uuid(), guard::open, read_first(disk_handler::unmount_uuid), "Unable to unmount the disk"},
        "UnmountByUuid");
    with_database({disk::user::force_unmount_uuid(), guard::open, read_first(disk_handler::force_unmount_uuid),
                   "Unable to unmount the disk"},
                  "ForceUnmountByUuid");
    with_database(
        {disk::user::is_exist_uuid(), guard::open, read_first(disk_handler::is_exist_uuid), "Unable to check uuid"},
        "CheckUuid");
    with_database({disk::user::is_created(), guard::open, read_first(disk_handler::check), "Unable to check disk"},
                  "CheckDisk");

    // The daemon itself.
    with_stop({sys::control::stop(), stop_guard, stop_worker}, named::stop, "Stop");
    with_stop({sys::applied::deinit(), guard::administrator, deinit_worker}, named::stop_no_save, "Deinitialize");
    return routes;
}

}  // namespace

bool register_routes(DbusServer& server, handshake_budget& budget, std::error_code& ec)
{
    for (auto& entry : make_routes(budget)) {
        const bool added =
            entry.glue ? entry.row.add_to(server, std::move(entry.glue), ec) : entry.row.add_to(server, ec);
        if (!added)
            return false;
    }
    return true;
}

bytes deinit_handler(std::error_code& ec)
{
    const std::string directory = read_service_path(ec);
    if (directory.empty()) {
        nrvl::Logger::warning("Unable to read config: %s", ec.message());
        return {};
    }
    // The names go on this thread: only from a directory no other account
    // may list (and so hold its lock).
    if (!directory_steps::keep_private(directory, ec)) {
        nrvl::Logger::warning("Unable to remove database file: %s", ec.message());
        return {};
    }
    if (!os::remove(name::service::make_database_path(directory), ec)) {
        nrvl::Logger::warning("Unable to remove database file: %s", ec.message());
        return {};
    }
    if (!os::remove(name::service::make_service_path(directory), ec)) {
        nrvl::Logger::warning("Unable to remove daemon file: %s", ec.message());
        return {};
    }
    return reply_builder::success();
}

}  // namespace service_handler
