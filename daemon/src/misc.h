#pragma once

#include <string>
#include <system_error>

#include "foundation/uuid.h"

// Small checks that the disk requests share with the key-material queries.
namespace misc {

// Whether a user's disk can be acted on: both texts set ("nrvctl" 8197
// otherwise), no step given up on waiting in the image's directory or in
// the mount directory's (8214), the image there (8199) and the mount
// directory there (8203), tested in that order; the first failure sets the
// code. The image and "/nrv" are looked up as name_cache::reach looks up
// (8214 when that is not done in time), and held from then on.
bool check_disk_paths(const std::string& image, const std::string& directory, std::error_code& ec);

// Whether the text names the identifier; a text that does not parse as an
// identifier names none.
bool is_uuid_equal(const Uuid& uuid, const std::string& text);

// A user's mount directory: "/nrv/<user>".
std::string build_mount_dir(const std::string& user);

}  // namespace misc
