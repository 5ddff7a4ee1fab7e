// The questions a user's session asks about its disk. Only users have
// disks: an administrator's session hears 8209 for the status questions,
// and the identifier question finds no user behind it.
#include "database/database.h"
#include "disk_handler.h"
#include "disk_request.h"
#include "foundation/cast.h"
#include "misc.h"
#include "nrvctl_error.h"
#include "session/reply.h"

namespace disk_handler {

namespace {

// The caller's disk, for a user's session only.
db::DiskEntry* users_disk(route::call& call, Database& database, std::error_code& ec)
{
    if (call.session().is_admin()) {
        ec = nrvctl_error::admin_has_no_disk;
        return nullptr;
    }
    db::UserEntry* entry = disk_request::caller(call, database, ec);
    return entry != nullptr ? &entry->disk() : nullptr;
}

bytes answer(bool yes)
{
    return yes ? reply_builder::resp_true() : reply_builder::resp_false();
}

}  // namespace

bytes get_status(route::call& call, Database& database, std::error_code& ec)
{
    const db::DiskEntry* disk = users_disk(call, database, ec);
    if (disk == nullptr)
        return {};
    const int status = static_cast<int>(disk->get_status());
    return reply_builder(reply_status_code::success, cast::to_vector<int>(status)).obtain();
}

bytes get_ready(route::call& call, Database& database, std::error_code& ec)
{
    const db::DiskEntry* disk = users_disk(call, database, ec);
    if (disk == nullptr)
        return {};
    if (disk->get_status() == DiskStateInfo::none) {
        ec = nrvctl_error::disk_not_created;
        return {};
    }
    return answer(true);
}

bytes check(route::call& call, Database& database, std::error_code& ec)
{
    const db::DiskEntry* disk = users_disk(call, database, ec);
    if (disk == nullptr)
        return {};
    return answer(disk->get_status() != DiskStateInfo::none);
}

bytes is_exist_uuid(route::call& call, Database& database, std::error_code& ec)
{
    db::UserEntry* entry = disk_request::caller(call, database, ec);
    if (entry == nullptr)
        return {};
    Uuid& id = entry->disk().guid();
    if (id.is_null())
        return answer(false);
    DiskControl request;
    if (!disk_request::disk_control(call, request, ec))
        return {};
    return answer(misc::is_uuid_equal(id, request.uuid));
}

}  // namespace disk_handler
