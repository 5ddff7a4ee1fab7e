#include "safe_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "nrvctl_error.h"

namespace safe_files {

namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void set_errno(std::error_code& ec)
{
    ec.assign(errno, std::generic_category());
}

descriptor open_directory_in(int at, const char* name, std::error_code& ec)
{
    descriptor dir(::openat(at, name, directory_flags));
    if (dir)
        return dir;
    set_errno(ec);
    // With O_DIRECTORY a link reads as ENOTDIR: say what it is.
    struct stat st {};
    if (errno == ENOTDIR && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        ec.assign(ELOOP, std::generic_category());
    return dir;
}

descriptor make_directory_in(int at, const char* name, mode_t mode, bool& created, std::error_code& ec)
{
    created = false;
    if (::mkdirat(at, name, mode) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        set_errno(ec);
        return {};
    }
    descriptor dir = open_directory_in(at, name, ec);
    // The umask took bits from the new directory: give them back. An
    // existing directory keeps its mode.
    if (dir && created && ::fchmod(dir.get(), mode) != 0) {
        set_errno(ec);
        return {};
    }
    return dir;
}

}  // namespace

descriptor& descriptor::operator=(descriptor&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

descriptor::~descriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

location locate(const std::string& path, std::error_code& ec)
{
    location where;
    const auto slash = path.rfind('/');
    where.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (where.name.empty() || where.name == "." || where.name == "..") {
        ec = nrvctl_error::invalid_request;
        where.name.clear();
        return where;
    }
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    where.directory = descriptor(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!where.directory) {
        set_errno(ec);
        where.name.clear();
    }
    return where;
}

descriptor open_directory(const std::string& path, std::error_code& ec)
{
    return open_directory_in(AT_FDCWD, path.c_str(), ec);
}

descriptor open_directory_at(const descriptor& directory, const std::string& name, std::error_code& ec)
{
    return open_directory_in(directory.get(), name.c_str(), ec);
}

descriptor make_directory(const std::string& path, mode_t mode, bool& created, std::error_code& ec)
{
    return make_directory_in(AT_FDCWD, path.c_str(), mode, created, ec);
}

descriptor make_directory_at(const descriptor& directory, const std::string& name, mode_t mode, bool& created,
                             std::error_code& ec)
{
    return make_directory_in(directory.get(), name.c_str(), mode, created, ec);
}

bool status(const descriptor& file, struct stat& st, std::error_code& ec)
{
    if (::fstat(file.get(), &st) == 0)
        return true;
    set_errno(ec);
    return false;
}

bool clear_mode_bits(const descriptor& file, mode_t bits, std::error_code& ec)
{
    struct stat st {};
    if (!status(file, st, ec))
        return false;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & bits) == 0)
        return true;
    if (::fchmod(file.get(), mode & ~bits) == 0)
        return true;
    set_errno(ec);
    return false;
}

bool read_regular_at(const descriptor& directory, const std::string& name, std::size_t limit,
                     std::vector<unsigned char>& data, identity& read_from, std::error_code& ec)
{
    // O_NONBLOCK: opening a FIFO without a writer would wait for one; the
    // kind is known only once it is open, and then it is refused.
    descriptor file(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        set_errno(ec);
        return false;
    }
    struct stat st {};
    if (!status(file, st, ec))
        return false;
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::size_t>(st.st_size) > limit) {
        ec = nrvctl_error::invalid_request;
        return false;
    }
    // One byte over the limit tells a file that grew since fstat.
    std::vector<unsigned char> buffer(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    while (true) {
        if (used == buffer.size()) {
            if (used > limit) {
                ec = nrvctl_error::invalid_request;
                return false;
            }
            buffer.resize(std::min(limit + 1, used * 2));
        }
        const ssize_t n = ::read(file.get(), buffer.data() + used, buffer.size() - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            set_errno(ec);
            return false;
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit) {
        ec = nrvctl_error::invalid_request;
        return false;
    }
    buffer.resize(used);
    data = std::move(buffer);
    read_from = {st.st_dev, st.st_ino};
    return true;
}

bool unlink_if_same_at(const descriptor& directory, const std::string& name, const identity& expected,
                       std::error_code& ec)
{
    struct stat st {};
    if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        set_errno(ec);
        return false;
    }
    if (S_ISDIR(st.st_mode) || st.st_dev != expected.device || st.st_ino != expected.inode) {
        ec.assign(ESTALE, std::generic_category());
        return false;
    }
    if (::unlinkat(directory.get(), name.c_str(), 0) != 0) {
        set_errno(ec);
        return false;
    }
    return true;
}

}  // namespace safe_files
