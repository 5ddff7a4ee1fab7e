#pragma once

#include "worker.h"

// The disk requests (rows 19 to 29 of the route table): creating a user's
// disk, mounting and unmounting it, and the questions about it. Each is a
// database_worker (worker.h) behind its row's guard: Create behind the
// administrator's, Mount and MountUuid behind an open and secured session,
// the others behind an open session.
namespace disk_handler {

// Create: a Container::Disk (user, image path, file-system type, size).
// Makes the image, formats it through the encrypting device under the
// user's disk key, hands it to the user, records it and saves.
bytes create(route::call& call, Database& database, std::error_code& ec);

// Mount: the 32-byte disk key as it is. MountUuid: a DiskControl whose
// data is the disk key. Both mount the caller's disk on "/nrv/<user>".
bytes mount(route::call& call, Database& database, std::error_code& ec);
bytes mount_uuid(route::call& call, Database& database, std::error_code& ec);

// Unmount and ForceUnmount: no payload. The Uuid forms: a DiskControl
// naming the caller's disk.
bytes unmount(route::call& call, Database& database, std::error_code& ec);
bytes unmount_uuid(route::call& call, Database& database, std::error_code& ec);
bytes force_unmount(route::call& call, Database& database, std::error_code& ec);
bytes force_unmount_uuid(route::call& call, Database& database, std::error_code& ec);

// GetStatus: the stored status as a little-endian int. GetReady: yes, for a
// created disk. IsCreated: yes or no. IsExistUuid: whether a DiskControl
// names the caller's disk.
bytes get_status(route::call& call, Database& database, std::error_code& ec);
bytes get_ready(route::call& call, Database& database, std::error_code& ec);
bytes check(route::call& call, Database& database, std::error_code& ec);
bytes is_exist_uuid(route::call& call, Database& database, std::error_code& ec);

}  // namespace disk_handler
