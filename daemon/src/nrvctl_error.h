#pragma once

#include <string>
#include <system_error>

#include "foundation/error_category.h"

// What the daemon's own workers answer, in the category named "nrvctl". A
// client shows the daemon's message and category name as they arrive, so
// the texts below are what a user reads.
enum class nrvctl_error : int {
    success = 0,
    session_not_open = 8192,
    session_already_open = 8193,
    session_not_established = 8194,
    // Raised for a session that is not secured; it has no text of its own
    // and reads "Unknown error: 8195", as peers already expect.
    session_not_secured = 8195,
    invalid_request = 8196,
    disk_not_created = 8197,
    disk_already_created = 8198,
    disk_not_exist = 8199,
    disk_already_mounted = 8200,
    disk_unmounted = 8201,
    filesystem_not_supported = 8202,
    mount_directory_not_exist = 8203,
    mount_failure = 8204,
    unmount_failure = 8205,
    module_not_loaded = 8206,
    service_file_not_found = 8208,
    admin_has_no_disk = 8209,
    not_supported = 8210,
    user_not_exist = 8211,
    user_exists = 8212,
    // The disk is off its directory, but another process (a copy of its
    // mount in another namespace, a descriptor) still holds its devices.
    devices_held = 8213,
    // A step that may wait on a lock another process holds (a directory's,
    // a file system's) did not end in time, or one like it still waits.
    held_elsewhere = 8214,
};

class app_error_category : public foundation::table_category {
public:
    app_error_category();
};

// The one instance of the category, built on first use.
const std::error_category& make_app_error_category();

std::error_code make_error_code(nrvctl_error e);
std::error_condition make_error_condition(nrvctl_error e);

namespace std {
template <>
struct is_error_code_enum<nrvctl_error> : true_type {};
}  // namespace std
