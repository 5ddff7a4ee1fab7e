/*
 * Thin wrappers over POSIX calls for tree removal, file size, account home lookup, empty-directory
 * tests and canonical paths, plus string splitting at the last slash. The error_code variants set
 * a generic-category errno on failure; the string variants return empty instead.
 */
#include "nrvinit/file_helpers.h"

#include <dirent.h>
#include <ftw.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "foundation/os.h"

namespace os {

namespace {

int remove_entry(const char* path, const struct stat*, int, FTW*)
{
    // std::remove deletes files and empty directories alike, and a non-zero errno makes nftw stop
    // and return it.
    return std::remove(path) == 0 ? 0 : errno;
}

}  // namespace

bool remove_all(const std::string& path, std::error_code& ec)
{
    // Depth first, so a directory is empty by the time it is visited; links
    // are removed, never followed. nftw returns the first non-zero result,
    // which is the errno of the entry that could not be removed.
    errno = 0;
    // 64 caps the directory descriptors nftw keeps open at once.
    const int result = ::nftw(path.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
    if (result == 0)
        return true;
    // A negative result is nftw's own failure, read from errno; EIO stands in when errno was left
    // zero.
    ec.assign(result > 0 ? result : (errno != 0 ? errno : EIO), std::generic_category());
    return false;
}

bool remove_all(const std::string& path)
{
    std::error_code ignored;
    return remove_all(path, ignored);
}

std::uint64_t get_size(const std::string& path, std::error_code& ec)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        ec.assign(errno, std::generic_category());
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::string get_user_dir(const std::string& name)
{
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    // A non-zero return is a lookup error, such as a buffer too small; a null found means no such
    // account. Both give an empty string.
    if (::getpwnam_r(name.c_str(), &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr)
        return {};
    return found->pw_dir != nullptr ? found->pw_dir : "";
}

std::string gethome()
{
    return get_user_dir(getuser());
}

bool is_dir_empty(const std::string& path, std::error_code& ec)
{
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    int count = 0;
    // Three entries means one beyond "." and "..", so counting stops there.
    while (count < 3 && ::readdir(dir) != nullptr)
        ++count;
    ::closedir(dir);
    return count < 3;
}

std::string get_realpath(const char* path)
{
    if (path == nullptr)
        return {};
    char buffer[PATH_MAX];
    // realpath fails for a path that does not exist, which gives an empty string.
    return ::realpath(path, buffer) != nullptr ? buffer : "";
}

std::string get_realpath(const std::string& path)
{
    return get_realpath(path.c_str());
}

std::string getcwd()
{
    char buffer[4096];
    return ::getcwd(buffer, sizeof(buffer)) != nullptr ? buffer : "";
}

}  // namespace os

namespace util {

std::pair<std::string, std::string> split_path(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {"", path};
    // "a/b/c" gives ("a/b", "c"); "/a" gives ("", "a").
    return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string parent_path(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace util
