#pragma once

#include <sys/stat.h>

#include <functional>
#include <vector>

#include "worker.h"

namespace db {
class UserEntry;
}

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

// What both do once the request is read and the caller's disk and its paths
// are checked (`image` the image's status): 8200 when the disk is mounted
// already (an earlier run's stack of it taken over), else the disk mounted
// with the key; a key the driver refuses is refused, also over the devices
// kept for the disk, which take no key (image_header::check_key).
// `forget_key` wipes every copy of the key the request holds, as soon as
// the driver, or that check, has used it.
bytes mount_disk(db::UserEntry& entry, const struct stat& image, const std::vector<unsigned char>& key,
                 const std::function<void()>& forget_key, std::error_code& ec);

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
