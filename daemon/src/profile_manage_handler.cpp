// The queries about administrators and users. The route rows have tested
// their guards (and read the request where the guard asks for a session)
// before a worker runs; a worker answers by returning its envelope or
// setting its code, and the row logs the warning and sends the one answer.
#include "profile_manage_handler.h"

#include <exception>
#include <string>
#include <utility>

#include "account_lookup.h"
#include "bound_entry.h"
#include "bounded_step.h"
#include "database/database.h"
#include "database/database_error.h"
#include "foundation/cast.h"
#include "foundation/logger.h"
#include "foundation/serializer.h"
#include "misc.h"
#include "nrvctl_error.h"
#include "request_decode.h"
#include "session/reply.h"
#include "session/transfer_error.h"
#include "session_guards.h"

namespace profile_manage_handler {

namespace {

bytes success(bytes&& payload)
{
    return reply_builder(reply_status_code::success, std::move(payload)).obtain();
}

// An administrator's name wins over a user's of the same name.
db::BasicEntry* by_name(Database& database, const std::string& name, bool& admin)
{
    if (db::AdminEntry* entry = database.select_admin_entry(name)) {
        admin = true;
        return entry;
    }
    admin = false;
    return database.select_user_entry(name);
}

// A key container is what a password is guessed against offline, so only
// its owner's account (the Unix account of the same name) and root may
// fetch it. The caller's own account is looked up by its number, which the
// files answer for every local account: a name the caller chooses is never
// looked up, since one the files do not know goes on to the modules after
// them, which another account can hold. A look-up held elsewhere sets ec.
bool may_fetch_container(transfer_session& session, const std::string& name, std::error_code& ec)
{
    uid_t caller = 0;
    std::error_code unknown;
    if (!session.caller_uid(caller, unknown))
        return false;
    if (caller == 0)
        return true;
    std::string own;
    std::error_code looked;
    if (account_lookup::name_of(caller, own, looked))
        return !own.empty() && own == name;
    if (looked == bounded::held_elsewhere())
        ec = looked;
    return false;
}

template <typename List>
bytes encode_infos(const List& entries)
{
    Serializer list;
    for (auto* entry : entries)
        list.push_back(entry->info().serialize());
    return list.serialize();
}

}  // namespace

bytes get_container(route::call& call, Database& database, std::error_code& ec)
{
    transfer_session& session = call.session();
    // A request that cannot be read leaves the name empty, which no entry
    // bears: it is answered as an unknown name.
    std::error_code unread;
    const std::string name = cast::to_string(call.payload(unread));
    // A refused caller hears what an unknown name gives, so the answer
    // tells nothing about who is registered.
    if (!may_fetch_container(session, name, ec)) {
        if (!ec)
            ec = database_error::user_not_found;
        return {};
    }
    bool admin = false;
    db::BasicEntry* entry = by_name(database, name, admin);
    if (entry == nullptr) {
        ec = database_error::user_not_found;
        return {};
    }
    if ((ec = guard::not_opened(session)))
        return {};
    session.set_role(admin);
    session.bind_entry(entry->get_id(), name);
    return success(bytes(entry->get_container()));
}

bytes get_profile(route::call& call, Database& database, std::error_code& ec)
{
    const bytes& payload = call.payload(ec);
    if (ec)
        return {};
    bool admin = false;
    db::BasicEntry* entry = by_name(database, cast::to_string(payload), admin);
    if (entry == nullptr) {
        ec = database_error::user_not_found;
        return {};
    }
    return success(entry->profile().serialize());
}

bytes info(route::call& call, Database& database, std::error_code& ec)
{
    db::BasicEntry* entry = bound::entry(call.session(), database);
    if (entry == nullptr) {
        ec = database_error::user_not_found;
        return {};
    }
    return success(entry->info().serialize());
}

bytes get_symmetric_material(route::call& call, Database& database, std::error_code& ec)
{
    db::BasicEntry* entry = bound::entry(call.session(), database);
    if (entry == nullptr) {
        ec = database_error::user_not_found;
        return {};
    }
    return success(bytes(entry->get_symmetric_material()));
}

// Only a user has a disk, so the user entry is looked up whatever the
// session's role.
bytes get_symmetric_material_uuid(route::call& call, Database& database, std::error_code& ec)
{
    db::UserEntry* entry = bound::user(call.session(), database);
    if (entry == nullptr) {
        ec = database_error::user_not_found;
        return {};
    }
    db::DiskEntry& disk = entry->disk();
    if (!misc::check_disk_paths(disk.get_path(), disk.get_mount_directory(), ec))
        return {};
    const bytes& payload = call.payload(ec);
    if (ec)
        return {};
    // Nothing to compare the disk's identifier with: never the material.
    if (payload.empty()) {
        ec = nrvctl_error::invalid_request;
        return {};
    }
    DiskControl request;
    if (!request_decode::disk_control(payload, request, ec))
        return {};
    if (!misc::is_uuid_equal(disk.guid(), request.uuid)) {
        ec = database_error::uuid_not_found;
        return {};
    }
    return success(bytes(entry->get_symmetric_material()));
}

// Two items, the users' list and the administrators', each present even
// when it is empty, so a reader never has to guess which one is missing.
bytes status(route::call&, Database& database, std::error_code&)
{
    Serializer lists;
    lists.push_back(encode_infos(database.get_user_list()));
    lists.push_back(encode_infos(database.get_admin_list()));
    return success(lists.serialize());
}

bytes get_admin_list(route::call&, Database& database, std::error_code&)
{
    return success(encode_infos(database.get_admin_list()));
}

void set_private_parameter(transfer_session& session, Database& database)
{
    transfer_server& server = session.protocol();
    db::BasicEntry* entry = bound::entry(session, database);
    // An empty parameter would be applied as no parameter at all and the
    // handshake would finish on the bare credentials: refused like a
    // session bound to nothing, in the handshake's plain words.
    if (entry == nullptr || entry->get_parameter().empty()) {
        const std::error_code why = entry == nullptr ? make_error_code(database_error::user_not_found)
                                                     : make_error_code(transfer_error::not_authorized);
        nrvl::Logger::warning("Unable to apply a token: %s", why.message());
        std::error_code unsent;
        server.refuse_token(unsent);
        return;
    }
    std::error_code ec;
    if (!server.apply_token(entry->get_parameter(), ec))
        nrvl::Logger::warning("Unable to apply a token: %s", ec.message());
}

}  // namespace profile_manage_handler
