#pragma once

#include <string>
#include <system_error>

// Checks of paths a user names on the command line. These complete the
// foundation's os helpers (foundation/os.h), in the same namespace.
namespace os {

bool is_directory(const std::string& path);
// The login of the file's owner; empty with errno (generic category) when
// the file cannot be examined. The code is left untouched on success.
std::string get_owner(const std::string& path, std::error_code& ec);

}  // namespace os

// True for an existing directory. An empty path is false with the code
// untouched; a missing path gives ENOENT, anything else ENOTDIR (generic
// category).
bool check_path(const std::string& path, std::error_code& ec);
