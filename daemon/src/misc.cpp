#include "misc.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include "bounded_step.h"
#include "disk_paths.h"
#include "foundation/nrvpath.h"
#include "name_cache.h"
#include "nrvctl_error.h"

namespace misc {

bool check_disk_paths(const std::string& image, const std::string& directory, std::error_code& ec)
{
    if (image.empty() || directory.empty()) {
        ec = nrvctl_error::disk_not_created;
        return false;
    }
    // A look-up in a directory while a step given up on waits for its lock
    // would queue behind it: the image's directory, "/nrv".
    if (bounded::waiting_in(disk_paths::parent_of(image)) || bounded::waiting_in(disk_paths::parent_of(directory))) {
        ec = bounded::held_elsewhere();
        return false;
    }
    // The image and "/nrv" are held from the first look-up on: the names on
    // their way stay in the kernel's cache (name_cache.h).
    std::error_code unreached;
    struct stat found {};
    if (!name_cache::status(image, O_NOFOLLOW, RESOLVE_NO_SYMLINKS, found, unreached)) {
        ec = unreached == bounded::held_elsewhere() ? unreached : make_error_code(nrvctl_error::disk_not_exist);
        return false;
    }
    if (!name_cache::reach(disk_paths::parent_of(directory), O_DIRECTORY, RESOLVE_NO_SYMLINKS, unreached)) {
        ec = unreached == bounded::held_elsewhere() ? unreached
                                                    : make_error_code(nrvctl_error::mount_directory_not_exist);
        return false;
    }
    // What the kernel has cached alone: a look reaches the root of what is
    // mounted on the directory, which may be the owner's FUSE file system,
    // whose server need never answer.
    struct statx st {};
    if (::statx(AT_FDCWD, directory.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE, &st) != 0) {
        ec = nrvctl_error::mount_directory_not_exist;
        return false;
    }
    return true;
}

bool is_uuid_equal(const Uuid& uuid, const std::string& text)
{
    Uuid parsed;
    return parsed.parse(text) && parsed == uuid;
}

std::string build_mount_dir(const std::string& user)
{
    return std::string(nrvpath::vd_mount_dir) + "/" + user;
}

}  // namespace misc
