/*
 * Builds the GET replies that read the session: status, self, system_user_list and get_config.
 * Each handler asks the session through ask and deserializes EntryInfo records from the reply
 * payload, then shapes them with the builder helpers. The list forms and the standalone forms
 * differ: only the standalone forms carry a "role", and a disk's "creationDate" appears only in
 * the list form. A local failure of a request becomes "internal error" and the proxy's own error
 * becomes "service error", except where status treats its first request differently.
 */
#include "reading_endpoints.h"

#include "client/program.h"
#include "client/remote_call.h"
#include "client/session_iface.h"
#include "database/entry_info.h"
#include "foundation/cast.h"
#include "foundation/os.h"
#include "foundation/util.h"
#include "nrvface_http/envelope.h"
#include "nrvstatus/lists.h"
#include "proxy_request.h"
#include "session/transfer_error.h"

namespace nrvface::reading {

namespace {

namespace in = dbus_iface::session;
using app::response::code;

JSONBuilder disk_object(const EntryInfo::Extended& disk, bool with_date)
{
    JSONBuilder out;
    out.begin()
        .add("id", disk.uuid)
        .add("path", disk.path)
        .add("size", static_cast<uint64_t>(disk.size))
        .add("status", static_cast<int32_t>(disk.status));
    // creationDate is added only in the list form; the standalone user object leaves it out.
    if (with_date)
        out.add("creationDate", static_cast<int64_t>(disk.creation_time));
    out.end();
    return out;
}

std::vector<JSONBuilder> disks_of(const EntryInfo& entry, bool with_date)
{
    std::vector<JSONBuilder> disks;
    // An entry holds at most one disk, so the array is empty or has one element; it is empty
    // unless the entry is extended.
    if (entry.is_extend())
        disks.push_back(disk_object(entry.disk, with_date));
    return disks;
}

std::string date_of(const EntryInfo& entry)
{
    return util::print_time_iso_8601(static_cast<int64_t>(entry.container_time));
}

JSONBuilder admin_in_list(const EntryInfo& entry)
{
    JSONBuilder out;
    out.begin().add("id", static_cast<uint64_t>(entry.id)).add("name", entry.name).add("date", date_of(entry)).end();
    return out;
}

JSONBuilder user_in_list(const EntryInfo& entry)
{
    JSONBuilder out;
    out.begin()
        .add("id", static_cast<uint64_t>(entry.id))
        .add("name", entry.name)
        .add("date", date_of(entry))
        .add("disks", disks_of(entry, true))
        .end();
    return out;
}

JSONBuilder admin_alone(const EntryInfo& entry)
{
    JSONBuilder out;
    out.begin()
        .add("id", static_cast<uint64_t>(entry.id))
        .add("name", entry.name)
        .add("role", "admin")
        .add("date", date_of(entry))
        .end();
    return out;
}

JSONBuilder user_alone(const EntryInfo& entry)
{
    JSONBuilder out;
    out.begin()
        .add("id", static_cast<uint64_t>(entry.id))
        .add("name", entry.name)
        .add("role", "user")
        .add("date", date_of(entry))
        .add("disks", disks_of(entry, false))
        .end();
    return out;
}

std::vector<JSONBuilder> listed(const status_lists::bytes& list, JSONBuilder (*make)(const EntryInfo&))
{
    std::vector<JSONBuilder> out;
    // Elements keep the order in which read_entries yields them.
    for (const EntryInfo& entry : status_lists::read_entries(list))
        out.push_back(make(entry));
    return out;
}

EntryInfo read_entry(const bytes& payload)
{
    EntryInfo entry;
    entry.deserialize(payload);
    return entry;
}

// GetType's answer: 0 unless it is one of the two session types.
unsigned session_type_of(const remote::reply& answer)
{
    const unsigned type = cast::to_integer<unsigned>(answer.payload);
    return type == session_type::admin || type == session_type::user ? type : 0;
}

}  // namespace

std::string get_config(const endpoint_context& context)
{
    JSONBuilder data;
    data.begin();
    for (const auto& [key, value] : context.config_pairs)
        data.add(key, value);
    data.end();
    return app::response::make_response(data);
}

std::string status(endpoint_context& context)
{
    std::error_code ec;
    remote::reply answer = ask(context.client, in::info::get_type(), ec);
    // A local failure of GetType is an internal error carrying that error; a remote error falls
    // through with type 0.
    if (ec && !remote::is_remote_error(ec))
        return app::response::make_error_response(code::internal_error, ec);
    // A remote error and an unknown type alike end as an internal error with initialize_failure,
    // so the proxy's own error is not shown here.
    const unsigned type = ec ? 0 : session_type_of(answer);
    if (type == 0)
        return app::response::make_error_response(code::internal_error,
                                                  make_error_code(transfer_error::initialize_failure));

    const bool admin = type == session_type::admin;
    // An administrator's session answers with both lists; a user's session answers only with its
    // own entry.
    answer = admin ? ask(context.client, in::status::get_list(), ec) : ask(context.client, in::status::get_info(), ec);
    // Unlike the type's, a failure of the list's own request counts as the
    // service's.
    if (ec)
        return app::response::make_error_response(code::service_error, ec);

    JSONBuilder data;
    if (admin) {
        // get_lists gives users first and admins second, and the binding follows that order.
        const auto [users, admins] = status_lists::get_lists(answer.payload);
        data.begin().add("admins", listed(admins, admin_in_list)).add("users", listed(users, user_in_list)).end();
    } else {
        data = user_alone(read_entry(answer.payload));
    }
    return app::response::make_response(data);
}

std::string self(endpoint_context& context)
{
    std::error_code ec;
    const remote::reply answer = ask(context.client, in::status::get_info(), ec);
    if (ec)
        return app::response::make_error_response(
            remote::is_remote_error(ec) ? code::service_error : code::internal_error, ec);
    const EntryInfo entry = read_entry(answer.payload);
    // Only entry_type::admin gets the admin form; every other type is shown as a user.
    JSONBuilder data = entry.type == entry_type::admin ? admin_alone(entry) : user_alone(entry);
    return app::response::make_response(data);
}

std::string system_user_list(endpoint_context& context)
{
    std::error_code ec;
    const remote::reply answer = ask(context.client, in::status::get_admin_list(), ec);
    if (ec)
        return app::response::make_error_response(
            remote::is_remote_error(ec) ? code::service_error : code::internal_error, ec);

    std::vector<std::pair<uint32_t, uint32_t>> admins;
    // With an empty payload no administrator pairs are collected, so only the id range filters the
    // accounts.
    if (!answer.payload.empty()) {
        for (const EntryInfo& entry : status_lists::read_entries(answer.payload))
            admins.push_back(os::get_user_id(entry.name));
    }
    JSONBuilder data;
    data.begin()
        .add("systemUserList",
             get_user_list([&admins](uid_t uid, gid_t gid) { return filter_predicate(admins, uid, gid); }))
        .end();
    return app::response::make_response(data);
}

}  // namespace nrvface::reading
