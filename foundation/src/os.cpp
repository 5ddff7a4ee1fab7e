/*
 * Thin wrappers over POSIX file, directory, kernel-name and process calls, each returning a bool,
 * a value or an empty result instead of throwing. Variants that take a std::error_code store the
 * failing errno there; the ones without it discard the error. Path-taking overloads funnel into
 * one implementation, so a change in behaviour belongs in the error_code form.
 */
#include "foundation/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fd.h"
#include "foundation/defer.h"

namespace os {

namespace {

// Reads errno at the moment of the call, so it must run straight after the failing call, before
// anything else can overwrite errno.
void set_errno(std::error_code& ec, const std::error_category& category)
{
    ec.assign(errno, category);
}

}  // namespace

// A null path is reported as absent rather than handed to stat.
bool exists(const char* path)
{
    struct stat st {};
    return path != nullptr && ::stat(path, &st) == 0;
}

bool exists(const std::string& path)
{
    return exists(path.c_str());
}

bool exists(const std::string& path, std::error_code& ec)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        set_errno(ec, std::system_category());
        return false;
    }
    return true;
}

bool remove(const std::string& path, std::error_code& ec)
{
    // std::remove unlinks a file or removes an empty directory; a non-empty directory fails and
    // leaves ec set.
    if (std::remove(path.c_str()) != 0) {
        set_errno(ec, std::generic_category());
        return false;
    }
    return true;
}

bool remove(const std::string& path)
{
    std::error_code ec;
    return remove(path, ec);
}

bool rename(const std::string& from, const std::string& to, std::error_code& ec)
{
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        set_errno(ec, std::generic_category());
        return false;
    }
    return true;
}

bool set_mode(const std::string& path, mode_t mode, std::error_code& ec)
{
    if (::chmod(path.c_str(), mode) != 0) {
        set_errno(ec, std::generic_category());
        return false;
    }
    return true;
}

bool set_mode(const std::string& path, mode_t mode)
{
    std::error_code ec;
    return set_mode(path, mode, ec);
}

bool mkdir(const std::string& path, mode_t mode, std::error_code& ec)
{
    if (::mkdir(path.c_str(), mode) != 0) {
        set_errno(ec, std::generic_category());
        return false;
    }
    return true;
}

bool mkdir(const char* path, mode_t mode)
{
    // Null returns false without touching errno, so there is no error to report.
    if (path == nullptr) {
        return false;
    }
    return mkdir(std::string(path), mode);
}

bool mkdir(const std::string& path, mode_t mode)
{
    std::error_code ec;
    return mkdir(path, mode, ec);
}

bool create_file(const std::string& path, uint64_t size, std::error_code& ec)
{
    // O_EXCL makes an already existing path a failure (EEXIST) rather than truncating or reusing
    // it.
    foundation::detail::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // Exactly 0600, whatever the umask left of it.
    if (!fd || ::fchmod(fd.get(), 0600) != 0) {
        set_errno(ec, std::system_category());
        return false;
    }
    if (size > 0) {
        // posix_fallocate returns its error number instead of setting errno, so rc is stored
        // directly rather than through set_errno. Any failure after the open leaves the created
        // file in place.
        int rc = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size));
        if (rc != 0) {
            ec.assign(rc, std::system_category());
            return false;
        }
    }
    return true;
}

std::vector<std::string> ls(const std::string& directory)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, with no error to tell it from other
    // outcomes; readdir's own "." and ".." entries are kept in the result.
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return names;
    }
    auto guard = foundation::make_deferred(
        [](DIR*& d) {
            if (d != nullptr) {
                ::closedir(d);
            }
        },
        dir);
    while (const dirent* entry = ::readdir(dir)) {
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    dir = nullptr;
    return names;
}

std::string release()
{
    utsname name{};
    // On failure the empty string is returned, which callers must treat as an unknown release.
    if (::uname(&name) != 0) {
        return {};
    }
    return name.release;
}

bool forbid_core_dumps()
{
    // The flag is read back after being set, so success means the process is confirmed
    // non-dumpable, not just that the set call returned 0.
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace os
