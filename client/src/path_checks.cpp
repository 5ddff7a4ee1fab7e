/*
 * Filesystem and file-name checks for the client: directory and owner queries built on stat(), a
 * check that reports through an error_code why a path is not a usable directory, tilde expansion
 * against a home directory, and validation of single file-name components.
 */
#include "client/path_checks.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>

#include "foundation/os.h"

namespace os {

bool is_directory(const std::string& path)
{
    struct stat st {};
    // A failed stat, such as a missing path or no permission, reads as not a directory, and no
    // error is reported.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string get_owner(const std::string& path, std::error_code& ec)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // The error is taken from errno as stat left it, and an empty name is returned alongside
        // it.
        ec.assign(errno, std::generic_category());
        return {};
    }
    return get_user_name(st.st_uid);
}

}  // namespace os

bool check_path(const std::string& path, std::error_code& ec)
{
    // An empty path fails without touching ec, so the caller gets false while ec holds whatever it
    // held before.
    if (path.empty())
        return false;
    if (!os::exists(path)) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    if (!os::is_directory(path)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    return true;
}

std::string expand_home(const std::string& value, const std::string& home)
{
    // Only a bare tilde or a leading tilde-slash is expanded, and "~user" is left as it is; with
    // home "/home/a", "~/x" becomes "/home/a/x" and "~" becomes "/home/a".
    if (value == "~" || value.starts_with("~/")) {
        return home + value.substr(1);
    }
    return value;
}

std::string expand_home(const std::string& value)
{
    return expand_home(value, g_get_home_dir());
}

bool is_plain_file_name(std::string_view name)
{
    if (name.empty() || name.size() > max_file_name_bytes || name == "." || name == "..") {
        return false;
    }
    for (unsigned char c : name) {
        if (c == '/' || c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

bool is_image_file_name(std::string_view name)
{
    return is_plain_file_name(name) && name.front() != '.';
}
