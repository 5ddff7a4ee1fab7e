#pragma once

#include <cstddef>
#include <string>
#include <string_view>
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

// A path a user typed, with the shell's home shorthand: "~" alone is home,
// "~/rest" is home followed by "/rest". Anything else is returned as it is,
// "~bob/x" included: it names a relative path, never another account's home
// glued onto ours.
std::string expand_home(const std::string& value, const std::string& home);
// The same with the caller's home directory (GLib's, which honours $HOME).
std::string expand_home(const std::string& value);

// Longest name the tools accept for a file they create in a fixed directory.
inline constexpr std::size_t max_file_name_bytes = 250;

// True for a plain name of one file in a directory: not empty, no "/", not
// "." or "..", no control character (bytes below 0x20 and 0x7F), at most
// max_file_name_bytes bytes. Such a name cannot leave the directory it is
// joined to.
bool is_plain_file_name(std::string_view name);

// True for a plain file name (is_plain_file_name) that does not begin with
// ".": the name of a disk's image. The daemon's own names in an image
// directory begin with ".", and an image must never be taken for one.
bool is_image_file_name(std::string_view name);
