#pragma once

#include <system_error>

#include "database/requests.h"
#include "worker.h"

namespace db {
class UserEntry;
}

// What the disk requests share in reading a request and finding whose disk
// it is about.
namespace disk_request {

// The request's payload. A request that carries nothing is refused: with
// the read's own error when it had one, else "nrvctl" 8196, so that a
// request that cannot be acted on never reads as a success. Null then.
const bytes* payload(route::call& call, std::error_code& ec);

// The payload as a DiskControl, under the same rule; 8196 for bytes that
// are not one.
bool disk_control(route::call& call, DiskControl& record, std::error_code& ec);

// The user entry the caller's session is bound to; "database" 1029
// without one (an administrator's session has no user's disk). Every disk
// request of the owner's finds her entry here: her disk's record is first
// mended from the kernel's table (disk_devices::mend_from_table), and
// devices kept for it (disk_devices::kept) are released once nothing holds
// them.
db::UserEntry* caller(route::call& call, Database& database, std::error_code& ec);

// False with "nrvctl" 8214 while a step given up on still waits on "/nrv"
// (bounded::waiting_in): the disk requests that look a user's directory up
// there answer that rather than queue behind it.
bool mount_directories_free(std::error_code& ec);

}  // namespace disk_request
