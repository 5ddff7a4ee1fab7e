/*
 * Reads what a disk request carries and finds whose disk it is: payload refuses an empty read,
 * disk_control decodes a nonempty one, and caller looks up the bound user and brings her disk's
 * record in line with the kernel before any request acts on it.
 */
#include "disk_request.h"

#include "bound_entry.h"
#include "bounded_step.h"
#include "database/database.h"
#include "database/database_error.h"
#include "disk_devices.h"
#include "foundation/nrvpath.h"
#include "nrvctl_error.h"
#include "request_decode.h"

namespace disk_request {

const bytes* payload(route::call& call, std::error_code& ec)
{
    const bytes& read = call.payload(ec);
    if (ec)
        return nullptr;
    if (read.empty()) {
        ec = nrvctl_error::invalid_request;
        return nullptr;
    }
    return &read;
}

bool disk_control(route::call& call, DiskControl& record, std::error_code& ec)
{
    const bytes* read = payload(call, ec);
    return read != nullptr && request_decode::disk_control(*read, record, ec);
}

db::UserEntry* caller(route::call& call, Database& database, std::error_code& ec)
{
    db::UserEntry* entry = bound::user(call.session(), database);
    if (entry == nullptr) {
        ec = database_error::user_not_found;
        return nullptr;
    }
    // Mended first, so that release_kept judges the kept devices from the record as the kernel's
    // table has it.
    disk_devices::mend_from_table(entry->disk());
    disk_devices::release_kept(entry->disk());
    return entry;
}

bool mount_directories_free(std::error_code& ec)
{
    // Answering at once keeps this request from queueing behind a step that may never end.
    if (!bounded::waiting_in(nrvpath::vd_mount_dir))
        return true;
    ec = bounded::held_elsewhere();
    return false;
}

}  // namespace disk_request
